// Checks per second through the Unix plug-ins, each against its peer doing the same work
// directly in the same run:
//   hostcheck (get_authentication, generate_server_context, finalisation) against crypt_r of
//   the same stored hash and a comparison, for SHA-512 and yescrypt, at 1 and 15 threads;
//   pamcheck against pam_start, PAM_TTY, pam_authenticate, pam_acct_mgmt and pam_end called
//   directly with a conversation that answers the password, both through the system's PAM: once with
//   pam_unix over the fixture shadow file (SHA-512), as a real login goes, and once with
//   pam_matrix, which hashes nothing and so shows the plug-in's fixed costs (the user's
//   primary group and the host's fully qualified name on every success) at their largest.
// The benchmark runs in a child with a private "/etc" holding its fixture accounts and its PAM
// service; the plug-ins are the built files, loaded with dlopen. Goals: hostcheck at 15 threads
// and pamcheck over pam_unix at least 0.9 times their peer. Each PAM stack is measured in a
// child of its own. The child writes nothing outside its scratch file system and "/etc" (pam_wrapper,
// which copied the services, the clear-text password file among them, to "/tmp/pam.*", left them
// there when the child ended with _exit).
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <security/pam_appl.h>

#include "at_plugin_test_support.h"
#include "support/rate_summary.h"

namespace {

struct Loaded {
    qlnsat_plugin_get_auth_fn get = nullptr;
};

Loaded load(const char *path)
{
    Loaded l;
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return l;
    }
    auto init = reinterpret_cast<qlnsat_plugin_init_fn>(dlsym(h, QLNSAT_PLUGIN_INIT_SYMBOL));
    if (init == nullptr || init(nullptr, nullptr, nullptr) != 0)
        return l;
    l.get = reinterpret_cast<qlnsat_plugin_get_auth_fn>(dlsym(h, QLNSAT_PLUGIN_GET_AUTH_SYMBOL));
    return l;
}

Loaded g_host, g_pam;
std::string g_sha, g_yes;  // stored hashes

// One check through a plug-in as the library makes it: a fresh object, the server step, the
// object released.
int plugin_check(const Loaded &p, const std::string &payload)
{
    plugin_test::Object o(p.get(nullptr));
    pf_test::Packet req(5, payload), reply(5);
    return o->methods->generate_server_context(o.get(), nullptr, req.get(), reply.get());
}

void BM_HostCheckPlugin(benchmark::State &state)
{
    const std::string payload =
        plugin_test::request(state.range(0) == 0 ? "benchsha" : "benchyes", "bench-pw");
    for (auto _ : state)
        if (plugin_check(g_host, payload) != 0)
            state.SkipWithError("check refused");
    state.SetItemsProcessed(state.iterations());
}

void BM_CryptR(benchmark::State &state)
{
    const std::string &stored = state.range(0) == 0 ? g_sha : g_yes;
    struct crypt_data *cd = new crypt_data();
    for (auto _ : state) {
        const char *h = crypt_r("bench-pw", stored.c_str(), cd);
        if (h == nullptr || std::strcmp(h, stored.c_str()) != 0)
            state.SkipWithError("hash differs");
    }
    delete cd;
    state.SetItemsProcessed(state.iterations());
}

int answer_password(int n, const struct pam_message **msgs, struct pam_response **resp, void *)
{
    auto *r = static_cast<struct pam_response *>(std::calloc(static_cast<size_t>(n), sizeof **resp));
    if (r == nullptr)
        return PAM_CONV_ERR;
    for (int i = 0; i < n; i++)
        if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            r[i].resp = strdup("pam-pw");
    *resp = r;
    return PAM_SUCCESS;
}

void BM_PamPlugin(benchmark::State &state)
{
    const std::string payload = plugin_test::request("benchpam", "pam-pw");
    for (auto _ : state)
        if (plugin_check(g_pam, payload) != 0)
            state.SkipWithError("login refused");
    state.SetItemsProcessed(state.iterations());
}

void BM_PamDirect(benchmark::State &state)
{
    struct pam_conv conv = {answer_password, nullptr};
    for (auto _ : state) {
        pam_handle_t *ph = nullptr;
        int rc = pam_start("login", "benchpam", &conv, &ph);
        if (rc == PAM_SUCCESS)
            rc = pam_set_item(ph, PAM_TTY, "console");
        if (rc == PAM_SUCCESS)
            rc = pam_authenticate(ph, PAM_SILENT);
        if (rc == PAM_SUCCESS)
            rc = pam_acct_mgmt(ph, PAM_SILENT);
        if (ph != nullptr)
            pam_end(ph, rc);
        if (rc != PAM_SUCCESS)
            state.SkipWithError("login refused");
    }
    state.SetItemsProcessed(state.iterations());
}

// The summary's rows: each plug-in against its peer; hostcheck at 15 threads and pamcheck over
// pam_unix have the goal. A hostcheck or crypt_r run carries its scheme and its thread count as
// its arguments, so that its name tells the thread counts apart. Each child prints the rows of
// the runs it made.
std::vector<bench_support::RatePair> summary_rows()
{
    return {
        {"hostcheck sha512 x1 / crypt_r", "hostcheck/0/1", "crypt_r/0/1", 0, nullptr},
        {"hostcheck sha512 x15 / crypt_r", "hostcheck/0/15", "crypt_r/0/15", 0.9, ">= 0.9x peer"},
        {"hostcheck yescrypt x1 / crypt_r", "hostcheck/1/1", "crypt_r/1/1", 0, nullptr},
        {"hostcheck yescrypt x15 / crypt_r", "hostcheck/1/15", "crypt_r/1/15", 0.9, ">= 0.9x peer"},
        {"pamcheck pam_unix x1 / PAM directly", "pamcheck_unix", "pam_direct_unix", 0.9,
         ">= 0.9x peer"},
        {"pamcheck pam_matrix x1 / PAM directly", "pamcheck_matrix", "pam_direct_matrix", 0, nullptr},
    };
}

enum class Stack { Unix, Matrix };

int run(int argc, char **argv, const at_test::TempDir &scratch, Stack stack)
{
    g_sha = plugin_test::hash_of("$6$", "bench-pw");
    g_yes = plugin_test::hash_of("$y$", "bench-pw");
    plugin_test::Accounts a;
    a.passwd = "root:x:0:0:root:/root:/bin/sh\nbenchsha:x:5001:6001::/:/bin/sh\n"
               "benchyes:x:5002:6001::/:/bin/sh\nbenchpam:x:5003:6001::/:/bin/sh\n";
    a.shadow = "root:*:19000:0:99999:7:::\nbenchsha:" + g_sha + ":19000:0:99999:7:::\nbenchyes:" +
               g_yes + ":19000:0:99999:7:::\nbenchpam:" + plugin_test::hash_of("$6$", "pam-pw") +
               ":19000:0:99999:7:::\n";
    a.group = "root:x:0:\nbench:x:6001:\n";
    if (!plugin_test::private_etc(scratch.path()) || !plugin_test::install_accounts(a)) {
        std::printf("bench_plugins: needs root for a private /etc; nothing measured\n");
        return 0;
    }
    const std::string passdb = "/etc/benchpam.passdb";  // a service line cannot hold blanks
    const std::string module = stack == Stack::Matrix
                                   ? std::string(PAM_WRAPPER_MODULE_DIR) + "/pam_matrix.so passdb=" + passdb
                                   : std::string(PAM_UNIX_SO);
    if (!plugin_test::write_file(passdb, "benchpam:pam-pw:login\n", 0600) ||
        !plugin_test::install_pam_service("auth required " + module + "\naccount required " + module + "\n"))
        return 1;
    g_host = load(HOSTCHECK_SO);
    g_pam = load(PAMCHECK_SO);
    if (g_host.get == nullptr || g_pam.get == nullptr)
        return 1;

    if (!bench_support::initialize_benchmarks(argc, argv))
        return 1;
    const char *pam = stack == Stack::Matrix ? "_matrix" : "_unix";
    if (stack == Stack::Unix) {
        for (int s = 0; s < 2; s++) {
            for (int t : {1, 15}) {
                benchmark::RegisterBenchmark("hostcheck", BM_HostCheckPlugin)->Args({s, t})->Threads(t)->UseRealTime();
                benchmark::RegisterBenchmark("crypt_r", BM_CryptR)->Args({s, t})->Threads(t)->UseRealTime();
            }
        }
    }
    benchmark::RegisterBenchmark((std::string("pamcheck") + pam).c_str(), BM_PamPlugin)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("pam_direct") + pam).c_str(), BM_PamDirect)->UseRealTime();
    bench_support::RateSummaryReporter reporter(summary_rows());
    bench_support::run_benchmarks(reporter);
    reporter.PrintSummary();
    return 0;
}

}  // namespace

// The measurements run in a child, whose private "/etc" goes with it; the parent removes the
// scratch directory afterwards.
int main(int argc, char **argv)
{
    int status = 0;
    for (Stack stack : {Stack::Unix, Stack::Matrix}) {
        at_test::TempDir scratch;
        std::fflush(stdout);
        int rc = at_test::run_in_child([&] {
            int r = run(argc, argv, scratch, stack);
            std::fflush(stdout);
            return r;
        });
        if (rc != 0)
            status = rc;
    }
    return status;
}
