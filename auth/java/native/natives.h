// What the native modules of the authentication bridge share: ownership of library blocks,
// Java strings read for one call, the text and code result shapes, and the counts of the
// library arrays the bridge has handed to Java (so that an (array, index) pair is checked
// before the library sees it).
#pragma once

#include <jni.h>

#include <memory>
#include <mutex>
#include <string>

#include "AuthBridge.h"
#include "jni_text.h"
#include "qlnsat_api.h"

namespace authbridge {

// A block of library memory freed with qlnsAtFree when it goes out of scope.
struct LibFree {
    void operator()(void *p) const
    {
        if (p != nullptr)
            qlnsAtFree(p);
    }
};
template <typename T> using LibPtr = std::unique_ptr<T, LibFree>;

// A Java string as a UTF-8 text for the length of one call; has() false for null or
// unreadable. A text that cannot be carried whole is refused: refused is set and, unless the
// caller throws its own exception (throw_refusal false), QLNSAtException 24578 is thrown, so
// the native returns before the library sees anything.
struct JText {
    JText(JNIEnv *env, jstring s, bool throw_refusal = true)
    {
        const JavaText r = ReadJavaText(env, s, text);
        ok = r == JavaText::kText;
        refused = r == JavaText::kRefused;
        if (refused && throw_refusal)
            ThrowAtException(env, 24578);
    }
    const char *get() const { return ok ? text.c_str() : nullptr; }
    bool has() const { return ok; }
    std::string text;
    bool ok;
    bool refused;
};

// The broker record of a broker object, or null for a null object (a failed conversion is
// null too; an exception of a getter is left pending).
qlnsat_brokerinfo_t *OptionalBroker(JNIEnv *env, jobject broker);

// Text result: a failure is thrown (null); a null text is null; else the text. The text is
// freed in every case.
jstring TextResult(JNIEnv *env, int rc, char *text);
// Code result: the code, thrown when not 0.
jint CodeResult(JNIEnv *env, int rc);

// The library arrays handed to Java (repositories, domains, principals, plug-ins), each with
// the count that came with it, kept until Java gives the array back. Thread-safe.
void RememberArray(void *array, int count);
void ForgetArray(void *array);
// The element at index of an array the bridge handed out, with the registry's lock held while
// the object lives, so that no thread frees the array (qlnsAtFree, atFreePluginInfos) while
// the element is in use; get() null when the array is unknown or the index outside 0 to
// count - 1. The lock is recursive: the native may hand out new arrays meanwhile.
class HeldElement {
  public:
    HeldElement(std::unique_lock<std::recursive_mutex> lock, void *element)
        : lock_(std::move(lock)), element_(element) {}
    void *get() const { return element_; }

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    void *element_;
};
HeldElement ArrayElement(jlong array, jint index);
// The registry's lock, for the natives that forget an array and free it in one step.
std::unique_lock<std::recursive_mutex> LockArrays();
// The count of an array the bridge handed out and has not seen given back; -1 otherwise.
int ArrayCount(void *array);
inline bool KnownArray(void *array) { return ArrayCount(array) >= 0; }

}  // namespace authbridge

#define AUTH_NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_qlns_wqn_sdk_at_lib_core_Authenticator_##name
