// Parse-and-extract and generate throughput of the JSON reader and writer, side by side with
// RapidJSON on the same texts: a "tzqmain.json"-like snapshot of about 1 MB (a few thousand
// records), a small operation record, and one object of 10000 members (the repeated-name check
// must not make reading quadratic). After the usual table a summary prints MB/s for both
// and the ratio (ours / RapidJSON; above 1 is faster).
//
// Reading is the system's usual sequence: copy the text into a new array, parse, extract the
// NVList/VList tree, release it; RapidJSON builds its DOM from the same text. Writing starts
// from a ready tree. A whole snapshot does not fit the 256 KB ceiling of one string builder,
// and the system writes it record by record (each object's own text), so the snapshot is
// written one record at a time into a reused builder; RapidJSON writes the whole DOM into one
// growing buffer. The two sides write texts of different size (ours has blanks after colons
// and commas, RapidJSON none), so writing is compared per document written, not per byte;
// each side's MB/s of what it wrote is printed beside it.
// "check only" runs our scanner and parser without a handler, to show how much of the reading
// time goes into building the tree (typed-pool allocations, the name look-up that keeps a
// repeated member's first value).

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONGenerator.h"
#include "lib/config/JSONParser.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

char* new_text(const std::string& s) {
  char* out = new char[s.size() + 1];
  memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

void add_text(NVList* l, const char* name, const std::string& value) { l->append(name, new_text(value), 0); }

VList* text_list(std::initializer_list<std::string> items) {
  VList* l = new VList();
  for (const std::string& s : items) l->append(new_text(s), 0);
  return l;
}

NVList* runtime_attrs(int i) {
  NVList* rt = new NVList();
  add_text(rt, "State", i % 7 == 0 ? "FAULTED" : "ONLINE");
  rt->append("Reachable", static_cast<s8>(i % 5 != 0));
  rt->append("LastUpdate", static_cast<s32>(1700000000 + i));
  return rt;
}

NVList* cluster_record(int i) {
  NVList* r = new NVList();
  add_text(r, "ClusterUUID", "4f1c2e9a-0000-4000-8000-" + std::to_string(100000000000 + i));
  add_text(r, "Name", "clus" + std::to_string(i));
  r->append("TcpPort", static_cast<s32>(14155));
  add_text(r, "ClusterType", "cluster");
  r->append("ClusterAddresses", text_list({"10.1." + std::to_string(i % 250) + ".1", "10.2." + std::to_string(i % 250) + ".1"}), 0);
  r->append("RuntimeAttributes", runtime_attrs(i), 0);
  return r;
}

NVList* group_record(int i, int clusters) {
  NVList* r = new NVList();
  add_text(r, "GroupName", "sg" + std::to_string(i));
  add_text(r, "ClusterName", "clus" + std::to_string(i % clusters));
  add_text(r, "State", i % 3 ? "ONLINE" : "OFFLINE");
  r->append("NewFault", static_cast<s32>(0));
  r->append("ID", static_cast<s32>(i));
  r->append("GlobalFlag", static_cast<s32>(i % 2));
  r->append("ChildAction", text_list({"stop", "start", "clean"}), 0);
  add_text(r, "ChildRecoveryScript", "/opt/scripts/recover.sh \"sg" + std::to_string(i) + "\" --mode=\\fast\\");
  add_text(r, "Description", "Group " + std::to_string(i) + "\tline one\nline two \xc3\xa9");
  r->append("RuntimeAttributes", runtime_attrs(i), 0);
  return r;
}

NVList* host_record(int i, int clusters) {
  NVList* r = new NVList();
  add_text(r, "ClusterUUID", "4f1c2e9a-0000-4000-8000-" + std::to_string(100000000000 + i % clusters));
  add_text(r, "NodeName", "node" + std::to_string(i));
  r->append("IPAddresses", text_list({"192.168." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250)}), 0);
  add_text(r, "HostID", "h-" + std::to_string(i));
  add_text(r, "VirtualMachineID", "vm-" + std::to_string(i));
  add_text(r, "Name", "node" + std::to_string(i) + ".example.net");
  return r;
}

NVList* tessarine_record(int i, int groups, int clusters) {
  NVList* r = new NVList();
  add_text(r, "Name", "tz" + std::to_string(i));
  r->append("ID", static_cast<s32>(i));
  add_text(r, "ControllerCluster", "clus" + std::to_string(i % clusters));
  VList* list = new VList();
  for (int k = 0; k < 4; ++k) {
    const int g = (i * 4 + k) % groups;
    list->append(new_text("clus" + std::to_string(g % clusters) + ":sg" + std::to_string(g)), 0);
  }
  r->append("ServiceGroupList", list, 0);
  r->append("DisableControllerResiliency", static_cast<s8>(0));
  r->append("RuntimeAttributes", runtime_attrs(i), 0);
  return r;
}

NVList* dependency_record(int i, int groups, int clusters) {
  NVList* r = new NVList();
  add_text(r, "ParentSG", "clus" + std::to_string(i % clusters) + ":sg" + std::to_string(i % groups));
  add_text(r, "ChildSG", "clus" + std::to_string((i + 1) % clusters) + ":sg" + std::to_string((i + 1) % groups));
  add_text(r, "FaultPolicy", "ONLINE_LOCAL_HARD");
  return r;
}

NVList* vm_record(int i) {
  NVList* r = new NVList();
  add_text(r, "Id", "vm-" + std::to_string(i));
  add_text(r, "Type", "kvm");
  add_text(r, "Platform", "Linux");
  add_text(r, "Name", "vm" + std::to_string(i));
  add_text(r, "AdminURL", "https://admin.example.net/vm/" + std::to_string(i) + "?view=\"full\"");
  return r;
}

// The snapshot as sections of records, and its text as the writer lays it out.
struct Snapshot {
  std::vector<std::pair<std::string, std::vector<NVList*>>> sections;
  std::string text;

  Snapshot() {
    const int clusters = 100, groups = 1400, hosts = 800, tessarines = 250, deps = 400, vms = 800;
    std::vector<NVList*> c, g, h, t, d, v;
    for (int i = 0; i < clusters; ++i) c.push_back(cluster_record(i));
    for (int i = 0; i < groups; ++i) g.push_back(group_record(i, clusters));
    for (int i = 0; i < tessarines; ++i) t.push_back(tessarine_record(i, groups, clusters));
    for (int i = 0; i < deps; ++i) d.push_back(dependency_record(i, groups, clusters));
    for (int i = 0; i < vms; ++i) v.push_back(vm_record(i));
    for (int i = 0; i < hosts; ++i) h.push_back(host_record(i, clusters));
    sections = {{"Clusters", c},      {"ServiceGroups", g},  {"Tessarines", t},
                {"Dependencies", d},  {"VirtualMachines", v}, {"Hosts", h}};
    text = "{\"TargetClusterName\" : \"clus0\",\n\"TargetClusterAddress\" : \"10.1.0.1\",\n\"Snapshot\" : {";
    HXCStrBuffer buf(256);
    for (size_t s = 0; s < sections.size(); ++s) {
      if (s) text += ",\n";
      text += "\"" + sections[s].first + "\" : [";
      for (size_t r = 0; r < sections[s].second.size(); ++r) {
        if (r) text += ", ";
        buf.reset();
        JSONGenerator::convert(buf, sections[s].second[r], 0);
        text += buf.str();
      }
      text += "]";
    }
    text += "}}";
  }
  ~Snapshot() {
    for (auto& s : sections)
      for (NVList* r : s.second) delete r;
  }
  size_t records() const {
    size_t n = 0;
    for (auto& s : sections) n += s.second.size();
    return n;
  }
};

const Snapshot& snapshot() {
  static const Snapshot* s = new Snapshot();
  return *s;
}

// A tool's operation record as it travels to the daemon.
NVList* make_operation() {
  NVList* op = new NVList();
  add_text(op, "OperationType", "-start");
  add_text(op, "ObjectType", "Tessarine");
  op->append("IsOperationList", static_cast<s32>(0));
  op->append("CLIOperation", static_cast<s32>(1));
  add_text(op, "SourceCluster", "clus0");
  add_text(op, "SourceSystem", "node1.example.net");
  op->append("SourceMajorVersion", static_cast<s32>(0x70000));
  op->append("SourceMaintVersion", static_cast<s32>(0));
  op->append("ObjectNames", text_list({"tz1", "tz2"}), 0);
  op->append("OperationOptions", text_list({"-ignore"}), 0);
  NVList* ctx = new NVList();
  add_text(ctx, "Tag", "cli-4711");
  op->append("TaskContext", ctx, 0);
  return op;
}

struct Operation {
  NVList* record = make_operation();
  std::string text;
  Operation() {
    HXCStrBuffer buf(256);
    JSONGenerator::convert(buf, record, 0);
    text = buf.str();
  }
};

const Operation& operation() {
  static const Operation* o = new Operation();
  return *o;
}

// One object of 10000 members: reading stays linear in the number of members.
struct WideObject {
  NVList* record = new NVList();
  std::string text;
  WideObject() {
    for (int i = 0; i < 10000; ++i) record->append(("member" + std::to_string(i)).c_str(), static_cast<s32>(i));
    HXCStrBuffer buf(256);
    JSONGenerator::convert(buf, record, 0);
    text = buf.str();
  }
};

const WideObject& wide_object() {
  static const WideObject* w = new WideObject();
  return *w;
}

const std::string& input_text(int which) {
  return which == 0 ? snapshot().text : which == 1 ? operation().text : wide_object().text;
}
const NVList* record_of(int which) { return which == 1 ? operation().record : wide_object().record; }
const char* kCaseNames[] = {"snapshot", "operation", "wide_object"};
constexpr int kCases = 3;

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = input_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    JSONParser parser(new_text(text));
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe)) {
      state.SkipWithError(pe.to_string().c_str());
      break;
    }
    VList* data = extractor.extract_data();
    benchmark::DoNotOptimize(data);
    delete data;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The scanner and parser alone (no handler): what checking the text costs, apart from building
// the tree.
void BM_CheckOurs(benchmark::State& state) {
  const std::string& text = input_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    JSONParser parser(new_text(text));
    ParseError pe;
    if (!parser.parse(pe)) {
      state.SkipWithError(pe.to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseRapidJSON(benchmark::State& state) {
  const std::string& text = input_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
      state.SkipWithError("RapidJSON refused the text");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GenerateOurs(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  HXCStrBuffer buf(256);
  size_t bytes = 0;
  for (auto _ : state) {
    if (which == 0) {
      for (const auto& s : snapshot().sections) {
        for (const NVList* r : s.second) {
          buf.reset();
          if (!JSONGenerator::convert(buf, r, 0)) state.SkipWithError("builder limit");
          bytes += buf.size();
        }
      }
    } else {
      buf.reset();
      if (!JSONGenerator::convert(buf, record_of(which), 0)) state.SkipWithError("builder limit");
      bytes += buf.size();
    }
    benchmark::DoNotOptimize(buf.str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_GenerateRapidJSON(benchmark::State& state) {
  const std::string& text = input_text(static_cast<int>(state.range(0)));
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  rapidjson::StringBuffer out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    bytes += out.GetSize();
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void register_all() {
  for (int which = 0; which < kCases; ++which) {
    const std::string suffix = std::string("/") + kCaseNames[which];
    benchmark::RegisterBenchmark(("parse_ours" + suffix).c_str(), BM_ParseOurs)->Arg(which);
    benchmark::RegisterBenchmark(("parse_rapidjson" + suffix).c_str(), BM_ParseRapidJSON)->Arg(which);
    benchmark::RegisterBenchmark(("check_only_ours" + suffix).c_str(), BM_CheckOurs)->Arg(which);
    benchmark::RegisterBenchmark(("generate_ours" + suffix).c_str(), BM_GenerateOurs)->Arg(which);
    benchmark::RegisterBenchmark(("generate_rapidjson" + suffix).c_str(), BM_GenerateRapidJSON)->Arg(which);
  }
}

// Passes everything to the console and keeps MB/s per benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the median stands for the benchmark.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      mbps_[r.run_name.function_name] = it->second.value / 1e6;
      auto docs = r.counters.find("items_per_second");
      if (docs != r.counters.end()) docs_[r.run_name.function_name] = docs->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nsnapshot: %zu bytes, %zu records; operation record: %zu bytes; wide object: %zu bytes\n",
                snapshot().text.size(), snapshot().records(), operation().text.size(),
                wide_object().text.size());
    std::printf("%-22s %14s %14s %8s\n", "", "ours MB/s", "RapidJSON MB/s", "ratio");
    for (const char* op : {"parse"}) {
      for (const char* c : kCaseNames) {
        const std::string ours = std::string(op) + "_ours/" + c;
        const std::string theirs = std::string(op) + "_rapidjson/" + c;
        auto a = mbps_.find(ours), b = mbps_.find(theirs);
        if (a == mbps_.end() || b == mbps_.end() || b->second <= 0) continue;
        std::printf("%-22s %14.1f %14.1f %8.2f\n", (std::string(op) + " " + c).c_str(), a->second,
                    b->second, a->second / b->second);
      }
    }
    std::printf("%-22s %14s %14s %8s   (MB/s of what each side wrote)\n", "", "ours us/doc",
                "RapidJSON us/doc", "ratio");
    for (const char* c : kCaseNames) {
      const std::string ours = std::string("generate_ours/") + c, theirs = std::string("generate_rapidjson/") + c;
      auto a = docs_.find(ours), b = docs_.find(theirs);
      if (a == docs_.end() || b == docs_.end() || a->second <= 0 || b->second <= 0) continue;
      std::printf("%-22s %14.2f %14.2f %8.2f   (%.1f, %.1f)\n", (std::string("generate ") + c).c_str(),
                  1e6 / a->second, 1e6 / b->second, a->second / b->second, mbps_.at(ours), mbps_.at(theirs));
    }
    for (const char* op : {"parse"}) {
      for (const char* c : kCaseNames) {
        auto a = mbps_.find(std::string(op) + "_ours/" + c), b = mbps_.find(std::string(op) + "_rapidjson/" + c);
        if (a == mbps_.end() || b == mbps_.end() || b->second <= 0) continue;
        std::printf("%s %s, goal >= 1.0x RapidJSON: %s\n", op, c, a->second / b->second >= 1.0 ? "met" : "not met");
      }
    }
    for (const char* c : kCaseNames) {
      auto a = docs_.find(std::string("generate_ours/") + c), b = docs_.find(std::string("generate_rapidjson/") + c);
      if (a == docs_.end() || b == docs_.end() || b->second <= 0) continue;
      std::printf("generate %s, goal >= 1.0x RapidJSON per document: %s\n", c,
                  a->second / b->second >= 1.0 ? "met" : "not met");
    }
    for (const char* c : kCaseNames) {
      auto a = mbps_.find(std::string("check_only_ours/") + c);
      if (a != mbps_.end()) {
        std::printf("%-22s %14.1f   (scanner and parser without building the tree)\n",
                    (std::string("check only ") + c).c_str(), a->second);
      }
    }
  }

 private:
  std::map<std::string, double> mbps_;
  std::map<std::string, double> docs_;  // documents written per second
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  return 0;
}
