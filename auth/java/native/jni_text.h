// Texts between Java and the library: Java strings are read as UTF-16 and become standard
// UTF-8 (the library's texts), and UTF-8 texts become Java strings through UTF-16, so that
// characters beyond U+FFFF cross whole (the virtual machine's modified UTF-8 would split
// them). Every helper checks for a pending exception after each call into the virtual machine.
#pragma once

#include <jni.h>

#include <string>

namespace authbridge {

// 1 when an exception is pending (and left pending).
bool Pending(JNIEnv *env);
// Clears a pending lookup error (a missing class or method is reported by the caller's own
// line, not by the virtual machine's error).
void ClearLookupError(JNIEnv *env);

// What reading a Java string gave: no string, its text, characters the virtual machine would
// not hand out, or a text that cannot be carried whole to the library: one that holds U+0000
// (a C text would end there) or a surrogate without its partner (no UTF-8 form). With an
// exception pending nothing is read (kUnreadable).
enum class JavaText { kNull, kText, kUnreadable, kRefused };
JavaText ReadJavaText(JNIEnv *env, jstring s, std::string &out);
// The UTF-8 form of a Java string. False for null, for unreadable characters and for a text
// that cannot be carried whole.
bool JavaToUtf8(JNIEnv *env, jstring s, std::string &out);
// A new Java string of a UTF-8 text; null for a null text, for ill-formed UTF-8 or on a
// failure of the virtual machine (an exception is then pending).
jstring Utf8ToJava(JNIEnv *env, const char *text);
// The same for a text of len bytes.
jstring Utf8ToJavaN(JNIEnv *env, const char *text, size_t len);

// The class of an object, or null (with no exception pending).
jclass ClassOf(JNIEnv *env, jobject obj);
// A method of a class, or null (with no exception pending).
jmethodID MethodOf(JNIEnv *env, jclass cls, const char *name, const char *sig);
// A field of a class, or null (with no exception pending).
jfieldID FieldOf(JNIEnv *env, jclass cls, const char *name, const char *sig);
// A class by name, or null (with no exception pending).
jclass FindClassQuiet(JNIEnv *env, const char *name);

// Diagnostics on standard output: one line, or a text without its line end.
void Diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void DiagNoNewline(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A local reference deleted when it goes out of scope.
template <typename T> class Local {
  public:
    Local(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
    ~Local()
    {
        if (ref_ != nullptr)
            env_->DeleteLocalRef(ref_);
    }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    T get() const { return ref_; }
    T release()
    {
        T r = ref_;
        ref_ = nullptr;
        return r;
    }
    explicit operator bool() const { return ref_ != nullptr; }

  private:
    JNIEnv *env_;
    T ref_;
};

// Handles travel through Java as the whole pointer in a long. A handle the bridge has closed
// (TakeHandleForClose, MarkHandleClosed) comes back from Java as null, which the library
// refuses as an invalid handle, instead of as the freed object's address; handing an address
// to Java again (the library reused it for a new object) lifts the mark. Thread-safe.
jlong HandleToJava(const void *p);
void *HandleFromJava(jlong h);
// The handle's object for the one caller that is to close it: marked closed from now on; null
// for 0 or a handle already closed, so that no object is closed twice.
void *TakeHandleForClose(jlong h);
// Marks an object that the library has freed as closed.
void MarkHandleClosed(const void *p);

}  // namespace authbridge
