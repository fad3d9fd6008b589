/*
 * Converts texts and handles that cross between Java and the library, and wraps JNI look-ups so
 * that a failed one gives null with no exception pending. Texts go through a temporary buffer, and
 * a result is handed on once the whole text has converted. Handles share one process-wide set of
 * closed addresses: closing adds an address, handing it to Java again removes it, and reading a
 * handle checks it. closed_mu guards that set, while any_closed, once true, stays true.
 */
#include "jni_text.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/charset/ConvertUTF.h"

namespace authbridge {

namespace {

std::mutex closed_mu;
std::atomic<bool> any_closed{false};  // spares the lock until the first close
std::unordered_set<const void *> &Closed()
{
    // Allocated once and not deleted, so a native still running while the process exits does not
    // meet a destroyed set.
    static auto *closed = new std::unordered_set<const void *>;
    return *closed;
}

}  // namespace

jlong HandleToJava(const void *p)
{
    // The mark has to go before Java gets the address: when the library reuses a closed object's
    // address, HandleFromJava would otherwise turn the new, live handle into null.
    if (p != nullptr && any_closed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(closed_mu);
        Closed().erase(p);
    }
    return (jlong)(intptr_t)p;
}

void *HandleFromJava(jlong h)
{
    void *p = (void *)(intptr_t)h;
    if (p == nullptr || !any_closed.load(std::memory_order_acquire))
        return p;
    std::lock_guard<std::mutex> lock(closed_mu);
    return Closed().count(p) != 0 ? nullptr : p;
}

void *TakeHandleForClose(jlong h)
{
    void *p = (void *)(intptr_t)h;
    if (p == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(closed_mu);
    // insert tells whether the address was new, so of two threads closing the same handle one gets
    // the pointer and the other null.
    if (!Closed().insert(p).second)
        return nullptr;
    any_closed.store(true, std::memory_order_release);
    return p;
}

void MarkHandleClosed(const void *p)
{
    if (p == nullptr)
        return;
    std::lock_guard<std::mutex> lock(closed_mu);
    Closed().insert(p);
    any_closed.store(true, std::memory_order_release);
}

bool Pending(JNIEnv *env) { return env->ExceptionCheck() == JNI_TRUE; }

void ClearLookupError(JNIEnv *env)
{
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

JavaText ReadJavaText(JNIEnv *env, jstring s, std::string &out)
{
    out.clear();
    // Tested before the pending check, so a null string gives kNull even while an exception is
    // pending.
    if (s == nullptr)
        return JavaText::kNull;
    if (Pending(env))
        return JavaText::kUnreadable;
    jsize n = env->GetStringLength(s);
    const jchar *chars = env->GetStringChars(s, nullptr);
    if (chars == nullptr) {
        ClearLookupError(env);
        return JavaText::kUnreadable;
    }
    // Three bytes at most per UTF-16 unit (a surrogate pair takes four for two units).
    std::vector<UTF8> buf((size_t)n * 3 + 1);
    const UTF16 *src = reinterpret_cast<const UTF16 *>(chars);
    UTF8 *dst = buf.data();
    size_t bytes = 0;
    int rc = ConvertUTF16toUTF8(&src, src + n, &dst, buf.data() + buf.size(), &bytes);
    // Released before the result is checked, so that no return below leaks the characters.
    env->ReleaseStringChars(s, chars);
    if (rc != CVT_SOK)
        return JavaText::kUnreadable;
    // The converter writes a lone surrogate as its own three bytes; only strict UTF-8 without
    // a NUL reaches the library as the text Java gave.
    for (const UTF8 *p = buf.data(), *end = buf.data() + bytes; p < end;) {
        // For "é" the bytes C3 A9 give length 2 and the walk ends; for "a", U+0000, "b" the second
        // step meets the zero byte and the text is refused.
        int len = strictUTF8SequenceLength(p, end);
        if (len == 0 || *p == 0)
            return JavaText::kRefused;
        p += len;
    }
    out.assign(reinterpret_cast<const char *>(buf.data()), bytes);
    return JavaText::kText;
}

bool JavaToUtf8(JNIEnv *env, jstring s, std::string &out)
{
    return ReadJavaText(env, s, out) == JavaText::kText;
}

jstring Utf8ToJava(JNIEnv *env, const char *text)
{
    if (text == nullptr)
        return nullptr;
    return Utf8ToJavaN(env, text, std::char_traits<char>::length(text));
}

jstring Utf8ToJavaN(JNIEnv *env, const char *text, size_t len)
{
    if (text == nullptr)
        return nullptr;
    // UTF-8 never needs more UTF-16 units than it has bytes: one to three bytes give one unit,
    // four give two. The extra unit keeps the buffer non-empty when len is 0.
    std::vector<UTF16> buf(len + 1);
    const UTF8 *src = reinterpret_cast<const UTF8 *>(text);
    UTF16 *dst = buf.data();
    size_t bytes = 0;
    if (ConvertUTF8toUTF16(&src, src + len, &dst, buf.data() + buf.size(), &bytes) != CVT_SOK)
        return nullptr;
    // bytes counts output bytes, so U+1F600 gives 4 and NewString gets 2 units.
    jstring s = env->NewString(reinterpret_cast<const jchar *>(buf.data()), (jsize)(bytes / 2));
    if (s == nullptr || Pending(env))
        return nullptr;
    return s;
}

jclass ClassOf(JNIEnv *env, jobject obj)
{
    if (obj == nullptr)
        return nullptr;
    jclass c = env->GetObjectClass(obj);
    if (c == nullptr)
        ClearLookupError(env);
    return c;
}

jmethodID MethodOf(JNIEnv *env, jclass cls, const char *name, const char *sig)
{
    if (cls == nullptr)
        return nullptr;
    jmethodID m = env->GetMethodID(cls, name, sig);
    if (m == nullptr)
        ClearLookupError(env);
    return m;
}

jfieldID FieldOf(JNIEnv *env, jclass cls, const char *name, const char *sig)
{
    if (cls == nullptr)
        return nullptr;
    jfieldID f = env->GetFieldID(cls, name, sig);
    if (f == nullptr)
        ClearLookupError(env);
    return f;
}

jclass FindClassQuiet(JNIEnv *env, const char *name)
{
    jclass c = env->FindClass(name);
    if (c == nullptr)
        ClearLookupError(env);
    return c;
}

void Diag(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

void DiagNoNewline(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

}  // namespace authbridge
