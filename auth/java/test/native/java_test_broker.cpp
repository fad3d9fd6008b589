// Runs a command (the Java virtual machine of the bridge's real-library run) beside the test
// broker on loopback:
//   java_test_broker <library directory> -- <command> [args...]
// It makes the test PKI, starts the broker (alice / "secret" in domain "dom" of type unixpwd;
// one further token asked for after the command), makes a temporary data directory whose
// profile trusts the test authorities, and runs the command with KQR_USE_LIBPATH,
// KQR_DATA_DIR, KQR_LHC_DIR, QLNS_TEST_BROKER_HOST and QLNS_TEST_BROKER_PORT set. The broker
// stops and the directories go when the command ends; its exit status is the program's.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "broker/handlers_attrs.h"
#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"

namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;

namespace {

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child of its own: a profile over the data directory that trusts the test authorities.
int trust_authorities(const tp::Pki &pki, const std::string &data)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid < 0 ? 1 : wait_for(pid);
    qlnsat_profile_t p{};
    std::string d = data;
    p.kqr_data_dir = d.data();
    void *h = nullptr;
    if (qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) != 0)
        _exit(2);
    for (const tp::Cert *c : {&pki.root(), &pki.broker()}) {
        std::string pem = c->pem();
        if (qlnsAtAddTrust(h, pem.data(), nullptr) != 0)
            _exit(3);
    }
    qlnsAtTerminate(h);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::string(argv[2]) != "--") {
        std::fprintf(stderr, "usage: java_test_broker <library directory> -- <command> [args...]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    tp::Pki pki;
    std::string chain = pki.write("broker-chain.pem", tp::chain_pem({&pki.broker(), &pki.root()}));
    tb::Broker broker(tb::Broker::Options{chain, pki.dir() + "/broker-key.pem"});
    tb::ProxyHandlers proxy(broker, pki);
    tb::AuthHandlers auth(broker, pki);
    tb::AttrHandlers attrs(broker);
    tb::ProxyAnswers pa;
    pa.leaf_user = "alice";
    pa.leaf_domain = "dom";
    pa.leaf_domain_type = "unixpwd";
    pa.broker_cert_pem = pki.broker().pem();
    proxy.set(pa);
    tb::AuthAnswers aa;
    aa.passwords["alice"] = "secret";
    aa.extra_rounds = 1;
    auth.set(aa);
    broker.start();

    tp::TempDir data, lhc;
    setenv("KQR_LHC_DIR", lhc.path().c_str(), 1);
    int rc = trust_authorities(pki, data.path());
    if (rc != 0) {
        std::fprintf(stderr, "java_test_broker: the test authorities cannot be trusted (%d)\n", rc);
        broker.stop();
        return 1;
    }
    setenv("KQR_USE_LIBPATH", argv[1], 1);
    setenv("KQR_DATA_DIR", data.path().c_str(), 1);
    setenv("QLNS_TEST_BROKER_HOST", "127.0.0.1", 1);
    setenv("QLNS_TEST_BROKER_PORT", std::to_string(broker.port()).c_str(), 1);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        std::perror(argv[3]);
        _exit(127);
    }
    rc = pid < 0 ? 1 : wait_for(pid);
    broker.stop();
    return rc;
}
