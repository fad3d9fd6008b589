// make_cert with 2048-bit keys and SHA-256 (the keys made beforehand: key generation is not
// what is measured), and a user's credentials found in a file store that holds 1000 users'
// credentials, one file each, with the files read afresh on every look-up as the store does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/at_cert.h"
#include "client/credmgr/cert_store.h"
#include "pki/qlns_testpki.h"

namespace {

namespace pki = qlns::testpki;

// The record only points into the three strings, so they must outlive it and must not be changed
// while it is in use. They are taken by non-const reference to give writable character pointers,
// and the remaining fields are zero.
qlnsat_userinfo_t user_record(std::string &dtype, std::string &dname, std::string &name)
{
    qlnsat_userinfo_t u{};
    u.domain.domaintype = dtype.data();
    u.domain.domainname = dname.data();
    u.name = name.data();
    return u;
}

void BM_MakeCert(benchmark::State &state)
{
    // Called here as well as in Store1000, since a benchmark filter may run either one alone.
    register_OIDs();
    pki::Pki p;
    const pki::Key &subject_key = pki::shared_key(2);
    std::string dtype = "pam", dname = "sales", name = "alice";
    qlnsat_userinfo_t u = user_record(dtype, dname, name);
    for (auto _ : state) {
        X509 *cert = nullptr;
        int rc = make_cert(&u, QLNSAT_CERT_CREDENTIAL, 86400, nullptr, nullptr, nullptr,
                           subject_key.release_ref(), nullptr, p.broker().get(), nullptr, nullptr,
                           nullptr, p.broker().key().release_ref(), &cert);
        if (rc != 0) {
            state.SkipWithError("make_cert failed");
            break;
        }
        // Freed inside the timed loop, so the figure includes the release and memory does not grow
        // with the iterations.
        X509_free(cert);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeCert)->Unit(benchmark::kMicrosecond);

// Holds the filled store together with the directory its files live in. The destructor's body runs
// before the members are destroyed, so the store is finalized while the directory object still
// exists.
class Store1000 {
public:
    Store1000()
    {
        register_OIDs();
        std::string dir = dir_.path() + "/certstore";
        qlnsat_store_details_t d{QLNSAT_STORE_FILE, dir.data(), nullptr, 0};
        store_ = certstore_new(nullptr, &d, CERTSTORE_KIND_PROFILE, 0);
        for (int i = 0; i < 1000; i++) {
            pki::Cert c = pki_.credential("user" + std::to_string(i), "sales", "pam");
            STACK_OF(X509) *chain = sk_X509_new_null();
            // The leaf goes first and its issuing broker second. The chain gets references of its
            // own, which sk_X509_pop_free gives back, while c and pki_ keep theirs.
            sk_X509_push(chain, c.up_ref());
            sk_X509_push(chain, pki_.broker().up_ref());
            std::string dtype = "pam", dname = "sales", name = "user" + std::to_string(i);
            qlnsat_userinfo_t u = user_record(dtype, dname, name);
            // The result is not looked at here; BM_GetAllOf1000 reports an error if the store does
            // not list exactly 1000 chains.
            store_->method->store_certificate_chain(store_, chain, &u, nullptr, nullptr);
            sk_X509_pop_free(chain, X509_free);
        }
        at_err_clear();
    }
    ~Store1000()
    {
        // finalize is reached through the store itself, so it has to run before the structure is
        // freed.
        store_->method->finalize(store_);
        at_free(store_);
    }
    qlnsat_certstore_t *get() const { return store_; }

private:
    pki::TempDir dir_;
    pki::Pki pki_;
    qlnsat_certstore_t *store_ = nullptr;
};

// Made once: the benchmark library calls each function several times.
const Store1000 &store1000()
{
    // Filled on the first call, which both benchmarks make before their timed loops, so writing
    // the 1000 credentials is not measured.
    static Store1000 s;
    return s;
}

void BM_RetrieveOneUserOf1000(benchmark::State &state)
{
    const Store1000 &s = store1000();
    std::string dtype = "pam", dname = "sales", name = "user500";
    qlnsat_userinfo_t u = user_record(dtype, dname, name);
    for (auto _ : state) {
        STACK_OF(STACK_OF_X509) *list = nullptr;
        // Exactly one chain must come back: none means user500 was not found, and more means that
        // other users matched too.
        if (s.get()->method->retrieve_cert_chains(s.get(), &u, nullptr, &list) != 0 ||
            sk_STACK_OF_X509_num(list) != 1) {
            state.SkipWithError("retrieval failed");
            sk_STACK_OF_STACK_OF_X509_free(list);
            break;
        }
        sk_STACK_OF_STACK_OF_X509_free(list);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetrieveOneUserOf1000)->Unit(benchmark::kMicrosecond);

void BM_GetAllOf1000(benchmark::State &state)
{
    const Store1000 &s = store1000();
    for (auto _ : state) {
        STACK_OF(STACK_OF_X509) *list = nullptr;
        if (s.get()->method->get_all_cert_chains(s.get(), &list) != 0 ||
            sk_STACK_OF_X509_num(list) != 1000) {
            state.SkipWithError("listing failed");
            sk_STACK_OF_STACK_OF_X509_free(list);
            break;
        }
        sk_STACK_OF_STACK_OF_X509_free(list);
    }
    // Each iteration lists 1000 credentials, so the rate is per credential: 10 iterations count as
    // 10000 items.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetAllOf1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
