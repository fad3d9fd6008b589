// The natives of secure connections over Java sockets and of the TLS session cache. A
// connection crosses into Java as its handle, inside an AtConnectionInfo from accept and
// connect and as a plain long for read, write and close. A socket that would block is a
// result, not a failure: an empty read, a write of 0, or a retry flag set on a Java object.
#include <cerrno>
#include <cstring>

#include "AuthBridge.h"
#include "CConverter.h"
#include "JavaConverter.h"
#include "natives.h"

using namespace authbridge;

namespace {

constexpr int kWantRead = 28689;   // the TLS layer must read before it can go on
constexpr int kWantWrite = 28690;  // it must write
constexpr int kRetry = 28675;      // a closing handshake still in progress

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The value of an object field of obj, or null (also when the field is missing).
jobject ObjectField(JNIEnv *env, jobject obj, const char *name, const char *sig)
{
    Local<jclass> cls(env, ClassOf(env, obj));
    jfieldID f = FieldOf(env, cls.get(), name, sig);
    return f != nullptr ? env->GetObjectField(obj, f) : nullptr;
}

// Sets an int field of the holder to 1 when the holder's class has it.
void SetIntFlag(JNIEnv *env, jobject holder, const char *name)
{
    Local<jclass> cls(env, ClassOf(env, holder));
    jfieldID f = FieldOf(env, cls.get(), name, "I");
    if (f != nullptr)
        env->SetIntField(holder, f, 1);
}

void SetBooleanFlag(JNIEnv *env, jobject obj, const char *name)
{
    Local<jclass> cls(env, ClassOf(env, obj));
    jfieldID f = FieldOf(env, cls.get(), name, "Z");
    if (f != nullptr)
        env->SetBooleanField(obj, f, JNI_TRUE);
}

jbyteArray Bytes(JNIEnv *env, const char *data, int n)
{
    jbyteArray a = env->NewByteArray(n);
    if (a == nullptr || Pending(env))
        return nullptr;
    if (n > 0)
        env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(data));
    return Pending(env) ? nullptr : a;
}

// The read buffer of the two read natives: length bytes of library memory, cleared.
char *ReadBuffer(JNIEnv *env, const char *who, jint length)
{
    if (length <= 0) {
        Diag("%s::Invalid length %d", who, (int)length);
        ThrowAtException(env, 24578);
        return nullptr;
    }
    EnsureLibraryLoaded();
    auto *buf = static_cast<char *>(qlnsAtAlloc(length));
    if (buf == nullptr) {
        Diag("JNI_AtSecConnRead::Failed to allocate %d bytes", (int)length);
        ThrowAtException(env, 24579);
        return nullptr;
    }
    memset(buf, 0, (size_t)length);
    return buf;
}

// The write natives' check: data present, a length above 0 and within the array.
bool WriteArgsValid(JNIEnv *env, jbyteArray data, jint length)
{
    if (data == nullptr || length <= 0 || length > env->GetArrayLength(data)) {
        Diag("JNI_AtSecConnWrite::Invalid length or data");
        ThrowAtException(env, 24578);
        return false;
    }
    return true;
}

// The connection of an AtConnectionInfo given to accept or connect, so that a handshake in
// progress goes on; null without one.
// True, after throwing the invalid-argument code, for a connection handle the bridge has seen
// closed: the library would be handed a freed connection, or null, which its reads and writes
// answer with errno. 0 is left to the library.
bool ClosedConn(JNIEnv *env, jlong conn)
{
    if (conn == 0 || HandleFromJava(conn) != nullptr)
        return false;
    ThrowAtException(env, 24578);
    return true;
}

sslconn_t *HandleIn(JNIEnv *env, jobject conn)
{
    return conn != nullptr ? static_cast<sslconn_t *>(getConnectionhandleFromWrapper(env, conn))
                           : nullptr;
}

using PlainFn = int (*)(int, const qlnsat_credential_t, unsigned int, sslconn_t **,
                        qlnsat_credential_t *);

jobject PlainHandshake(JNIEnv *env, jint sock, jstring name, jint service, jobject conn,
                       PlainFn fn)
{
    JText n(env, name);
    if (n.refused)
        return nullptr;
    sslconn_t *c = HandleIn(env, conn);
    if (Pending(env))
        return nullptr;
    qlnsat_credential_t peer = nullptr;
    int rc = fn(sock, const_cast<char *>(n.get()), (unsigned)service, &c, &peer);
    int err = GetErrno();
    LibPtr<char> owned_peer(peer);
    if (rc != 0 && !WouldBlock(err)) {
        if (conn != nullptr && setConnHandleFromLibrary(env, conn) != 0 && Pending(env))
            return nullptr;
        ThrowAtException(env, rc);
        return nullptr;
    }
    return getConnectionFromLibrary(env, c, peer, rc == 0, conn);
}

// The extended accept and connect after the library call.
jobject ExtendedResult(JNIEnv *env, int rc, sslconn_t *c, qlnsat_credential_t peer, jobject conn)
{
    LibPtr<char> owned_peer(peer);
    if (rc != 0 && rc != kRetry && rc != kWantRead && rc != kWantWrite) {
        if (conn != nullptr && setConnHandleFromLibrary(env, conn) != 0 && Pending(env))
            return nullptr;
        ThrowAtException(env, rc);
        return nullptr;
    }
    jobject result = getConnectionFromLibrary(env, c, peer, rc == 0, conn);
    if (result != nullptr && !Pending(env) && (rc == kWantRead || rc == kWantWrite))
        SetBooleanFlag(env, result, rc == kWantRead ? "m_readRetryFlag" : "m_writeRetryFlag");
    return Pending(env) ? nullptr : result;
}

}  // namespace

AUTH_NATIVE(jlong, atConnectionLibraryInit)(JNIEnv *env, jobject)
{
    // The library's initialisation takes no parameter block and hands out no handle: the
    // handle Java gets is the cleared one.
    void *handle = nullptr;
    int rc = qlnsAtConnLibraryInit();
    if (rc != 0) {
        Diag("JNI_AtConnectionLibraryInit::Invalid input");
        ThrowAtException(env, rc);
    }
    return HandleToJava(handle);
}

AUTH_NATIVE(jlong, atConnLibraryShutdown)(JNIEnv *env, jobject, jlong)
{
    return CodeResult(env, qlnsAtConnLibraryShutdown());
}

AUTH_NATIVE(jint, getFileDescriptor)(JNIEnv *env, jobject, jobject socket)
{
    Local<jobject> impl(env, socket != nullptr
                                 ? ObjectField(env, socket, "impl", "Ljava/net/SocketImpl;")
                                 : nullptr);
    if (Pending(env))
        return 24578;
    if (!impl) {
        Diag("JNI_GetFileDescriptor::Failed to get SocketImpl class");
        ThrowAtException(env, 24578);
        return 24578;
    }
    jobject raw = ObjectField(env, impl.get(), "fd", "Ljava/io/FileDescriptor;");
    if (raw == nullptr && !Pending(env)) {
        // A client socket of JDK 17 wraps the implementation that holds the descriptor.
        Local<jobject> inner(env, ObjectField(env, impl.get(), "delegate", "Ljava/net/SocketImpl;"));
        if (inner && !Pending(env))
            raw = ObjectField(env, inner.get(), "fd", "Ljava/io/FileDescriptor;");
    }
    Local<jobject> fd(env, raw);
    if (Pending(env))
        return 24578;
    if (!fd) {
        Diag("JNI_GetFileDescriptor::Failed to get FileDescriptor class");
        ThrowAtException(env, 24578);
        return 24578;
    }
    Local<jclass> fdcls(env, ClassOf(env, fd.get()));
    jfieldID number = FieldOf(env, fdcls.get(), "fd", "I");
    if (number == nullptr) {
        Diag("JNI_GetFileDescriptor::Failed to find fd method");
        ThrowAtException(env, 24578);
        return 24578;
    }
    return env->GetIntField(fd.get(), number);
}

AUTH_NATIVE(jobject, atSecConnAccept)(JNIEnv *env, jobject, jint sock, jstring name, jint service,
                                      jobject conn)
{
    return PlainHandshake(env, sock, name, service, conn, qlnsAtSecConnAccept);
}

AUTH_NATIVE(jobject, atSecConnConnect)(JNIEnv *env, jobject, jint sock, jstring name,
                                       jint service, jobject conn)
{
    return PlainHandshake(env, sock, name, service, conn, qlnsAtSecConnConnect);
}

AUTH_NATIVE(jobject, atSecConnAcceptEx)(JNIEnv *env, jobject, jlong handle, jint sock,
                                        jstring name, jint service, jobject conn)
{
    JText n(env, name);
    if (n.refused)
        return nullptr;
    sslconn_t *c = HandleIn(env, conn);
    if (Pending(env))
        return nullptr;
    qlnsat_credential_t peer = nullptr;
    int rc = qlnsAtSecConnAcceptEx(HandleFromJava(handle), sock, const_cast<char *>(n.get()),
                                   (unsigned)service, 0, &c, &peer);
    return ExtendedResult(env, rc, c, peer, conn);
}

AUTH_NATIVE(jobject, atSecConnConnectEx)(JNIEnv *env, jobject, jlong handle, jint sock,
                                         jstring name, jint service, jstring target, jobject conn)
{
    JText n(env, name), t(env, target);
    if (n.refused || t.refused)
        return nullptr;
    sslconn_t *c = HandleIn(env, conn);
    if (Pending(env))
        return nullptr;
    qlnsat_credential_t peer = nullptr;
    int rc = qlnsAtSecConnConnectEx(HandleFromJava(handle), sock, const_cast<char *>(n.get()),
                                    (unsigned)service, t.get(), 0, &c, &peer);
    return ExtendedResult(env, rc, c, peer, conn);
}

AUTH_NATIVE(jbyteArray, atSecConnRead)(JNIEnv *env, jobject, jlong conn, jint length)
{
    if (ClosedConn(env, conn))
        return nullptr;
    LibPtr<char> buf(ReadBuffer(env, "JNI_AtSecConnRead", length));
    if (!buf)
        return nullptr;
    int n = qlnsAtSecConnRead(static_cast<sslconn_t *>(HandleFromJava(conn)), buf.get(), length);
    int err = GetErrno();
    if (n != -1)
        return Bytes(env, buf.get(), n < 0 ? 0 : n > length ? length : n);
    if (WouldBlock(err))
        return Bytes(env, buf.get(), 0);
    ThrowAtException(env, err);
    return nullptr;
}

AUTH_NATIVE(jbyteArray, atSecConnReadEx)(JNIEnv *env, jobject, jlong conn, jint length,
                                         jint reserved, jobject holder)
{
    if (ClosedConn(env, conn))
        return nullptr;
    LibPtr<char> buf(ReadBuffer(env, "JNI_AtSecConnReadEx", length));
    if (!buf)
        return nullptr;
    int count = 0;
    int rc = qlnsAtSecConnReadEx(static_cast<sslconn_t *>(HandleFromJava(conn)), buf.get(), length,
                                 reserved, &count);
    if (rc == 0) {
        if (count < 0)
            count = 0;
        return Bytes(env, buf.get(), count > length ? length : count);
    }
    if (rc == kWantRead || rc == kWantWrite) {
        if (holder != nullptr)
            SetIntFlag(env, holder, rc == kWantRead ? "readRetryFlag" : "writeRetryFlag");
        return Pending(env) ? nullptr : Bytes(env, buf.get(), 0);
    }
    ThrowAtException(env, rc);
    return nullptr;
}

AUTH_NATIVE(jint, atSecConnWrite)(JNIEnv *env, jobject, jlong conn, jbyteArray data, jint length)
{
    if (ClosedConn(env, conn))
        return -1;
    if (!WriteArgsValid(env, data, length))
        return -1;
    jbyte *bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) {
        Diag("AtSecConnWrite::failed to extract data to write");
        if (!Pending(env))
            ThrowAtException(env, -1);
        return -1;
    }
    int n = qlnsAtSecConnWrite(static_cast<sslconn_t *>(HandleFromJava(conn)), bytes, length);
    int err = GetErrno();
    env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
    if (n != -1)
        return n;
    if (WouldBlock(err))
        return 0;
    DiagNoNewline("JNI_AtSecConnWrite::Write Failed");
    ThrowAtException(env, err);
    return -1;
}

AUTH_NATIVE(jint, atSecConnWriteEx)(JNIEnv *env, jobject, jlong conn, jbyteArray data, jint length,
                                    jobject holder)
{
    if (ClosedConn(env, conn))
        return -1;
    if (!WriteArgsValid(env, data, length))
        return -1;
    jbyte *bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) {
        ClearLookupError(env);
        return -1;
    }
    int written = -1;
    int rc = qlnsAtSecConnWriteEx(static_cast<sslconn_t *>(HandleFromJava(conn)), bytes, length,
                                  &written);
    env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
    if (rc == 0)
        return written;
    if (rc == kWantRead || rc == kWantWrite) {
        if (holder != nullptr)
            SetIntFlag(env, holder, rc == kWantRead ? "m_writeRetryFlag" : "m_readRetryFlag");
        return written;
    }
    ThrowAtException(env, rc);
    return -1;
}

// The library frees a connection it has closed and clears the caller's copy: from then on the
// bridge refuses its handle.
static void ClosedIfFreed(const sslconn_t *copy, jlong conn)
{
    if (copy == nullptr)
        MarkHandleClosed(HandleFromJava(conn));
}

AUTH_NATIVE(jint, atSecConnClose)(JNIEnv *env, jobject, jlong conn)
{
    if (ClosedConn(env, conn))
        return 24578;
    auto *copy = static_cast<sslconn_t *>(HandleFromJava(conn));
    int rc = qlnsAtSecConnClose(&copy);
    int err = GetErrno();
    ClosedIfFreed(copy, conn);
    if (rc != 0 && !WouldBlock(err))
        ThrowAtException(env, rc);
    return rc;
}

AUTH_NATIVE(jint, atSecConnCloseEx)(JNIEnv *env, jobject, jlong conn, jint mode)
{
    if (ClosedConn(env, conn))
        return 24578;
    auto *copy = static_cast<sslconn_t *>(HandleFromJava(conn));
    int rc = qlnsAtSecConnCloseEx(&copy, mode);
    ClosedIfFreed(copy, conn);
    if (rc != 0 && rc != kRetry && rc != kWantRead && rc != kWantWrite)
        ThrowAtException(env, rc);
    return rc;
}

AUTH_NATIVE(jint, atSecConnUnidirClose)(JNIEnv *env, jobject, jlong conn)
{
    if (ClosedConn(env, conn))
        return 24578;
    auto *copy = static_cast<sslconn_t *>(HandleFromJava(conn));
    return CodeResult(env, qlnsAtSecConnUnidirClose(&copy));
}

AUTH_NATIVE(jint, atDataPending)(JNIEnv *, jobject, jlong conn)
{
    return qlnsAtDataPending(static_cast<sslconn_t *>(HandleFromJava(conn)));
}

AUTH_NATIVE(jint, atSessionCacheInit)(JNIEnv *env, jobject, jlong handle, jobject params,
                                      jint flag)
{
    EnsureLibraryLoaded();
    LibPtr<qlnsat_scache_params_t> p(getSessionCacheParamsFromWrapper(env, params));
    if (Pending(env))
        return -1;
    if (!p) {
        ThrowAtException(env, -1);
        return -1;
    }
    int rc = qlnsAtSessionCacheInit(HandleFromJava(handle), p.get(), flag);
    p.reset();
    return CodeResult(env, rc);
}

AUTH_NATIVE(jint, atSessionCacheRemove)(JNIEnv *env, jobject, jlong handle, jstring name,
                                        jint flag)
{
    JText n(env, name);
    if (n.refused)
        return 24578;
    return CodeResult(env, qlnsAtSessionCacheRemove(HandleFromJava(handle), n.get(), flag));
}

AUTH_NATIVE(jint, atSessionFreeCacheHandle)(JNIEnv *, jobject, jlong handle, jlong cache)
{
    void *copy = HandleFromJava(cache);
    return qlnsAtSessionFreeCacheHandle(HandleFromJava(handle), &copy);
}

AUTH_NATIVE(jint, atGetEConnReset)(JNIEnv *, jobject) { return ECONNRESET; }
