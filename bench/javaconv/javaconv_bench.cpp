// Conversions per second through the Java bridge's converters, in a virtual machine started
// here with the bridge's classes: a user (with its domain) and a broker's attributes from their
// Java objects to library records and back, and an array of sixteen domains to Java. Each
// conversion runs in a local frame of its own, as a native call would.
#include <jni.h>

#include <cstdio>
#include <string>

#include "CConverter.h"
#include "JavaConverter.h"
#include "support/rate_summary.h"

namespace {

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;

char kDomainType[] = "localhost";
char kDomainName[] = "bench.example.org";
char kUser[] = "benchuser";
char kPassword[] = "not-a-secret";
char kVersion[] = "6.1.0.0";
char kCluster[] = "bench-cluster";

qlnsat_userinfo_t UserRecord()
{
    qlnsat_userinfo_t u{};
    u.domain.domaintype = kDomainType;
    u.domain.domainname = kDomainName;
    u.name = kUser;
    u.password = kPassword;
    return u;
}

broker_attribs_t BrokerRecord()
{
    broker_attribs_t a{};
    a.version = kVersion;
    a.mode = 3;
    a.current_port = 2821;
    a.updated_port = 2822;
    a.debug_level = 4;
    a.cluster_name = kCluster;
    return a;
}

// Java to record: the object is made once from rec by to_java, then read by from_java.
template <typename Rec, typename ToJava, typename FromJava>
void FromJavaLoop(benchmark::State &state, Rec rec, ToJava to_java, FromJava from_java)
{
    jobject local = to_java(g_env, &rec);
    if (local == nullptr) {
        g_env->ExceptionClear();
        state.SkipWithError("the Java object could not be made");
        return;
    }
    jobject obj = g_env->NewGlobalRef(local);
    g_env->DeleteLocalRef(local);
    for (auto _ : state) {
        g_env->PushLocalFrame(16);
        Rec *r = from_java(g_env, obj);
        g_env->PopLocalFrame(nullptr);
        if (r == nullptr) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(r);
        qlnsAtFree(r);
    }
    g_env->DeleteGlobalRef(obj);
    state.SetItemsProcessed(state.iterations());
}

// Record to Java: a new object of rec in each round.
template <typename Rec, typename ToJava>
void ToJavaLoop(benchmark::State &state, Rec rec, ToJava to_java)
{
    for (auto _ : state) {
        g_env->PushLocalFrame(16);
        jobject o = to_java(g_env, &rec);
        g_env->PopLocalFrame(nullptr);
        if (o == nullptr) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UserInfoFromJava(benchmark::State &state)
{
    FromJavaLoop(state, UserRecord(), authbridge::getUserInfoFromLibrary,
                 authbridge::getUserInfoFromWrapper);
}
BENCHMARK(BM_UserInfoFromJava);

void BM_BrokerAttributesFromJava(benchmark::State &state)
{
    FromJavaLoop(state, BrokerRecord(), authbridge::getAuthBrokerAttributesFromLibrary,
                 authbridge::getAuthBrokerAttributesFromWrapper);
}
BENCHMARK(BM_BrokerAttributesFromJava);

void BM_UserInfoToJava(benchmark::State &state)
{
    ToJavaLoop(state, UserRecord(), authbridge::getUserInfoFromLibrary);
}
BENCHMARK(BM_UserInfoToJava);

void BM_BrokerAttributesToJava(benchmark::State &state)
{
    ToJavaLoop(state, BrokerRecord(), authbridge::getAuthBrokerAttributesFromLibrary);
}
BENCHMARK(BM_BrokerAttributesToJava);

// Sixteen domains to an AtDomainInfo[]; one item is one array.
void BM_DomainArrayToJava(benchmark::State &state)
{
    qlnsat_domaininfo_t doms[16];
    for (auto &d : doms) {
        d.domaintype = kDomainType;
        d.domainname = kDomainName;
    }
    for (auto _ : state) {
        g_env->PushLocalFrame(64);
        jobjectArray a = authbridge::getDomainObjectsFromLibrary(g_env, doms, 16);
        g_env->PopLocalFrame(nullptr);
        if (a == nullptr) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainArrayToJava);

}  // namespace

int main(int argc, char **argv)
{
    std::string cp = std::string("-Djava.class.path=") + AUTHBRIDGE_JAR;
    JavaVMOption opts[2];
    opts[0].optionString = cp.data();
    opts[1].optionString = const_cast<char *>("-Xrs");  // signals stay the benchmark's
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = 2;
    args.options = opts;
    args.ignoreUnrecognized = JNI_FALSE;
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void **>(&g_env), &args) != JNI_OK) {
        std::fprintf(stderr, "bench_javaconv: the Java virtual machine did not start\n");
        return 1;
    }
    int rc = bench_support::run_with_summary(
        argc, argv,
        {{"user info, Java to record (conversions)", "BM_UserInfoFromJava", "", 0, nullptr},
         {"broker attributes, Java to record", "BM_BrokerAttributesFromJava", "", 0, nullptr},
         {"user info, record to Java", "BM_UserInfoToJava", "", 0, nullptr},
         {"broker attributes, record to Java", "BM_BrokerAttributesToJava", "", 0, nullptr},
         {"16 domains, records to Java array", "BM_DomainArrayToJava", "", 0, nullptr}});
    g_vm->DestroyJavaVM();
    return rc;
}
