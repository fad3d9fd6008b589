// Operation records of about 1 KB: read (parse the text and make the record with
// `create_from_JSON_data`) and written (`to_JSON`) per second, beside our own JSON reader and
// writer alone and RapidJSON on the same text in the same run. The goal: the record adds at
// most 20 % to our own parse and to our own write of the same object.
//
// Reading is what the daemon does with a request body: copy the text, parse and extract the
// tree, take the one object, make the record from it, release everything. "JSON only" stops
// after the tree. Writing starts from a ready record (its attribute list, for "JSON only").
// Rates are taken from CPU time (the machine may be shared); for steady figures run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true (medians are used).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/common/ObjectCache.h"
#include "lib/common/TZQOperation.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "support/goal_summary.h"

namespace {

// A peer's operation of about 1 KB: sources, task context, options, a map and names.
TZQOperation* make_record() {
  TZQOperation* op = TZQOperation::create("-online", "ServiceGroup");
  op->set_source_cluster("cluster-east-01");
  op->set_source_system("node-a.example.net");
  op->set_source_version();
  op->set_object_context("tessarine-payments");
  op->set_task_context("5f0c1e2a-7d3b-4c9e-8a61-2b4d6f8e0a13", 17);
  for (const char* o : {"-ignore", "-force", "-switch"}) op->add_oper_option(o);
  NVList map;
  map.append("-sys", text_dup("node-b.example.net"), 0);
  map.append("-timeout", static_cast<s32>(300));
  VList* targets = new VList();
  for (const char* t : {"cluster-west-02", "cluster-north-03"}) targets->append(text_dup(t), 0);
  map.append("-targets", targets, 0);
  op->add_oper_options_map(&map);
  char name[64];
  for (int i = 0; op != nullptr; ++i) {
    char* text = op->to_JSON();
    size_t size = strlen(text);
    delete[] text;
    if (size >= 1000) break;
    snprintf(name, sizeof name, "cluster-east-01:service-group-%02d", i);
    op->add_object_name(name);
  }
  return op;
}

const std::string& record_text() {
  static const std::string text = [] {
    TZQOperation* op = make_record();
    char* t = op->to_JSON();
    std::string s = t;
    delete[] t;
    TZQOperation::destroy_and_delete(op);
    return s;
  }();
  return text;
}

void set_rate(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record_text().size()));
}

void BM_ReadJSONOnly(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    bool bad = false;
    NVList* object = ObjectCache::extract_one_object(text.c_str(), &bad);
    benchmark::DoNotOptimize(object);
    delete object;
  }
  set_rate(state);
}

void BM_ReadRecord(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    bool bad = false;
    NVList* object = ObjectCache::extract_one_object(text.c_str(), &bad);
    TZQOperation* op = TZQOperation::create_from_JSON_data(object);
    benchmark::DoNotOptimize(op);
    TZQOperation::destroy_and_delete(op);
    delete object;
  }
  set_rate(state);
}

void BM_ReadRapidJSON(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(doc.IsObject());
  }
  set_rate(state);
}

void BM_WriteJSONOnly(benchmark::State& state) {
  TZQOperation* op = make_record();
  for (auto _ : state) {
    HXCStrBuffer out(256);
    JSONGenerator::convert(out, op->get_attributes(), 0);
    char* text = out.detach();
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  TZQOperation::destroy_and_delete(op);
  set_rate(state);
}

void BM_WriteRecord(benchmark::State& state) {
  TZQOperation* op = make_record();
  for (auto _ : state) {
    char* text = op->to_JSON();
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  TZQOperation::destroy_and_delete(op);
  set_rate(state);
}

void BM_WriteRapidJSON(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse(record_text().c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  set_rate(state);
}

BENCHMARK(BM_ReadJSONOnly);
BENCHMARK(BM_ReadRecord);
BENCHMARK(BM_ReadRapidJSON);
BENCHMARK(BM_WriteJSONOnly);
BENCHMARK(BM_WriteRecord);
BENCHMARK(BM_WriteRapidJSON);

double per_second(const bench_support::GoalReporter& r, const char* name) {
  const bench_support::RunFigures* f = r.find(name);
  return f != nullptr && f->cpu_ns > 0 ? 1e9 / f->cpu_ns : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_goals(
      argc, argv, "Operation records of 1 KB against our own JSON and RapidJSON",
      [](const bench_support::GoalReporter& r) {
        const double read_json = per_second(r, "BM_ReadJSONOnly");
        const double read_record = per_second(r, "BM_ReadRecord");
        const double read_rapid = per_second(r, "BM_ReadRapidJSON");
        const double write_json = per_second(r, "BM_WriteJSONOnly");
        const double write_record = per_second(r, "BM_WriteRecord");
        const double write_rapid = per_second(r, "BM_WriteRapidJSON");
        std::printf("\nrecord text: %zu bytes\n%-10s %16s %16s %16s %12s\n", record_text().size(),
                    "", "record/s", "our JSON/s", "RapidJSON/s", "record/Rapid");
        std::printf("%-10s %16.0f %16.0f %16.0f %12.3f\n", "read", read_record, read_json,
                    read_rapid, read_rapid > 0 ? read_record / read_rapid : 0);
        std::printf("%-10s %16.0f %16.0f %16.0f %12.3f\n", "write", write_record, write_json,
                    write_rapid, write_rapid > 0 ? write_record / write_rapid : 0);
        // Time per record against time per JSON object: at most 1.2.
        auto inverse = [](double rate) { return rate > 0 ? 1.0 / rate : 0; };
        using bench_support::kCpuTime;
        return std::vector<bench_support::Goal>{
            {"read: record time / our parse time", inverse(read_record), inverse(read_json), 1.2, true,
             r.spread("BM_ReadRecord", kCpuTime), r.spread("BM_ReadJSONOnly", kCpuTime)},
            {"write: record time / our write time", inverse(write_record), inverse(write_json), 1.2, true,
             r.spread("BM_WriteRecord", kCpuTime), r.spread("BM_WriteJSONOnly", kCpuTime)},
        };
      });
}
