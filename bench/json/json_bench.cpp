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
// growing buffer. Each side's MB/s counts the bytes it wrote (RapidJSON writes no blanks).
// "check only" runs our scanner and parser without a handler, against RapidJSON's Reader with
// a handler that does nothing: the reading without a tree on both sides. "memory" reads a
// text of about 16 MB (the snapshot's records, repeated) and counts the heap bytes the tree
// holds once reading is done, ours against RapidJSON's DOM. Every case runs three times; the
// summary takes the medians.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONGenerator.h"
#include "lib/config/JSONParser.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "support/goal_summary.h"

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

// RapidJSON's SAX reader with the handler that accepts every event: its scanner and parser
// alone, the counterpart of check only.
void BM_CheckRapidJSON(benchmark::State& state) {
  const std::string& text = input_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream in(text.c_str());
    if (reader.Parse(in, handler).IsError()) {
      state.SkipWithError("RapidJSON refused the text");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The records of the snapshot in one array, repeated to about `bytes`.
std::string large_text(size_t bytes) {
  std::string records;
  for (const auto& s : snapshot().sections) {
    HXCStrBuffer buf(256);
    for (const NVList* r : s.second) {
      buf.reset();
      JSONGenerator::convert(buf, r, 0);
      if (!records.empty()) records += ",\n";
      records += buf.str();
    }
  }
  std::string text = "[";
  while (text.size() < bytes) {
    if (text.size() > 1) text += ",\n";
    text += records;
  }
  return text + "]";
}

bool smoke = false;
const std::string& memory_text() {
  static const std::string* t = new std::string(large_text(smoke ? 256 * 1024 : 16 * 1024 * 1024));
  return *t;
}

// Heap bytes in use, as the system allocator counts them (its own chunk headers included).
size_t heap_in_use() {
  Mem_return_held();  // blocks the pool keeps for reuse are not the tree's
  return mallinfo2().uordblks;
}

// The bytes the tree of the large text holds once it is read (the text and the parser gone).
void BM_MemoryOurs(benchmark::State& state) {
  const std::string& text = memory_text();
  double held = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    VList* data = nullptr;
    {
      JSONParser parser(new_text(text));
      JSONDataExtractor extractor;
      parser.set_event_handler(&extractor);
      ParseError pe;
      if (!parser.parse(pe)) {
        state.SkipWithError(pe.to_string().c_str());
        break;
      }
      data = extractor.extract_data();
    }
    held = static_cast<double>(heap_in_use() - before);
    delete data;
  }
  state.counters["bytes_held"] = held;
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_MemoryRapidJSON(benchmark::State& state) {
  const std::string& text = memory_text();
  double held = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto* doc = new rapidjson::Document();
    doc->Parse(text.c_str(), text.size());
    if (doc->HasParseError()) {
      state.SkipWithError("RapidJSON refused the text");
      delete doc;
      break;
    }
    held = static_cast<double>(heap_in_use() - before);
    delete doc;
  }
  state.counters["bytes_held"] = held;
  state.counters["text_bytes"] = static_cast<double>(text.size());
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
    benchmark::RegisterBenchmark(("parse_ours" + suffix).c_str(), BM_ParseOurs)->Arg(which)->Repetitions(3);
    benchmark::RegisterBenchmark(("parse_rapidjson" + suffix).c_str(), BM_ParseRapidJSON)->Arg(which)->Repetitions(3);
    benchmark::RegisterBenchmark(("check_only_ours" + suffix).c_str(), BM_CheckOurs)->Arg(which)->Repetitions(3);
    benchmark::RegisterBenchmark(("check_only_rapidjson" + suffix).c_str(), BM_CheckRapidJSON)->Arg(which)->Repetitions(3);
    benchmark::RegisterBenchmark(("generate_ours" + suffix).c_str(), BM_GenerateOurs)->Arg(which)->Repetitions(3);
    benchmark::RegisterBenchmark(("generate_rapidjson" + suffix).c_str(), BM_GenerateRapidJSON)->Arg(which)->Repetitions(3);
  }
  // One pass each: the figure is a count of bytes, not a time.
  benchmark::RegisterBenchmark("memory_ours/16MB", BM_MemoryOurs)->Iterations(1)->Repetitions(3);
  benchmark::RegisterBenchmark("memory_rapidjson/16MB", BM_MemoryRapidJSON)->Iterations(1)->Repetitions(3);
}

}  // namespace

int main(int argc, char** argv) {
  smoke = bench_support::smoke_run(argc, argv);
  register_all();
  return bench_support::run_with_goals(
      argc, argv, "JSON reading and writing against RapidJSON (reading in MB/s, writing in documents/s; medians of three runs)",
      [](const bench_support::GoalReporter& r) {
        std::printf("\nsnapshot: %zu bytes, %zu records; operation record: %zu bytes; wide object: %zu bytes; "
                    "memory text: %zu bytes\n",
                    snapshot().text.size(), snapshot().records(), operation().text.size(),
                    wide_object().text.size(), memory_text().size());
        std::vector<bench_support::Goal> goals;
        const char* rate = "bytes_per_second";
        for (int which = 0; which < kCases; ++which) {
          const std::string c = kCaseNames[which];
          const std::string arg = "/" + std::to_string(which) + "/repeats:3";
          goals.push_back(r.goal("check only " + c + ", >= 1.0x RapidJSON Reader", "check_only_ours/" + c + arg,
                                 "check_only_rapidjson/" + c + arg, rate, 1.0, false));
          goals.push_back(r.goal("parse + extract " + c + ", >= 0.5x RapidJSON DOM", "parse_ours/" + c + arg,
                                 "parse_rapidjson/" + c + arg, rate, 0.5, false));
          // The two writers' texts differ in size (ours has blanks after colons and commas):
          // writing is compared per document written.
          goals.push_back(r.goal("generate " + c + " per document, >= 1.0x RapidJSON", "generate_ours/" + c + arg,
                                 "generate_rapidjson/" + c + arg, "items_per_second", 1.0, false));
        }
        goals.push_back(r.goal("memory held after reading 16 MB, <= 1.5x RapidJSON", "memory_ours/16MB",
                               "memory_rapidjson/16MB", "bytes_held", 1.5, true));
        return goals;
      });
}
