// "wqnat listpdprincipals" (the tool as root on a broker profile, listing a private domain of
// the ab repository with each principal's name and type) over 10,000 and over 20,000
// principals, against "getent passwd" over an /etc/passwd of 10,000 accounts (bound over the
// system's file in a private mount namespace). Listings per second of each and their ratios;
// the goal: 20,000 principals within 2.5 times the time of 10,000 (twice for a linear cost).
// The ratio to getent is shown without a goal: the tool reads each principal's attributes
// through the library's repository file access, getent one flat file in one pass.
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/rate_summary.h"
#include "wqnat_test_support.h"

namespace {

wqnat_test::Wqnat *g_tool = nullptr;
std::string g_passwd;

// A domain of count principals appended to the repository file in the library's own form.
std::string domainText(const std::string &domain, int count)
{
    std::string text = "[" + domain + "]\n\"PD_state\"=dword:00000001\n\"PD_expiryinterval\"=dword:00000000\n";
    char buf[512];
    for (int i = 0; i < count; i++) {
        std::snprintf(buf, sizeof buf,
                      "[%s\\user%05d]\n\"PD_password\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,"
                      "0d,0e,0f,10,11,12,13\n\"PD_principaltype\"=dword:%08x\n"
                      "\"CanProxyFlag\"=dword:00000000\n\"CanAcceptProxyFlag\"=dword:00000000\n"
                      "\"IsBrokerAdmin\"=dword:00000000\n\"IsDomainAdmin\"=dword:00000000\n",
                      domain.c_str(), i, i % 3);
        text += buf;
    }
    return text;
}

void BM_ListPrincipals(benchmark::State &state)
{
    if (g_tool == nullptr) {
        state.SkipWithError("no broker profile");
        return;
    }
    const std::string domain = "d" + std::to_string(state.range(0));
    for (auto _ : state) {
        wqnat_test::Result r = g_tool->run({"listpdprincipals", "-t", "ab", "-d", domain});
        if (r.status != 0) {
            state.SkipWithError(("the listing failed: " + r.out.substr(0, 300) + r.err).c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// getent in a child whose /etc/passwd is the generated file; true when it succeeded.
bool getent()
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(g_passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(GETENT_BIN, GETENT_BIN, "passwd", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void BM_GetentPasswd(benchmark::State &state)
{
    for (auto _ : state) {
        if (!getent()) {
            state.SkipWithError("getent failed (no private namespace?)");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ListPrincipals)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetentPasswd)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The broker profile with the two domains; false after a message.
bool prepare(wqnat_test::Wqnat &tool)
{
    tool.make_broker_profile();
    wqnat_test::Result seed = tool.run({"createpd", "-t", "ab", "-d", "seed"});
    if (seed.skipped || seed.status != 0) {
        std::fprintf(stderr, "the broker profile could not be used (no private namespace?)\n");
        return false;
    }
    std::ofstream(tool.profile_dir(false) + "/ab.conf", std::ios::app)
        << domainText("d10000", 10000) << domainText("d20000", 20000);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    at_test::TempDir tmp;
    wqnat_test::Wqnat tool;
    g_passwd = tmp.file("passwd");
    {
        std::ofstream out(g_passwd);
        out << "root:x:0:0:root:/root:/bin/sh\n";
        for (int i = 1; i < 10000; i++)
            out << "user" << i << ":x:" << 10000 + i << ":100:User " << i << ":/home/user" << i
                << ":/bin/sh\n";
    }
    if (prepare(tool))
        g_tool = &tool;
    return bench_support::run_with_summary(
        argc, argv,
        {{"20,000 / 10,000 principals listed", "BM_ListPrincipals/20000", "BM_ListPrincipals/10000",
          0.4, ">= 0.40 (within 2.5 times the time)"},
         {"10,000 principals: listpdprincipals / getent", "BM_ListPrincipals/10000",
          "BM_GetentPasswd/10000", 0, nullptr}});
}
