// A soak of role changes on three clusters, run by hand (testing/cluster/soak), never by the
// test command. Each round: a start of "shop" on the controller, a cut of a random cluster, a
// stop on the controller that the clusters left joined name, the heal, then a kill -9 and a
// restart of a random daemon, and a stop that leaves "shop" offline for the next round. Every round prints whether each task ended, with which state and
// after how long, and whether all daemons named one controller within two heartbeat intervals
// of the heal; a summary follows. A task counts as ended only before its time-out. Exits 0 when every task ended and every heal agreed in time.
// Needs root. Usage: tzq_soak [rounds] (50 by default).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using Clock = std::chrono::steady_clock;

constexpr size_t npos = std::string::npos;

std::atomic<Scenario*> g_scenario{nullptr};
volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
  g_interrupted = 1;
  Scenario* s = g_scenario.load();
  if (s != nullptr) s->end_now();
}

std::string body(const char* op) {
  return std::string(R"({"OperationType":")") + op +
         R"(","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":["shop"]})";
}

std::string task_of(const std::string& answer) {
  const std::string key = "with Task Id ";
  const size_t at = answer.find(key);
  if (at == npos) return "";
  const size_t end = answer.find_first_not_of("0123456789abcdef-", at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

std::string state_of(ClusterNode& c, const std::string& task) {
  std::unique_ptr<cluster_test::Process> p = c.run({TZQTASK_BIN, "-display", task});
  const std::string out = p->out->all();
  p->wait();
  const size_t at = out.find("\nState ");
  if (at == npos) return "";
  const size_t begin = out.find_first_not_of(' ', at + 7);
  std::string v = out.substr(begin, out.find('\n', begin) - begin);
  if (!v.empty() && v.front() == '|') {
    const size_t close = v.find('|', 1);
    v = close == npos ? v.substr(1) : v.substr(1, close - 1);
  }
  return v;
}

bool ended(const std::string& state) { return state == "COMPLETE" || state == "FAILED" || state == "ABORTED"; }

// One task followed from its start.
struct Tracked {
  std::string what;  // "start on A"
  std::string id;    // empty: the operation was refused
  std::string refusal;
  ClusterNode* holder = nullptr;
  Clock::time_point begun;
  std::string state;
  double seconds = 0;
};

Tracked begin(ClusterNode& c, const char* op) {
  Tracked t;
  t.what = std::string(op + 1) + " on " + c.name();
  t.holder = &c;
  t.begun = Clock::now();
  const std::string answer = c.post(body(op));
  t.id = task_of(answer);
  if (t.id.empty()) {
    const size_t at = answer.find("\"Message\"");
    t.refusal = at == npos ? "no answer" : answer.substr(at, answer.find('}', at) - at);
    for (char& ch : t.refusal)
      if (ch == '\n') ch = ' ';
  }
  return t;
}

// Waits for the task's end (at most `limit_s`); its state and how long it took from the start.
void follow(Tracked& t, int limit_s) {
  if (t.id.empty()) return;
  cluster_test::poll_until(
      [&] {
        if (g_interrupted) return true;
        t.state = state_of(*t.holder, t.id);
        return ended(t.state);
      },
      limit_s, std::chrono::milliseconds(500));
  t.seconds = std::chrono::duration<double>(Clock::now() - t.begun).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 50;
  if (getuid() != 0) {
    fprintf(stderr, "tzq_soak: needs root\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  cluster_test::Settings settings;
  // A task that waits for a message no cluster sends shows as one that timed out.
  settings.task_timeout = 180;
  const cluster_test::Build build{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
  Scenario s(build, cluster_test::three_clusters(), settings);
  g_scenario = &s;
  if (!s.ok() || !s.start_all()) {
    fprintf(stderr, "tzq_soak: the clusters did not start: %s\n%s", s.error().c_str(), s.logs().c_str());
    return 2;
  }
  const int two_intervals = 2 * settings.hb_retry_interval;
  std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  const std::vector<std::string> names{"A", "B", "C"};
  auto pick = [&] { return names[random() % names.size()]; };

  int tasks = 0, tasks_ended = 0, refused = 0, agreed_in_time = 0, disagreements = 0;
  double longest = 0;
  for (int round = 1; round <= rounds && !g_interrupted; ++round) {
    std::string controller = s.wait_for_one_controller("shop", 120);
    if (controller.empty()) {
      printf("round %d: the daemons named no single controller before the round\n", round);
      controller = s["A"].controller_of("shop");
      if (controller.empty()) controller = names[0];
    }
    // Every group's state is fresh at the controller.
    for (ClusterNode* c : s.clusters()) c->report();
    std::vector<Tracked> followed;
    followed.push_back(begin(s[controller], "-start"));
    const std::string cut = pick();
    s.partition({cut});
    // The stop goes to the controller that the joined side names once it has settled (a
    // take-over when the controller was cut), or to a joined cluster when none does.
    std::vector<std::string> joined;
    for (const std::string& n : names)
      if (n != cut) joined.push_back(n);
    std::string stop_at;
    cluster_test::poll_until(
        [&] {
          const std::string first = s[joined[0]].controller_of("shop");
          stop_at = first == s[joined[1]].controller_of("shop") && first != cut ? first : "";
          return g_interrupted || !stop_at.empty();
        },
        3 * two_intervals, std::chrono::milliseconds(500));
    if (stop_at.empty()) stop_at = joined[0];
    followed.push_back(begin(s[stop_at], "-stop"));
    s.heal();
    const Clock::time_point healed = Clock::now();
    const std::string agreed = s.wait_for_one_controller("shop", two_intervals);
    const double agree_s = std::chrono::duration<double>(Clock::now() - healed).count();
    const bool in_time = !agreed.empty();
    std::string later = agreed;
    if (!in_time) later = s.wait_for_one_controller("shop", 120);
    for (Tracked& t : followed) follow(t, settings.task_timeout + 60);
    const std::string killed = pick();
    s[killed].stop_daemon();
    const bool restarted = s[killed].start_daemon();
    // The next round starts from an offline Tessarine: a stop on the agreed controller, also
    // followed to its end.
    const std::string settled = s.wait_for_one_controller("shop", 120);
    for (ClusterNode* c : s.clusters()) c->report();
    Tracked reset = begin(s[settled.empty() ? names[0] : settled], "-stop");
    if (reset.id.empty() && reset.refusal.find("already offline") != npos) reset.refusal.clear();
    follow(reset, settings.task_timeout + 60);
    if (!reset.id.empty() || !reset.refusal.empty()) followed.push_back(reset);

    printf("round %2d: cut %s; ", round, cut.c_str());
    for (const Tracked& t : followed) {
      if (t.id.empty()) {
        printf("%s refused (%s); ", t.what.c_str(), t.refusal.c_str());
        ++refused;
        continue;
      }
      ++tasks;
      if (ended(t.state) && t.seconds < settings.task_timeout) {
        ++tasks_ended;
        if (t.seconds > longest) longest = t.seconds;
        printf("%s %s in %.1f s%s; ", t.what.c_str(), t.state.c_str(), t.seconds,
               t.seconds >= settings.task_timeout ? " (timed out)" : "");
      } else {
        printf("%s NOT ENDED (%s) after %.1f s; ", t.what.c_str(), t.state.c_str(), t.seconds);
      }
    }
    if (in_time) {
      ++agreed_in_time;
      printf("agreed on %s %.1f s after the heal; ", agreed.c_str(), agree_s);
    } else {
      ++disagreements;
      printf("NOT agreed within %d s (later: %s); ", two_intervals, later.empty() ? "none" : later.c_str());
    }
    printf("killed and restarted %s%s\n", killed.c_str(), restarted ? "" : " (did not start)");
    fflush(stdout);
  }
  printf("\nsummary: %d tasks, %d ended (longest %.1f s), %d operations refused; heals agreed within two heartbeat "
         "intervals (%d s): %d, disagreements: %d\n",
         tasks, tasks_ended, longest, refused, two_intervals, agreed_in_time, disagreements);
  g_scenario = nullptr;
  return tasks == tasks_ended && disagreements == 0 && !g_interrupted ? 0 : 1;
}
