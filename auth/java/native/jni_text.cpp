#include "jni_text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/charset/ConvertUTF.h"

namespace authbridge {

bool Pending(JNIEnv *env) { return env->ExceptionCheck() == JNI_TRUE; }

void ClearLookupError(JNIEnv *env)
{
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

bool JavaToUtf8(JNIEnv *env, jstring s, std::string &out)
{
    out.clear();
    if (s == nullptr)
        return false;
    jsize n = env->GetStringLength(s);
    const jchar *chars = env->GetStringChars(s, nullptr);
    if (chars == nullptr) {
        ClearLookupError(env);
        return false;
    }
    // Three bytes at most per UTF-16 unit (a surrogate pair takes four for two units).
    std::vector<UTF8> buf((size_t)n * 3 + 1);
    const UTF16 *src = reinterpret_cast<const UTF16 *>(chars);
    UTF8 *dst = buf.data();
    size_t bytes = 0;
    int rc = ConvertUTF16toUTF8(&src, src + n, &dst, buf.data() + buf.size(), &bytes);
    env->ReleaseStringChars(s, chars);
    if (rc != CVT_SOK)
        return false;
    out.assign(reinterpret_cast<const char *>(buf.data()), bytes);
    return true;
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
    std::vector<UTF16> buf(len + 1);
    const UTF8 *src = reinterpret_cast<const UTF8 *>(text);
    UTF16 *dst = buf.data();
    size_t bytes = 0;
    if (ConvertUTF8toUTF16(&src, src + len, &dst, buf.data() + buf.size(), &bytes) != CVT_SOK)
        return nullptr;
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
