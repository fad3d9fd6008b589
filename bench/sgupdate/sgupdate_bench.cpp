// One state report of the local cluster through `ServiceGroup::update`: 100 groups of the
// local cluster "c0" in 10 Tessarines of 10 groups each; Tessarine t is controlled by c(t % 5)
// (c0, the local cluster itself, for two of them) with c(5 + t % 5) as its standby, so the
// report has 9 distinct targets and 18 controller or standby roles besides the local one.
// Every report toggles all 100 groups between offline and online, so each is a state change.
// - sends per report, against the 9 distinct targets (goal: exactly one each, the ratio 1.0)
//   and, for the record, the 18 sends of one forward per Tessarine and role;
// - time per report (the intake's parse of the report text, the update with its state changes
//   and the writing of the forwards), against the peer RapidJSON reading the same report
//   text into a DOM and writing the 9 forward texts our update produced. The issue names no
//   time goal; the one measured here is at most 5 times the peer, as the update also runs the
//   state machine of 100 groups and the Tessarines' reports, which the peer does not.
// Times are CPU time (the machine may be shared).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "support/goal_summary.h"
#include "support/model_setup.h"

namespace {

constexpr int kClusters = 10;
constexpr int kGroups = 100;
constexpr int kTessarines = 10;
constexpr int kTargets = 9;        // c1..c9
constexpr int kRoleForwards = 18;  // 10 controllers and 10 standbys, less the 2 local ones

std::vector<std::string> g_sent;  // the texts of the last report's sends
bool record_send(TZQMsgStruct* msg, const char*, const char*) {
  g_sent.emplace_back(msg->getnwmessage());
  return true;
}

std::string model_text() {
  std::string s = R"({"Clusters": [)";
  for (int c = 0; c < kClusters; ++c) {
    char uuid[40];
    snprintf(uuid, sizeof uuid, "6f1c2a3b-0000-4000-8000-%012d", c);
    s += (c ? ", " : "") + std::string(R"({"ClusterUUID": ")") + uuid + R"(", "Name": "c)" +
         std::to_string(c) + "\"}";
  }
  s += R"(], "ServiceGroups": [)";
  for (int g = 0; g < kGroups; ++g) {
    char b[128];
    snprintf(b, sizeof b, R"(%s{"GroupName": "g%03d", "ClusterName": "c0"})", g ? ", " : "", g);
    s += b;
  }
  s += R"(], "Tessarines": [)";
  const int per = kGroups / kTessarines;
  for (int t = 0; t < kTessarines; ++t) {
    char b[256];
    snprintf(b, sizeof b,
             R"(%s{"Name": "t%02d", "ControllerCluster": "c%d", "ControllerClusterList": [{"Name": "c%d", "Value": 1}, {"Name": "c%d", "Value": 2}], "ServiceGroupList": [)",
             t ? ", " : "", t, t % 5, t % 5, 5 + t % 5);
    s += b;
    for (int i = 0; i < per; ++i) {
      snprintf(b, sizeof b, R"(%s"c0:g%03d")", i ? ", " : "", t * per + i);
      s += b;
    }
    s += "]}";
  }
  return s + "]}";
}

// The local cluster's report with every group in `state`.
std::string report_text(int state) {
  std::string s = R"({"OperationType": "-update", "ObjectType": "ServiceGroup", "CLIOperation": 1, "SourceCluster": "c0", "Objects": [)";
  for (int g = 0; g < kGroups; ++g) {
    char b[256];
    snprintf(b, sizeof b,
             R"(%s{"ObjectName": "c0:g%03d", "Attributes": [{"AttributeName": "State", "Value": %d}, {"AttributeName": "NewFault", "Value": 0}]})",
             g ? ", " : "", g, state);
    s += b;
  }
  return s + "]}";
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_support::setup_model("c0");
  Cluster::set_peer_send(&record_send);
  bool bad = false;
  NVList* model = ObjectCache::extract_one_object(model_text().c_str(), &bad);
  ObjectCache::consume_snapshot(model);
  delete model;
}

// One report as the intake takes it: the text read into an operation, then the update.
void one_report(const std::string& text) {
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(text.c_str(), &bad);
  TZQOperation* op = TZQOperation::create_from_JSON_data(data);
  delete data;
  delete[] ServiceGroup::update(op != nullptr ? op->get_objects() : nullptr, true);
  TZQOperation::destroy_and_delete(op);
}

void BM_UpdateReport(benchmark::State& state) {
  setup_once();
  const std::string reports[] = {report_text(4), report_text(1)};
  size_t sends = 0;
  size_t n = 0;
  for (auto _ : state) {
    g_sent.clear();
    one_report(reports[n++ % 2]);
    sends += g_sent.size();
  }
  state.counters["sends_per_report"] = n > 0 ? static_cast<double>(sends) / static_cast<double>(n) : 0;
}

void BM_RapidJSONReadReportWriteForwards(benchmark::State& state) {
  setup_once();
  const std::string report = report_text(4);
  g_sent.clear();
  one_report(report_text(1));
  one_report(report);
  const std::vector<std::string> forwards = g_sent;
  if (forwards.empty()) return state.SkipWithError("the update sent nothing to write");
  std::vector<rapidjson::Document> docs(forwards.size());
  for (size_t i = 0; i < forwards.size(); ++i) docs[i].Parse(forwards[i].c_str());
  for (auto _ : state) {
    rapidjson::Document in;
    in.Parse(report.c_str());
    benchmark::DoNotOptimize(in.HasParseError());
    for (const rapidjson::Document& d : docs) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      d.Accept(writer);
      benchmark::DoNotOptimize(buffer.GetString());
    }
  }
}

BENCHMARK(BM_UpdateReport);
BENCHMARK(BM_RapidJSONReadReportWriteForwards);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_goals(
      argc, argv, "One state report of 100 groups in 10 Tessarines", [](const bench_support::GoalReporter& r) {
        const double ours = r.cpu_ns("BM_UpdateReport");
        const double peer = r.cpu_ns("BM_RapidJSONReadReportWriteForwards");
        const double sends = r.counter("BM_UpdateReport", "sends_per_report");
        std::printf("\n%-44s %12s\n", "case", "per report");
        std::printf("%-44s %12.1f\n", "update: microseconds", ours / 1e3);
        std::printf("%-44s %12.1f\n", "RapidJSON read + write forwards: microseconds", peer / 1e3);
        std::printf("%-44s %12.1f\n", "update: sends", sends);
        std::printf("%-44s %12d\n", "distinct controller and standby clusters", kTargets);
        std::printf("%-44s %12d\n", "one forward per Tessarine and role", kRoleForwards);
        return std::vector<bench_support::Goal>{
            {"sends per report / distinct targets, at most", sends, static_cast<double>(kTargets), 1.0, true},
            {"sends per report / distinct targets, at least", sends, static_cast<double>(kTargets), 1.0, false},
            {"time per report / RapidJSON read and write", ours, peer, 5.0, true,
             r.spread("BM_UpdateReport", bench_support::kCpuTime),
             r.spread("BM_RapidJSONReadReportWriteForwards", bench_support::kCpuTime)},
        };
      });
}
