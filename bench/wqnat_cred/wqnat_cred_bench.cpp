// "wqnat showcred" over a profile store of 1,000 credentials (start-up, library load, the
// store's directory read, each chain decoded and its block printed) against "openssl pkcs7
// -print_certs -noout" over a bundle of the same 1,000 leaf certificates, a program no one here
// wrote that decodes and names each of them. Credentials listed per second of each and their
// ratio; no goal is set for it.
//
// The first credential is obtained by the tool itself from the test broker, which gives the
// store its place and form; the other 999 are issued by the same test authority and stored
// beside it under the store's file names. Everything runs in one private mount namespace (when
// the process may make one) whose "/etc/qx/wqn" and "/opt/QLNS" are temporary.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "client/common/at_test_support.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "support/program_run.h"
#include "support/rate_summary.h"
#include "wqnat_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;

constexpr int kCredentials = 1000;
std::vector<std::string> g_showcred, g_pkcs7;

// One run with its output to out (null: discarded); false when it failed.
bool run(const std::vector<std::string> &args, const std::string *out = nullptr)
{
    return bench_support::run_program(args, out != nullptr ? *out : "/dev/null");
}

void listing(benchmark::State &state, const std::vector<std::string> &args)
{
    if (args.empty()) {
        state.SkipWithError("no store was made");
        return;
    }
    for (auto _ : state) {
        if (!run(args)) {
            state.SkipWithError("the program failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCredentials);
}

void BM_Showcred(benchmark::State &state) { listing(state, g_showcred); }
void BM_Pkcs7PrintCerts(benchmark::State &state) { listing(state, g_pkcs7); }
BENCHMARK(BM_Showcred)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pkcs7PrintCerts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The profile's trust of the test authorities, added through the library.
bool trust(const tp::Pki &pki)
{
    void *h = nullptr;
    if (qlnsAtInitEx(nullptr, &h, nullptr, 0, 0, 0) != 0)
        return false;
    bool ok = true;
    for (const tp::Cert *c : {&pki.root(), &pki.broker()}) {
        std::string pem = c->pem();
        ok = ok && qlnsAtAddTrust(h, pem.data(), nullptr) == 0;
    }
    qlnsAtTerminate(h);
    return ok;
}

// Makes the store and the bundle; false (after a message) when something failed.
bool prepare(const at_test::TempDir &tmp)
{
    tp::Pki pki;
    std::string chain = pki.write("chain.pem", tp::chain_pem({&pki.broker(), &pki.root()}));
    tb::Broker broker(tb::Broker::Options{chain, pki.dir() + "/broker-key.pem"});
    tb::ProxyAnswers pa;
    pa.leaf_user = "user0";
    pa.leaf_domain = "h";
    tb::ProxyHandlers proxy(broker, pki, pa);
    tb::AuthHandlers auth(broker, pki);
    broker.start();
    const std::string out = tmp.file("out.txt");
    bool ok = trust(pki) &&
              run({WQNAT_BIN, "authenticate", "-d", "unixpwd:h", "-p", "user0", "-s", "pw", "-b",
                   "127.0.0.1:" + std::to_string(broker.port())},
                  &out);
    broker.stop();
    if (!ok) {
        std::fprintf(stderr, "the first credential could not be obtained\n");
        return false;
    }
    // The store's directory and the form of its file names: those of the first credential
    // ("<subject hash>-<broker>!<port>.0").
    const std::string hash = tp::old_hash(tp::Name::user("user0", "h", "unixpwd"));
    std::string store, suffix;
    for (const auto &e : fs::recursive_directory_iterator(tmp.file("data"))) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind(hash, 0) == 0) {
            store = e.path().parent_path().string();
            suffix = name.substr(hash.size());
        }
    }
    if (store.empty()) {
        std::fprintf(stderr, "the store was not found; the tool said:\n%s\n",
                     [&] {
                         std::ifstream in(out);
                         return std::string(std::istreambuf_iterator<char>(in), {});
                     }().c_str());
        return false;
    }
    std::string bundle;
    for (int i = 0; i < kCredentials; i++) {
        tp::Spec spec;
        spec.subject = tp::Name::user("user" + std::to_string(i), "h", "unixpwd");
        spec.type = tp::Type::Credential;
        spec.serial = 2000 + i;
        tp::Cert leaf = tp::issue(spec, tp::shared_key(0), &pki.broker());
        bundle += leaf.pem();
        if (i == 0)
            continue;
        std::ofstream(store + "/" + tp::old_hash(spec.subject) + suffix)
            << tp::chain_pem({&leaf, &pki.broker(), &pki.root()});
    }
    std::ofstream(tmp.file("bundle.pem")) << bundle;
    if (!run({OPENSSL_BIN, "crl2pkcs7", "-nocrl", "-certfile", tmp.file("bundle.pem"), "-out",
              tmp.file("bundle.p7b")})) {
        std::fprintf(stderr, "openssl crl2pkcs7 failed\n");
        return false;
    }
    g_showcred = {WQNAT_BIN, "showcred"};
    g_pkcs7 = {OPENSSL_BIN, "pkcs7", "-in", tmp.file("bundle.p7b"), "-print_certs", "-noout"};
    std::string listed;
    if (run(g_showcred, &out)) {
        std::ifstream in(out);
        listed.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (listed.find("Found:\t" + std::to_string(kCredentials) + "\n") == std::string::npos) {
        std::fprintf(stderr, "showcred does not list the %d credentials\n", kCredentials);
        g_showcred.clear();
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    at_test::TempDir tmp;
    for (const char *d : {"data", "lhc", "etc_wqn", "opt_qlns", "ns"})
        fs::create_directories(tmp.file(d));
    if (!wqnat_test::private_system_paths(tmp.file("ns"), tmp.file("etc_wqn"), tmp.file("opt_qlns")))
        std::fprintf(stderr, "no private mount namespace: the programs see the system's paths\n");
    setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
    setenv("KQR_DATA_DIR", tmp.file("data").c_str(), 1);
    setenv("KQR_LHC_DIR", tmp.file("lhc").c_str(), 1);
    prepare(tmp);
    return bench_support::run_with_summary(
        argc, argv,
        {{"credentials listed: showcred / openssl pkcs7", "BM_Showcred", "BM_Pkcs7PrintCerts", 0,
          nullptr}});
}
