// The test-only JNI library of the bridges' JUnit runs (class qlns.test.BridgeTest): it scripts
// the loader tests' stand-in library from Java (answers per function, out-values written through
// a call's out pointers, records described while the call runs, the count of live library
// blocks), captures the process's standard output, and runs the library-to-Java converters on
// records the test names.
#include <dlfcn.h>
#include <errno.h>
#include <jni.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../native/JavaConverter.h"
#include "../../native/jni_text.h"
#include "qlnsat_api.h"
#include "qlnsat_api_table.h"
#include "qlnsat_fake.h"

namespace {

// The table is indexed by function number, because each entry of the macro list names its own
// slot. A number the list skips leaves a null pointer there, so readers must test an entry before
// comparing it.
const char *const kNames[QLNSAT_API_COUNT] = {
#define NAME_OF(number, name, kind, major, minor) [number] = #name,
    QLNSAT_API_FUNCTIONS(NAME_OF)
#undef NAME_OF
};

int NumberOf(const std::string &name)
{
    for (int i = 0; i < QLNSAT_API_COUNT; i++)
        if (kNames[i] != nullptr && name == kNames[i])
            return i;
    return -1;
}

// One scripted write through a call's out pointer, replayed by Hook. The natives below build it by
// position, so the order of the fields matters. Which fields count depends on kind: kErrno reads
// value alone, while kTexts reads arg, count_arg, null_text, texts and present.
struct Out {
    enum Kind { kText, kTexts, kInt, kWord, kBytes, kErrno, kPluginAttribs } kind;
    int arg, count_arg;
    bool null_text;
    std::string text;
    std::vector<std::string> texts;
    // Runs parallel to texts and marks the elements that were not null in Java, so that a null
    // element and an empty string stay distinct in the array the library hands out.
    std::vector<bool> present;
    int value;
    intptr_t word;
};

struct Details {
    std::string subject;
    int root;
};

// Guards the four maps below and prompt_text, which the natives change on Java threads while Hook
// reads them on whichever thread makes the library call. It is not recursive, so nothing that may
// come back into these natives can run while it is held.
std::mutex mu;
std::map<int, int> answers;
std::map<int, std::vector<Out>> outs;
std::map<std::string, Details> details;  // by credential text
std::map<int, std::string> described;
std::string prompt_text = "Password: ";

void *fake_handle;

void *Fake()
{
    if (fake_handle != nullptr)
        return fake_handle;
    const char *dir = getenv("KQR_USE_LIBPATH");
    std::string path = std::string(dir != nullptr ? dir : ".") + "/libqlnsat_t.so";
    fake_handle = dlopen(path.c_str(), RTLD_NOW);
    if (fake_handle == nullptr)
        fprintf(stderr, "BridgeTest: cannot open %s: %s\n", path.c_str(), dlerror());
    return fake_handle;
}

template <typename F> F Sym(const char *name)
{
    void *h = Fake();
    return h != nullptr ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

void *Alloc(int size) { return Sym<void *(*)(int)>("qlnsAtAlloc")(size); }
void *Chain(void *root, int size) { return Sym<void *(*)(void *, int)>("qlnsAtChainAlloc")(root, size); }

// Copies the text with its closing zero byte, so "rb-old" takes 7 bytes. With a root the block is
// chained to it; with null it is a block of its own that the receiver can hand back by itself.
char *ChainText(void *root, const std::string &t)
{
    char *b = static_cast<char *>(root != nullptr ? Chain(root, (int)t.size() + 1)
                                                  : Alloc((int)t.size() + 1));
    memcpy(b, t.c_str(), t.size() + 1);
    return b;
}

// The quotes keep a null pointer apart from text: null shows as null without quotes, an empty
// string as two quotes, and the word null as text shows in quotes.
std::string Show(const char *t) { return t != nullptr ? std::string("\"") + t + "\"" : "null"; }

std::string Hex(const unsigned char *p, int n)
{
    std::string s;
    // Two digits and the closing zero of one snprintf. The bytes 0x0a 0xff come out as 0aff, the
    // leading zero kept by the %02x format.
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string User(const qlnsat_userinfo_t *u)
{
    if (u == nullptr)
        return "user=null";
    return "user{type=" + Show(u->domain.domaintype) + " domain=" + Show(u->domain.domainname) +
           " name=" + Show(u->name) + " password=" + Show(u->password) + "}";
}

// A null record gives "broker=null"; host h and port 7 give broker{host="h" port=7}. Tests compare
// this text, so a change in its spacing or field order changes what they see.
std::string Broker(const qlnsat_brokerinfo_t *b)
{
    if (b == nullptr)
        return "broker=null";
    return "broker{host=" + Show(b->host) + " port=" + std::to_string(b->port) + "}";
}

// Renders a call's input records as text while the caller's memory is still valid. The words in w
// are the call's arguments by position, so each case must cast the index its function really uses
// for that type. An empty result means there is nothing to record.
std::string Describe(int number, const uintptr_t *w)
{
    switch (number) {
    case QLNSAT_API_NUM_qlnsAtAuthenticate:
    case QLNSAT_API_NUM_qlnsAtWebAuthenticate:
    case QLNSAT_API_NUM_qlnsAtGetCredentials:
    case QLNSAT_API_NUM_qlnsAtDeleteCredentialsFromStore:
    case QLNSAT_API_NUM_qlnsAtValidatePrpl:
        return User((const qlnsat_userinfo_t *)w[1]) + " " +
               Broker((const qlnsat_brokerinfo_t *)w[2]);
    case QLNSAT_API_NUM_qlnsAtCredentialRenew:
        return "credential=" + Show((const char *)w[1]) + " " +
               Broker((const qlnsat_brokerinfo_t *)w[2]);
    case QLNSAT_API_NUM_qlnsAtValidateGroup: {
        auto *g = (const qlnsat_groupinfo_t *)w[1];
        if (g == nullptr)
            return "group=null";
        return "group{type=" + Show(g->domaintype) + " domain=" + Show(g->domainname) +
               " name=" + Show(g->groupname) + "}";
    }
    case QLNSAT_API_NUM_qlnsAtSetupTrust: {
        auto *t = (const qlnsat_trust_handling_t *)w[3];
        // The level is read through the pointer in w[2] without a null test, unlike the broker and
        // trust records, so a call described here must pass a real int.
        std::string s = Broker((const qlnsat_brokerinfo_t *)w[1]) +
                        " level=" + std::to_string(*(int *)w[2]);
        if (t == nullptr)
            return s + " trust=null";
        s += " trust{mode=" + std::to_string(t->mode) + " count=" + std::to_string(t->count);
        // A null digest array prints only the mode and the count. Otherwise count entries are
        // read, each exactly 20 bytes long and shown as 40 hex digits.
        for (int i = 0; t->digests != nullptr && i < t->count; i++)
            s += " " + Hex(t->digests[i], 20);
        return s + "}";
    }
    case QLNSAT_API_NUM_qlnsAtRemoveTrust:
    case QLNSAT_API_NUM_qlnsAtIsAtCredential:
        return "credential=" + Show((const char *)w[1]);
    case QLNSAT_API_NUM_qlnsAtSetAuthBrokerTag:
    case QLNSAT_API_NUM_qlnsAtSetRootBrokerTag:
        return "tag=" + Show((const char *)w[1]);
    case QLNSAT_API_NUM_qlnsAtSecConnWrite:
    case QLNSAT_API_NUM_qlnsAtSecConnWriteEx:
        return "length=" + std::to_string((int)w[2]);
    case QLNSAT_API_NUM_qlnsAtSetPluginAttribs: {
        auto *a = (const qlnsat_plugin_attribs_t *)w[1];
        if (a == nullptr)
            return "attribs=null";
        // The expiry cells are pointers, so a cell left out shows as null while one that holds
        // zero shows as 0.
        return "attribs{cred=" + (a->cred_expiry ? std::to_string(*a->cred_expiry) : "null") +
               " user=" + (a->user_cred_expiry ? std::to_string(*a->user_cred_expiry) : "null") +
               " rb=" + Show(a->rb_auth_source) + " ab=" + Show(a->ab_auth_source) + "}";
    }
    default:
        return "";
    }
}

// The stand-in's hook: describe, write the scripted out-values, answer.
// A call of one function during which another thread gives an array back through the
// bridge's qlnsAtFree native: the outcome says whether that thread freed it while the call was
// still using an element of it, or had to wait (it sleeps in the kernel on a lock) until the
// call was done.
std::atomic<int> free_during{-1};
// The array, thread ID and done flag are atomic because the thread making the library call, the
// freeing thread and the Java thread that arms the test all touch them without taking mu.
std::atomic<jlong> free_array{0};
std::atomic<pid_t> free_tid{0};
std::atomic<bool> free_done{false};
std::thread free_thread;
std::string free_outcome = "no call";

using FreeNative = void (*)(JNIEnv *, jobject, jlong);

// The bridge's qlnsAtFree native, found in the bridge library the virtual machine loaded.
FreeNative BridgeFree()
{
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const std::string lib = "/libAuthBridge.so";
            // The leading slash in the suffix makes the whole file name match, so a library called
            // xlibAuthBridge.so is passed over. Returning 0 keeps the walk going through the
            // loaded objects, and the last match is the one kept.
            if (name.size() >= lib.size() && name.compare(name.size() - lib.size(), lib.size(), lib) == 0)
                *static_cast<std::string *>(data) = name;
            return 0;
        },
        &path);
    // RTLD_NOLOAD yields a handle only when the library is already in the process. Loading another
    // copy would bring locks of its own, and the test would then say nothing about the bridge that
    // is making the call.
    void *h = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return h != nullptr ? reinterpret_cast<FreeNative>(
                              dlsym(h, "Java_qlns_wqn_sdk_at_lib_core_Authenticator_qlnsAtFree"))
                        : nullptr;
}

// The first field of this Linux file is the number of the system call the thread is blocked in.
// For a thread that is running, the file holds a word instead, the read fails, and the result is
// false.
bool SleepsOnALock(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_futex;
}

// Starts the freeing thread from inside the library call and polls once a millisecond until that
// thread has either finished or gone to sleep on a futex. The outcome starts as "neither" and
// stays so if 60 seconds pass without one of the two.
void FreeDuringThisCall()
{
    FreeNative fn = BridgeFree();
    if (fn == nullptr) {
        free_outcome = "no bridge";
        return;
    }
    free_done = false;
    free_tid = 0;
    // The thread is not joined here: if the bridge makes it wait for this call to end, a join
    // would never return. freeOutcome joins it, and must do so before another armed call, since
    // assigning to a std::thread that is still joinable ends the process.
    free_thread = std::thread([fn] {
        free_tid = (pid_t)syscall(SYS_gettid);
        // The native gets a null environment and a null object, as this thread is not attached to
        // the virtual machine. That works only while the native uses neither of them.
        fn(nullptr, nullptr, free_array.load());
        free_done = true;
    });
    free_outcome = "neither";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (free_done) {
            free_outcome = "freed during the call";
            break;
        }
        // The ID is zero until the new thread has stored its own, so the test for zero keeps the
        // look-up from running on a task that does not exist.
        if (free_tid != 0 && SleepsOnALock(free_tid)) {
            free_outcome = "waited";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Hook(int number, int nargs, const uintptr_t *w, uintptr_t *answer)
{
    int expected = number;
    // The exchange disarms the test in the same step that matches it, so one call alone runs it
    // even when several threads call the function together. It comes before mu is taken, so the
    // wait does not hold up other threads' hook calls or scripting natives.
    if (free_during.compare_exchange_strong(expected, -1))
        FreeDuringThisCall();
    (void)nargs;
    std::unique_lock<std::mutex> lock(mu);
    std::string d = Describe(number, w);
    if (number == QLNSAT_API_NUM_qlnsAtAuthenticateEx) {
        // Ask the caller's callback, as an interactive plug-in does.
        auto *info = (const qlnsat_authinfo1_t *)w[2];
        d = info != nullptr ? User(info->userinfo) + " " + Broker(info->brokerinfo) : "auth=null";
        if (info != nullptr && info->prompt_cb != nullptr) {
            char *reply = nullptr;
            int len = 0;
            std::string p = prompt_text;
            // The callback may run Java code that calls the scripting natives, which take mu, so
            // the lock is dropped around it. The prompt was copied first because prompt_text may
            // change meanwhile, and the map look-ups further down start only after the lock is
            // back.
            lock.unlock();
            int rc = info->prompt_cb(info->cb_data, p.c_str(), (int)p.size(), &reply, &len);
            lock.lock();
            // The reply is built from its pointer and length, so it need not end in a zero byte.
            // For example, a return of 0 with the reply abc appends callback=0 reply="abc".
            d += " callback=" + std::to_string(rc) + " reply=" +
                 (reply != nullptr ? "\"" + std::string(reply, (size_t)len) + "\"" : "null");
        }
    }
    // Only the latest description of a function is kept. An empty one leaves the earlier entry
    // alone instead of erasing it.
    if (!d.empty())
        described[number] = d;
    if (number == QLNSAT_API_NUM_qlnsAtExtractInfo) {
        const char *cred = (const char *)w[1];
        auto it = cred != nullptr ? details.find(cred) : details.end();
        // A credential registered through credentialDetails takes precedence: the record is built,
        // the answer is 0, and any out-values or answer scripted for this function are skipped. An
        // unknown or null credential falls through to them.
        if (it != details.end()) {
            auto *rec = static_cast<qlnsat_credential_detials_t *>(Alloc(sizeof(qlnsat_credential_detials_t)));
            // The record is cleared before it is filled, so members not set below read as null or
            // zero to the converters. The texts and the user record are chained to rec, which is
            // the one pointer the caller receives.
            memset(rec, 0, sizeof *rec);
            rec->userinfo = static_cast<qlnsat_userinfo_t *>(Chain(rec, sizeof(qlnsat_userinfo_t)));
            memset(rec->userinfo, 0, sizeof *rec->userinfo);
            rec->userinfo->domain.domaintype = ChainText(rec, "qx");
            rec->userinfo->domain.domainname = ChainText(rec, "root@bh");
            rec->userinfo->name = ChainText(rec, "root");
            rec->subject = ChainText(rec, it->second.subject);
            rec->is_root_broker = it->second.root;
            *(qlnsat_credential_detials_t **)w[2] = rec;
            *answer = 0;
            return 1;
        }
    }
    auto o = outs.find(number);
    auto a = answers.find(number);
    // With nothing scripted the hook returns 0 and leaves *answer unwritten. Either kind of script
    // is enough to take the call over, and out-values without a scripted answer go with an answer
    // of 0.
    if (o == outs.end() && a == answers.end())
        return 0;
    if (o != outs.end()) {
        // The writes run in the order they were scripted, so a later one to the same argument
        // wins. Texts and records are allocated afresh for each call, which lets the caller free
        // them while the script stays ready for the next call.
        for (const Out &out : o->second) {
            switch (out.kind) {
            case Out::kText:
                *(char **)w[out.arg] = out.null_text ? nullptr : ChainText(nullptr, out.text);
                break;
            case Out::kInt:
                *(int *)w[out.arg] = out.value;
                break;
            // Writes a full pointer-sized word, as handles need. kInt writes only an int, so using
            // the wrong kind would either overrun the caller's variable or leave half of it unset.
            case Out::kWord:
                *(uintptr_t *)w[out.arg] = (uintptr_t)out.word;
                break;
            case Out::kBytes:
                // Copies exactly the scripted number of bytes, with no closing zero and no length
                // check, so the caller's buffer must be at least that large.
                memcpy((void *)w[out.arg], out.text.data(), out.text.size());
                break;
            case Out::kErrno:
                break;  // set last, right before the answer
            case Out::kPluginAttribs: {
                // Plug-in attributes with a name and, when value is 1, the four expiry cells.
                auto *a = static_cast<qlnsat_plugin_attribs_t *>(Alloc(sizeof(qlnsat_plugin_attribs_t)));
                memset(a, 0, sizeof *a);
                a->plugin_name = ChainText(a, out.text);
                a->rb_auth_source = ChainText(a, "rb-old");
                a->ab_auth_source = ChainText(a, "ab-old");
                if (out.value == 1) {
                    // The cells get different values, 100, 200, 300 and 400 in this order, so a
                    // converter that mixes two of them up shows. When value is 0 all four stay
                    // null from the memset.
                    int **cells[4] = {&a->cred_expiry, &a->user_cred_expiry,
                                      &a->service_cred_expiry, &a->web_cred_expiry};
                    for (int i = 0; i < 4; i++) {
                        *cells[i] = static_cast<int *>(Chain(a, sizeof(int)));
                        **cells[i] = 100 * (i + 1);
                    }
                }
                *(qlnsat_plugin_attribs_t **)w[out.arg] = a;
                break;
            }
            case Out::kTexts: {
                int n = (int)out.texts.size();
                // At least one slot is allocated, so an empty Java array arrives as a real pointer
                // with a count of 0, distinct from the null pointer a null array gives.
                char **arr = static_cast<char **>(Alloc((int)sizeof(char *) * (n > 0 ? n : 1)));
                for (int i = 0; i < n; i++)
                    arr[i] = out.present[i] ? ChainText(arr, out.texts[i]) : nullptr;
                *(char ***)w[out.arg] = out.null_text ? nullptr : arr;
                // A null array has no elements, so the block is unused; it is given back at once
                // to keep it out of the live-block count.
                if (out.null_text)
                    Sym<int (*)(void *)>("qlnsAtFree")(arr);
                *(int *)w[out.count_arg] = n;
                break;
            }
            }
        }
    }
    *answer = a != answers.end() ? (uintptr_t)(intptr_t)a->second : 0;
    // errno goes last because the allocations and library calls above may change it themselves. If
    // several values are scripted, the last one stays.
    if (o != outs.end())
        for (const Out &out : o->second)
            if (out.kind == Out::kErrno)
                errno = out.value;
    return 1;
}

std::string Str(JNIEnv *env, jstring s)
{
    std::string out;
    authbridge::JavaToUtf8(env, s, out);
    return out;
}

int capture_fd = -1, saved_stdout = -1;
std::string capture_path;

}  // namespace

// The virtual machine finds each native by this symbol name, so it must match the method's name in
// Java. Each takes a jclass as its second parameter, as static methods do.
#define BT(ret, name) extern "C" JNIEXPORT ret JNICALL Java_qlns_test_BridgeTest_##name

BT(jboolean, install)(JNIEnv *, jclass)
{
    auto set = Sym<qlnsat_fake_set_hook_fn>("qlnsat_fake_set_hook");
    if (set == nullptr)
        return JNI_FALSE;
    set(Hook);
    return JNI_TRUE;
}

BT(void, reset)(JNIEnv *, jclass)
{
    std::lock_guard<std::mutex> lock(mu);
    answers.clear();
    outs.clear();
    details.clear();
    described.clear();
    prompt_text = "Password: ";
}

BT(void, answer)(JNIEnv *env, jclass, jstring fn, jint code)
{
    std::lock_guard<std::mutex> lock(mu);
    // A second answer for the same function replaces the first, whereas the out-value natives
    // below append to that function's list.
    answers[NumberOf(Str(env, fn))] = code;
}

BT(void, textOut)(JNIEnv *env, jclass, jstring fn, jint arg, jstring text)
{
    std::lock_guard<std::mutex> lock(mu);
    Out o{Out::kText, arg, 0, text == nullptr, Str(env, text), {}, {}, 0, 0};
    outs[NumberOf(Str(env, fn))].push_back(o);
}

BT(void, intOut)(JNIEnv *env, jclass, jstring fn, jint arg, jint value)
{
    std::lock_guard<std::mutex> lock(mu);
    Out o{Out::kInt, arg, 0, false, "", {}, {}, value, 0};
    outs[NumberOf(Str(env, fn))].push_back(o);
}

BT(void, textsOut)(JNIEnv *env, jclass, jstring fn, jint arg, jint count_arg, jobjectArray texts)
{
    std::lock_guard<std::mutex> lock(mu);
    Out o{Out::kTexts, arg, count_arg, texts == nullptr, "", {}, {}, 0, 0};
    jsize n = texts != nullptr ? env->GetArrayLength(texts) : 0;
    for (jsize i = 0; i < n; i++) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
        o.texts.push_back(Str(env, s));
        o.present.push_back(s != nullptr);
        // The reference is dropped on each pass so that a long array does not pile up local
        // references until the native returns.
        env->DeleteLocalRef(s);
    }
    outs[NumberOf(Str(env, fn))].push_back(o);
}

BT(void, wordOut)(JNIEnv *env, jclass, jstring fn, jint arg, jlong value)
{
    std::lock_guard<std::mutex> lock(mu);
    Out o{Out::kWord, arg, 0, false, "", {}, {}, 0, (intptr_t)value};
    outs[NumberOf(Str(env, fn))].push_back(o);
}

BT(void, bytesOut)(JNIEnv *env, jclass, jstring fn, jint arg, jbyteArray data)
{
    std::lock_guard<std::mutex> lock(mu);
    jsize n = env->GetArrayLength(data);
    // The string serves as a byte buffer: zero bytes inside it survive because Hook copies by size
    // and not up to a terminator.
    std::string bytes((size_t)n, '\0');
    env->GetByteArrayRegion(data, 0, n, reinterpret_cast<jbyte *>(bytes.data()));
    Out o{Out::kBytes, arg, 0, false, bytes, {}, {}, 0, 0};
    outs[NumberOf(Str(env, fn))].push_back(o);
}

BT(void, errnoOut)(JNIEnv *env, jclass, jstring fn, jint value)
{
    std::lock_guard<std::mutex> lock(mu);
    Out o{Out::kErrno, 0, 0, false, "", {}, {}, value, 0};
    outs[NumberOf(Str(env, fn))].push_back(o);
}

BT(void, pluginAttribsOut)(JNIEnv *env, jclass, jstring fn, jint arg, jstring name, jboolean cells)
{
    std::lock_guard<std::mutex> lock(mu);
    Out o{Out::kPluginAttribs, arg, 0, false, Str(env, name), {}, {}, cells ? 1 : 0, 0};
    outs[NumberOf(Str(env, fn))].push_back(o);
}

// Calls a native of the bridge directly, past the Java compiler's type check, with an object
// of another class where the native wants a broker.
BT(jobject, domainInfosWithForeignBroker)(JNIEnv *env, jclass, jobject authenticator, jlong handle,
                                          jobject broker)
{
    // Finds the bridge only if it is already loaded; otherwise the result is null. The dlclose
    // below gives back just the reference taken here, and the virtual machine's own keeps the
    // library in place.
    void *lib = dlopen("libAuthBridge.so", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr)
        return nullptr;
    using Fn = jobject (*)(JNIEnv *, jobject, jlong, jobject);
    auto fn = reinterpret_cast<Fn>(
        dlsym(lib, "Java_qlns_wqn_sdk_at_lib_core_Authenticator_atGetDomainInfos"));
    jobject r = fn != nullptr ? fn(env, authenticator, handle, broker) : nullptr;
    dlclose(lib);
    return r;
}

// The library's own look-up of a principal, on the element of a repository array Java holds.
BT(jint, libraryFindsPrincipal)(JNIEnv *env, jclass, jlong array, jint index, jstring domain,
                                jstring name)
{
    auto find = Sym<int (*)(void *, const char *, const char *, void **)>("qlnsAtFindPDPrincipal");
    auto release = Sym<int (*)(void *)>("qlnsAtFree");
    if (find == nullptr || release == nullptr || array == 0)
        return -2;
    // The Java long is the address of an array of pointers, and index is used unchecked, so the
    // caller must keep it within the array. The -2 above means that no look-up was made.
    void *pdr = reinterpret_cast<void **>((intptr_t)array)[index];
    void *prpl = nullptr;
    int rc = find(pdr, Str(env, domain).c_str(), Str(env, name).c_str(), &prpl);
    // The principal is released whatever rc says, so the look-up itself leaves nothing behind in
    // the live-block count.
    if (prpl != nullptr)
        release(prpl);
    return rc;
}

// A string value as the library's configuration functions read it from a file, or null.
BT(jstring, libraryReadsString)(JNIEnv *env, jclass, jstring file, jstring section, jstring name)
{
    auto open = Sym<int (*)(const char *, int, void **)>("_WQNRegOpen");
    auto close = Sym<int (*)(void *)>("_WQNRegClose");
    auto key = Sym<int (*)(void *, void *, const char *, int, void **)>("_WQNRegOpenKey");
    auto get = Sym<int (*)(void *, void *, const char *, char **)>("_WQNRegGetStringValue");
    auto release = Sym<int (*)(void *)>("qlnsAtFree");
    if (open == nullptr || close == nullptr || key == nullptr || get == nullptr)
        return nullptr;
    void *reg = nullptr, *k = nullptr;
    char *value = nullptr;
    jstring result = nullptr;
    if (open(Str(env, file).c_str(), 2, &reg) == 0) {
        // The steps depend on each other and stop at the first failure, leaving the result null.
        // The close below still runs, because the file was opened by then.
        if (key(reg, (void *)(intptr_t)-1, Str(env, section).c_str(), 0, &k) == 0 &&
            get(reg, k, Str(env, name).c_str(), &value) == 0 && value != nullptr) {
            // NewStringUTF copies the text, so the library's block can be released straight away.
            result = env->NewStringUTF(value);
            release(value);
        }
        close(reg);
    }
    return result;
}

BT(void, credentialDetails)(JNIEnv *env, jclass, jstring cred, jstring subject, jint root)
{
    std::lock_guard<std::mutex> lock(mu);
    details[Str(env, cred)] = Details{Str(env, subject), root};
}

BT(void, prompt)(JNIEnv *env, jclass, jstring text)
{
    std::lock_guard<std::mutex> lock(mu);
    prompt_text = Str(env, text);
}

BT(jbyteArray, described)(JNIEnv *env, jclass, jstring fn)
{
    std::string d;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = described.find(NumberOf(Str(env, fn)));
        if (it == described.end())
            return nullptr;
        // The text is copied under the lock and turned into a Java array after it is released. It
        // goes back as bytes because records may hold text that is not the modified UTF-8
        // NewStringUTF requires. A function with no description gives null.
        d = it->second;
    }
    jbyteArray a = env->NewByteArray((jsize)d.size());
    if (a != nullptr)
        env->SetByteArrayRegion(a, 0, (jsize)d.size(), reinterpret_cast<const jbyte *>(d.data()));
    return a;
}

BT(jint, calls)(JNIEnv *env, jclass, jstring fn)
{
    auto count = Sym<qlnsat_fake_count_fn>("qlnsat_fake_count");
    return count != nullptr ? count(NumberOf(Str(env, fn))) : -1;
}

BT(jint, liveBlocks)(JNIEnv *, jclass)
{
    auto live = Sym<qlnsat_fake_live_blocks_fn>("qlnsat_fake_live_blocks");
    return live != nullptr ? live() : -2;
}

BT(jbyteArray, initSeenBytes)(JNIEnv *env, jclass)
{
    auto seen = Sym<qlnsat_fake_init_seen_fn>("qlnsat_fake_init_seen");
    if (seen == nullptr)
        return nullptr;
    qlnsat_fake_init_seen_t s;
    seen(&s);
    char buf[2048];
    // The version shows as flag:major.minor, so 1:2.0 means a version was passed and 0:0.0 can
    // mean none was. Text beyond 2047 characters is cut, still with its closing zero, so the
    // strlen below holds.
    snprintf(buf, sizeof buf, "calls=%d number=%d version=%d:%u.%u profile=%d home=%s data=%s "
             "catalog=%s libpath=%s context=%lld", s.calls, s.last_number, s.has_version, s.major, s.minor,
             s.has_profile, s.home, s.data, s.catalog, s.libpath,
             (long long)(intptr_t)s.context);
    jsize n = (jsize)strlen(buf);
    jbyteArray a = env->NewByteArray(n);
    if (a != nullptr)
        env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(buf));
    return a;
}

BT(void, startCapture)(JNIEnv *, jclass)
{
    // Text already buffered belongs to the real output and must leave before descriptor 1 is
    // switched. Switching the descriptor, not the stream, also catches what other libraries in the
    // process write to it.
    fflush(stdout);
    char tmpl[] = "/tmp/bridge_capture_XXXXXX";
    capture_fd = mkstemp(tmpl);
    // mkstemp fills in the template's last six characters, so the path is kept only after that
    // call; stopCapture needs it to read and remove the file.
    capture_path = tmpl;
    saved_stdout = dup(1);
    dup2(capture_fd, 1);
}

BT(jbyteArray, stopCapture)(JNIEnv *env, jclass)
{
    // Flushed before the descriptor is restored; otherwise the captured text still in the buffer
    // would go to the real output and be missing from the result. This relies on an earlier
    // startCapture having set the saved descriptor.
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    std::string text;
    // Opened again by name to read from the start, since the offset of capture_fd stands after the
    // text just written.
    FILE *f = fopen(capture_path.c_str(), "r");
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    close(capture_fd);
    unlink(capture_path.c_str());
    jbyteArray a = env->NewByteArray((jsize)text.size());
    if (a != nullptr)
        env->SetByteArrayRegion(a, 0, (jsize)text.size(), reinterpret_cast<const jbyte *>(text.data()));
    return a;
}

// Library-to-Java converters on records made here.
BT(jobject, storeDetails)(JNIEnv *env, jclass, jint type, jstring dir)
{
    std::string d = Str(env, dir);
    // The record borrows d's buffer, so d must outlive the converter's call. The null test is on
    // the Java string, because d is a valid string even when dir is null.
    qlnsat_store_details_t s{type, dir != nullptr ? d.data() : nullptr, nullptr, 1};
    return authbridge::getStoreDetailsFromLibrary(env, &s);
}

BT(jobject, principalAttributes)(JNIEnv *env, jclass, jstring name, jint type, jint expiry)
{
    std::string n = Str(env, name);
    // The record holds the expiry by pointer, so it needs a local that lives until the conversion
    // is done; pluginsAttributes does the same with its four values.
    int e = expiry;
    pd_prpl_attribs_t a{n.data(), &e, type, 1, 0, 0, 0};
    return authbridge::getPDPrinicipalAttribsFromLibrary(env, &a);
}

BT(jobject, pluginsAttributes)(JNIEnv *env, jclass, jint cred, jint user, jint service, jint web)
{
    int c = cred, u = user, s = service, w = web;
    qlnsat_plugins_attribs_t a{nullptr, &c, &u, &s, &w, nullptr, nullptr, nullptr};
    return authbridge::getPluginsAttribsFromLibrary(env, &a);
}

BT(jobject, groupDetails)(JNIEnv *env, jclass, jstring name, jstring comment, jint id)
{
    std::string n = Str(env, name), c = Str(env, comment);
    // The empty braces zero the members not set below, so the converter never reads stray stack
    // values.
    qlnsat_group_details_t g{};
    g.name = n.data();
    g.comment = c.data();
    g.id_type = 1;
    g.id.number = id;
    return authbridge::getGroupDetailsFromLibrary(env, &g);
}

BT(jobject, pluginInfos)(JNIEnv *env, jclass, jlong handle, jint count)
{
    return authbridge::getPluginInfoFromLibrary(env, authbridge::HandleFromJava(handle), count);
}

BT(jobject, pdrs)(JNIEnv *env, jclass, jlong handle, jint count)
{
    return authbridge::getPDRsHandleFromLibrary(env, authbridge::HandleFromJava(handle), count);
}

BT(void, freeDuring)(JNIEnv *env, jclass, jstring fn, jlong array)
{
    // The array and outcome are set before the function number, because storing the number is what
    // arms the hook. A call on another thread could otherwise start with the previous array.
    free_array = array;
    free_outcome = "no call";
    free_during = NumberOf(Str(env, fn));
}

BT(jstring, freeOutcome)(JNIEnv *env, jclass)
{
    // Joining waits until the free has completed, which in the "waited" case happens once the
    // library call has let go. Call this after that call has returned; a repeat skips the join and
    // gives the same text.
    if (free_thread.joinable())
        free_thread.join();
    return env->NewStringUTF(free_outcome.c_str());
}

// Calls into the virtual machine with an exception pending, which the JNI checks report; the
// exception then reaches the caller.
BT(void, misbehave)(JNIEnv *env, jclass)
{
    jclass cls = env->FindClass("java/lang/IllegalStateException");
    if (cls == nullptr)
        return;
    env->ThrowNew(cls, "thrown on purpose");
    // FindClass is not among the JNI functions permitted while an exception is pending, but
    // DeleteLocalRef is, so the look-up is the call the checks object to.
    env->DeleteLocalRef(env->FindClass("java/lang/String"));
}
