// The bridge's converters in a Java virtual machine of the test's own (-Xcheck:jni, the
// classes from authbridge.jar): records to Java objects and back again, from several Java
// threads at once while the converters' look-up caches are still empty, and the look-ups that
// fail (an object of the wrong class) reported on every call and never kept.
#include <gtest/gtest.h>
#include <jni.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../../native/CConverter.h"
#include "../../native/JavaConverter.h"

namespace {

using namespace authbridge;

JavaVM *g_vm = nullptr;

class ConverterThreads : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (g_vm != nullptr)
            return;
        std::string cp = std::string("-Djava.class.path=") + AUTHBRIDGE_JAR;
        JavaVMOption opts[3];
        opts[0].optionString = cp.data();
        opts[1].optionString = const_cast<char *>("-Xcheck:jni");
        opts[2].optionString = const_cast<char *>("-Xrs");
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_10;
        args.nOptions = 3;
        args.options = opts;
        JNIEnv *env = nullptr;
        ASSERT_EQ(JNI_OK, JNI_CreateJavaVM(&g_vm, reinterpret_cast<void **>(&env), &args));
    }

    // The environment of the calling thread, attached as a Java thread (the test's main
    // thread is the one that created the virtual machine).
    static JNIEnv *Env()
    {
        JNIEnv *env = nullptr;
        if (g_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_10) == JNI_OK)
            return env;
        EXPECT_EQ(JNI_OK, g_vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr));
        return env;
    }
};

std::string Text(const char *s) { return s != nullptr ? s : "(null)"; }

// One round of every kind of record through both converters; each value names the thread and
// the round, so that a field read through the wrong ID or on another thread's object shows.
// The failures, as text (empty when all held).
std::string RoundTrip(JNIEnv *env, int thread, int round)
{
    std::string tag = std::to_string(thread) + "." + std::to_string(round);
    std::string dname = "dom" + tag, dtype = "type" + tag, user = "user" + tag,
                pass = "pw" + tag, host = "host" + tag, version = "v" + tag,
                cluster = "cluster" + tag, prpl = "prpl" + tag;
    std::string failures;
    auto check = [&](const char *what, const std::string &want, const char *got) {
        if (want != Text(got))
            failures += std::string(what) + ": want " + want + ", got " + Text(got) + "; ";
    };
    auto check_int = [&](const char *what, int want, int got) {
        if (want != got)
            failures += std::string(what) + ": want " + std::to_string(want) + ", got " +
                        std::to_string(got) + "; ";
    };
    if (env->PushLocalFrame(64) != 0)
        return "no local frame";

    qlnsat_userinfo_t u{};
    u.domain.domainname = dname.data();
    u.domain.domaintype = dtype.data();
    u.name = user.data();
    u.password = pass.data();
    jobject ju = getUserInfoFromLibrary(env, &u);
    qlnsat_userinfo_t *ru = ju != nullptr ? getUserInfoFromWrapper(env, ju) : nullptr;
    if (ru == nullptr) {
        failures += "user info not converted; ";
    } else {
        check("user name", user, ru->name);
        check("user password", pass, ru->password);
        check("user domain name", dname, ru->domain.domainname);
        check("user domain type", dtype, ru->domain.domaintype);
        qlnsAtFree(ru);
    }

    broker_attribs_t a{};
    a.version = version.data();
    a.cluster_name = cluster.data();
    a.mode = 1 + thread % 3;
    a.current_port = 1000 + round;
    a.updated_port = 2000 + thread;
    a.debug_level = round % 7;
    jobject ja = getAuthBrokerAttributesFromLibrary(env, &a);
    broker_attribs_t *ra = ja != nullptr ? getAuthBrokerAttributesFromWrapper(env, ja) : nullptr;
    if (ra == nullptr) {
        failures += "broker attributes not converted; ";
    } else {
        check("broker version", version, ra->version);
        check("broker cluster", cluster, ra->cluster_name);
        check_int("broker mode", a.mode, ra->mode);
        check_int("broker current port", a.current_port, ra->current_port);
        check_int("broker updated port", a.updated_port, ra->updated_port);
        check_int("broker debug level", a.debug_level, ra->debug_level);
        qlnsAtFree(ra);
    }

    qlnsat_domaininfo_t d{dtype.data(), dname.data()};
    qlnsat_brokerinfo_t b{host.data(), 3000 + round};
    qlnsat_domain_broker_entry_t e{&d, &b};
    jobjectArray je = getDomainBrokerEntriesFromLibrary(env, &e, 1);
    jobject je0 = je != nullptr ? env->GetObjectArrayElement(je, 0) : nullptr;
    qlnsat_domain_broker_entry_t *re =
        je0 != nullptr ? getDomainBrokerEntryFromWrapper(env, je0) : nullptr;
    if (re == nullptr || re->domain == nullptr || re->broker == nullptr) {
        failures += "domain broker entry not converted; ";
    } else {
        check("entry domain name", dname, re->domain->domainname);
        check("entry domain type", dtype, re->domain->domaintype);
        check("entry broker host", host, re->broker->host);
        check_int("entry broker port", b.port, re->broker->port);
    }
    if (re != nullptr)
        qlnsAtFree(re);

    int expiry = 60 * round + thread;
    pd_prpl_attribs_t p{};
    p.name = prpl.data();
    p.prpl_type = 1 + round % 2;
    p.expiry = &expiry;
    p.can_proxy = thread % 2;
    p.can_accept_proxy = round % 2;
    jobject jp = getPDPrinicipalAttribsFromLibrary(env, &p);
    pd_prpl_attribs_t *rp = jp != nullptr ? getPrincipalAttributesFromWrapper(env, jp) : nullptr;
    if (rp == nullptr) {
        failures += "principal attributes not converted; ";
    } else {
        check("principal name", prpl, rp->name);
        check_int("principal type", p.prpl_type, rp->prpl_type);
        check_int("principal expiry", expiry, rp->expiry != nullptr ? *rp->expiry : -1);
        check_int("principal can proxy", p.can_proxy, rp->can_proxy);
        check_int("principal can accept proxy", p.can_accept_proxy, rp->can_accept_proxy);
        qlnsAtFree(rp);
    }
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        failures += "exception pending; ";
    }
    env->PopLocalFrame(nullptr);
    return failures;
}

// Each test runs in a process of its own, so the caches are empty when the threads, released
// together, make their first conversions.
TEST_F(ConverterThreads, ConversionsFromSeveralJavaThreadsAtOnceGiveEachItsOwnRecords)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::latch start(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            JNIEnv *env = Env();
            start.arrive_and_wait();
            if (env == nullptr) {
                failures[t] = "not attached";
                return;
            }
            for (int r = 0; r < kRounds && failures[t].empty(); r++) {
                std::string f = RoundTrip(env, t, r);
                if (!f.empty())
                    failures[t] = "round " + std::to_string(r) + ": " + f;
            }
            g_vm->DetachCurrentThread();
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ("", failures[t]) << "thread " << t;
}

// An object of the wrong class fails its look-up with the converter's line each time, and the
// failure leaves the cache to the right class (and the right class's IDs are never used on the
// wrong object).
TEST_F(ConverterThreads, AFailedLookUpIsReportedEachTimeAndNeverKept)
{
    JNIEnv *env = Env();
    ASSERT_EQ(0, env->PushLocalFrame(16));
    jclass object_class = env->FindClass("java/lang/Object");
    ASSERT_NE(nullptr, object_class);
    jmethodID ctor = env->GetMethodID(object_class, "<init>", "()V");
    jobject plain = env->NewObject(object_class, ctor);
    ASSERT_NE(nullptr, plain);
    qlnsat_domaininfo_t d{const_cast<char *>("qx"), const_cast<char *>("dom")};
    jobject good = getDomainInfoFromLibrary(env, &d);
    ASSERT_NE(nullptr, good);

    for (int i = 0; i < 3; i++) {
        testing::internal::CaptureStdout();
        qlnsat_domaininfo_t *r = getDomainInfoFromWrapper(env, plain);
        EXPECT_EQ("getDomainInfoFromWrapper: Failed to find method ids\n",
                  testing::internal::GetCapturedStdout())
            << "call " << i;
        EXPECT_EQ(nullptr, r);
        EXPECT_FALSE(env->ExceptionCheck());

        qlnsat_domaininfo_t *g = getDomainInfoFromWrapper(env, good);
        ASSERT_NE(nullptr, g) << "call " << i;
        EXPECT_STREQ("dom", g->domainname);
        EXPECT_STREQ("qx", g->domaintype);
        qlnsAtFree(g);
    }
    env->PopLocalFrame(nullptr);
}

}  // namespace
