// The natives of qlns.wqn.sdk.util.WQNRegHandler: the library's registry-style configuration
// store for Java. Each native makes one _WQNReg call; a failure is thrown as
// WQNRegistryException whose message is the call's name followed by its argument.
#include <jni.h>

#include <string>

#include "jni_text.h"
#include "natives.h"

using namespace authbridge;

namespace {

constexpr char kGlobalConfig[] = "/etc/qx/wqn/QLNSat.conf";
constexpr char kSecondConfig[] = "/etc/qx/wqn/QLNSaz.conf";

// Joins call and argument without a separator, so a failed open of key "a/b" reads
// "_WQNRegOpenKeya/b"; a null argument leaves the call's name alone. When a step here fails in the
// virtual machine, its own exception stays pending in place of this one.
void ThrowRegistry(JNIEnv *env, const char *call, const char *argument)
{
    std::string message = std::string(call) + (argument != nullptr ? argument : "");
    Local<jclass> cls(env, env->FindClass("qlns/wqn/sdk/util/WQNRegistryException"));
    if (!cls)
        return;  // the virtual machine's lookup error is pending
    jmethodID ctor = env->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;)V");
    if (ctor == nullptr)
        return;
    Local<jstring> text(env, Utf8ToJava(env, message.c_str()));
    // Text that is not valid UTF-8 gives null with nothing pending, and the exception is then
    // built with a null message.
    if (Pending(env))
        return;
    Local<jobject> ex(env, env->NewObject(cls.get(), ctor, text.get()));
    if (ex && !Pending(env))
        env->Throw(static_cast<jthrowable>(ex.get()));
}

// A string argument of a registry call. A text that cannot be carried whole is thrown as the
// call's failure with the library's invalid-argument text; the native returns at once.
struct RegText : JText {
    // Passes false so that JText does not throw its own exception first. A constructor cannot end
    // the native, so each caller has to test refused before going on. A null or unreadable string
    // is not refused: get() is then null, and the natives that take a path or name pass that null
    // to the library.
    RegText(JNIEnv *env, jstring s, const char *call) : JText(env, s, false)
    {
        if (refused)
            ThrowRegistry(env, call, GetErrorMessage(24578));
    }
};

// Handles are translated at each call, so one marked closed reaches the library as null.
qlnsat_reg_t Reg(jlong h) { return HandleFromJava(h); }
qlnsat_reg_key_t Key(jlong h) { return HandleFromJava(h); }

}  // namespace

#define REG(ret, name) extern "C" JNIEXPORT ret JNICALL Java_qlns_wqn_sdk_util_WQNRegHandler_##name

// Takes no path argument: the configuration to open is read from the class's static String field
// Registry at the time of the call. Each return of 0 leaves an exception pending.
REG(jlong, openRegistry_1Native)(JNIEnv *env, jclass cls)
{
    jfieldID f = env->GetStaticFieldID(cls, "Registry", "Ljava/lang/String;");
    if (f == nullptr)
        return 0;
    Local<jstring> name(env, static_cast<jstring>(env->GetStaticObjectField(cls, f)));
    if (Pending(env))
        return 0;
    RegText n(env, name.get(), "_WQNRegOpen");
    if (n.refused)
        return 0;
    // Reached for a null or unreadable Registry field; the library is not called.
    if (!n.has()) {
        ThrowRegistry(env, "_WQNRegOpen", kGlobalConfig);
        return 0;
    }
    // The two names are matched exactly, including case; other text, "default" for instance, is
    // used as a path itself. path may point into n, so n has to outlive the open call.
    const char *path = n.text == "DEFAULT"  ? kGlobalConfig
                       : n.text == "QLNSAZ" ? kSecondConfig
                                            : n.get();
    qlnsat_reg_t reg = nullptr;
    if (_WQNRegOpen(path, 0, &reg) != 0) {
        // The message names the default configuration whichever one was asked for.
        ThrowRegistry(env, "_WQNRegOpen", kGlobalConfig);
        return 0;
    }
    return HandleToJava(reg);
}

REG(void, closeRegistry_1Native)(JNIEnv *env, jobject, jlong registry)
{
    // There is no text argument to report, so the message is the bare call name.
    if (_WQNRegClose(Reg(registry)) != 0)
        ThrowRegistry(env, "_WQNRegClose", nullptr);
}

REG(jlong, getKeyHandle_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring path)
{
    RegText p(env, path, "_WQNRegOpenKey");
    if (p.refused)
        return 0;
    qlnsat_reg_key_t out = nullptr;
    // The key argument is passed on beside the path, and the handle that comes back is a separate
    // one. On failure the 0 returned means nothing to Java, since the exception is pending.
    if (_WQNRegOpenKey(Reg(registry), Key(key), p.get(), 0, &out) != 0) {
        ThrowRegistry(env, "_WQNRegOpenKey", p.get());
        return 0;
    }
    return HandleToJava(out);
}

REG(jlong, createKey_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring path)
{
    RegText p(env, path, "_WQNRegCreateKey");
    if (p.refused)
        return 0;
    qlnsat_reg_key_t out = nullptr;
    if (_WQNRegCreateKey(Reg(registry), Key(key), p.get(), &out) != 0) {
        ThrowRegistry(env, "_WQNRegCreateKey", p.get());
        return 0;
    }
    return HandleToJava(out);
}

REG(void, deleteKey_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring path,
                             jboolean recursive)
{
    RegText p(env, path, "_WQNRegDeleteKey");
    if (p.refused)
        return;
    // The Java boolean becomes exactly 1 or 0 for the library's int flag.
    if (_WQNRegDeleteKey(Reg(registry), Key(key), p.get(), recursive ? 1 : 0) != 0)
        ThrowRegistry(env, "_WQNRegDeleteKey", p.get());
}

REG(void, closeKey_1Native)(JNIEnv *env, jobject, jlong registry, jlong key)
{
    if (_WQNRegCloseKey(Reg(registry), Key(key)) != 0)
        ThrowRegistry(env, "_WQNRegCloseKey", nullptr);
}

REG(jstring, getStringValue_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring name)
{
    RegText n(env, name, "_WQNRegGetStringValue");
    if (n.refused)
        return nullptr;
    char *value = nullptr;
    int rc = _WQNRegGetStringValue(Reg(registry), Key(key), n.get(), &value);
    // Takes ownership before rc is looked at, so a value is freed on the failure path too. On
    // success the Java string is made before owned goes out of scope.
    LibPtr<char> owned(value);
    if (rc != 0) {
        ThrowRegistry(env, "_WQNRegGetStringValue", n.get());
        return nullptr;
    }
    // Null without an exception is possible here: the call succeeded but gave no value, or the
    // value is not valid UTF-8.
    return Utf8ToJava(env, value);
}

REG(jint, getIntValue_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring name)
{
    RegText n(env, name, "_WQNRegGetIntegerValue");
    if (n.refused)
        return 0;
    int32_t value = 0;
    if (_WQNRegGetIntegerValue(Reg(registry), Key(key), n.get(), &value) != 0) {
        ThrowRegistry(env, "_WQNRegGetIntegerValue", n.get());
        // 0 is also a legitimate stored value, so the pending exception is what tells a failure
        // apart.
        return 0;
    }
    return value;
}

REG(void, setStringValue_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring name,
                                  jstring value)
{
    RegText n(env, name, "_WQNRegSetStringValue");
    if (n.refused)
        return;
    // Read after the name has been accepted: with the name's exception pending, ReadJavaText would
    // read nothing. A refused value throws with the invalid-argument text, while a failed call
    // below reports the name and not the value.
    RegText v(env, value, "_WQNRegSetStringValue");
    if (v.refused)
        return;
    if (_WQNRegSetStringValue(Reg(registry), Key(key), n.get(), v.get()) != 0)
        ThrowRegistry(env, "_WQNRegSetStringValue", n.get());
}

REG(void, setIntValue_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring name,
                               jint value)
{
    RegText n(env, name, "_WQNRegSetIntegerValue");
    if (n.refused)
        return;
    // The integer needs no conversion or check of its own; the name is the one argument that can
    // be refused before the call.
    if (_WQNRegSetIntegerValue(Reg(registry), Key(key), n.get(), value) != 0)
        ThrowRegistry(env, "_WQNRegSetIntegerValue", n.get());
}

REG(void, deleteValue_1Native)(JNIEnv *env, jobject, jlong registry, jlong key, jstring name)
{
    RegText n(env, name, "_WQNRegDeleteValue");
    if (n.refused)
        return;
    // n.get() is used for the call and again for the message, so the exception names the value
    // exactly as the library received it.
    if (_WQNRegDeleteValue(Reg(registry), Key(key), n.get()) != 0)
        ThrowRegistry(env, "_WQNRegDeleteValue", n.get());
}
