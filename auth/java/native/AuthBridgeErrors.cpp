// The error texts of the authentication codes and the exception helpers.
#include <cerrno>

#include "AuthBridge.h"
#include "jni_text.h"

namespace authbridge {

namespace {

// One row of the table. The rows fill it by position, so the code must stay the first field and
// the text the second.
struct ErrorText {
    int code;
    const char *text;
};

// The rows are found by their code, not by their position. The codes have gaps: the block that
// starts at 24577 runs without a break to 24662, then come only 24666 and 24688, while -1 and
// 28672 stand at the front. Turning a code into an index would therefore fail: 24666 sits at index
// 88, but 24666 - 24577 + 2 gives 91, past the last row at 89. A new code needs only a new row, as
// long as it has none yet.
const ErrorText kErrorTexts[] = {
    {-1, "Operation Failed"},
    {28672, "ERROR"},
    {24577, "API Not Supported"},
    {24578, "Invalid Arg Error"},
    {24579, "Insufficient Memory"},
    {24580, "Load Verify Failed"},
    {24581, "Cannot Seed Ping"},
    {24582, "Unable To Connect To Server"},
    {24583, "Certification Verification Failed"},
    {24584, "Invalid Domain Type"},
    {24585, "Invalid Broker"},
    {24586, "Invalid Credential"},
    {24587, "Authentication Failed"},
    {24588, "Root Broker Hash Verification Failed"},
    {24589, "Invalid Security Level"},
    {24590, "Invalid Local Configuration"},
    {24591, "Invalid Key Pair"},
    {24592, "Cannot Create Certificate"},
    {24593, "Invalid PDR"},
    {24594, "Unable To List PDR Doamins"},
    {24595, "Unable To List PDR Doamin Principals"},
    {24596, "Invalid Method Invocation"},
    {24597, "Invalid PD Principal Password"},
    {24598, "Not Found"},
    {24599, "Unable To Get Host Name"},
    {24600, "Invalid Global Configuration"},
    {24601, "Cannot Set Domain Attributes"},
    {24602, "Cannot Set Principal Attributes"},
    {24603, "Unable To Delete File"},
    {24604, "Unable To Open File"},
    {24605, "Unable To Generate Key Pair"},
    {24606, "Public Key Error"},
    {24607, "Private Key Error"},
    {24608, "Unable To Generate Key Store"},
    {24609, "Invalid usage of broker daemon startup command"},
    {24610, "Unable to setup broker's SSL context using its certificate"},
    {24611, "Specified domain exists in the PDR"},
    {24612, "Specified principal already exists in the PDR"},
    {24613, "Any certificate related error"},
    {24614, "A method has been invoked on an object whose state is not appropriate for that "
            "invocation"},
    {24615, "Failure while trying list files in a directory"},
    {24616, "Renewal only possible for private domains"},
    {24617, "principal doesn't exist in the private domain of PDR"},
    {24618, "PD principal's name is too short. Should be atleast 5 characters. "},
    {24619, "PD principal's password is too short. Should be atleast 5 characters"},
    {24620, "Unable to send the public key material to the broker"},
    {24621, "Unable to get the certificate from the broker"},
    {24622, "Cannot load a client side plugin"},
    {24623, "Renewal attempt failed, identity does not exist in domain"},
    {24624, "Failed to send the web credential request data to AB"},
    {24625, "Failed to receive web credential from AB"},
    {24626, "Broker error code. A web credential request received by RB. RB doesn't issue a "
            "web credential. \nAlso, if a web server type principal requests a web credential"},
    {24627, "Web Credential verification failed"},
    {24628, "Peer credential doesn't have the right to proxy other principals"},
    {24629, "Unable to load configuration data"},
    {24630, "Unable to intialize local configuration data"},
    {24631, "Unable to load pluggins"},
    {24632, "Unable to Read or Commit(Write) to Registry. Registry operation failed"},
    {24633, "PDR is unavailable. If the PDR is a Cluster then the node is not active at this "
            "time. Else,PDR file inaccessible for some reason. Check access permissions, etc"},
    {24634, "Server response is invalid. This may be caused because a new client is talking "
            "to an old server (new protocol)"},
    {24635, "The principal or group does not exist"},
    {24636, "Superuser permission needed to do this operation"},
    {24637, "Operation on NT service failed. Operations include insert & delete into NT SCM, "
            "start & stop"},
    {24638, "UNIX Daemon initialization failed. Happens when fork or setsid system calls fail"},
    {24639, "Cipher failed to initialize, update or close"},
    {24640, "Base 64 encode or decode failure"},
    {24641, "Caller is not a super-user"},
    {24642, "qxatd error code - CORBA ORB init failed"},
    {24643, "qxatd error code - Error creating the CORBA's Portable Object Adapter"},
    {24644, "qxatd error code - Error while activating a CORBA object"},
    {24645, "qxatd error code - Failed to narrow a CORBA object to the required type"},
    {24646, "Unavailable Remote Plugin Admin Interface requested."},
    {24647, "While invoking some ORB related operation, CORBA Exception from TAO is detected"},
    {24648, "qxatd error code - If the mode is not RB, AB, or RB+AB then this happens"},
    {24649, "qxatd error code - If profile is not a broker file this error happens"},
    {24650, "qxatd error code - Error getting the CORBA Object ref from object ID"},
    {24651, "If an RB PDR is requested on an AB only broker, and in similar cases where the PDR "
            "requested is not available then this error occurs"},
    {24652, "qxatd error code - Error while trying to resolve the IORTable object reference "
            "from the ORB initial references"},
    {24653, "qxatd error code - Error while trying to resolve the QxSSIOPCurrent object "
            "reference from the ORB initial references"},
    {24654, "If the security principal that's trying to do remote admin operation doesn't have "
            "enough authority to do the operation, then this error occurs"},
    {24655, "Error code returned to specify end of data during enumeration"},
    {24656, "Error code returned when there is more data during enumeration"},
    {24657, "Domain doesn't exist in the PDR"},
    {24658, "Failed to add domain because of repository add failure"},
    {24659, "Failed to add principal because of repository add failure"},
    {24660, "Failed to delete domain because of repository delete failure"},
    {24661, "Failed to delete principal because of repository delete failure"},
    {24662, "While doing setuptrust, not found the peer's root"},
    {24666, "A Windows API was invoked and it failed. Enable debug and check the "
            "GetLastError() in the log and diagnose the problem"},
    {24688, "Credential you are trying to delete does not exist"},
};

// FindClass wants the package parts separated by slashes, not dots.
const char kExceptionClass[] = "qlns/wqn/sdk/at/exception/QLNSAtException";

// Builds the Java exception in steps, and gives up at the first one that fails, so that no JNI
// call is made on a null class, constructor or object. The flag with_detail, not the value of
// detail, picks the constructor.
void Throw(JNIEnv *env, int code, jobject detail, bool with_detail)
{
    // Used in the diagnostic lines only, so that they name the public helper that was called
    // rather than this shared one.
    const char *who = with_detail ? "ThrowAtExceptionAndReturnObject" : "ThrowAtException";
    // A native throws once: an exception already pending (a refused text) is the one Java sees.
    if (env->ExceptionCheck())
        return;
    // If the class is not found, the JVM has already raised its own error. The return below leaves
    // that error pending, so Java still sees a failure, though of another type.
    jclass cls = env->FindClass(kExceptionClass);
    if (cls == nullptr) {
        Diag("%s::Failed to find QLNSAtException class", who);
        return;
    }
    Local<jclass> c(env, cls);
    // The signature must match a constructor of the Java class exactly: an int and a String, with
    // an Object after them when there is a detail. If the Java class changes its constructors,
    // this lookup returns null and the JVM's NoSuchMethodError is what reaches Java.
    jmethodID ctor = env->GetMethodID(cls, "<init>",
                                      with_detail ? "(ILjava/lang/String;Ljava/lang/Object;)V"
                                                  : "(ILjava/lang/String;)V");
    if (ctor == nullptr) {
        Diag("%s::Failed to find mid", who);
        return;
    }
    // GetErrorMessage returns a non-null pointer even for a code without a row, so an unknown code
    // still gets its exception, with the code itself in it.
    Local<jstring> text(env, Utf8ToJava(env, GetErrorMessage(code)));
    // Making the string can raise an exception, and JNI does not allow NewObject to be called
    // while one is pending.
    if (Pending(env))
        return;
    // The arguments go through C varargs, so their number and types have to agree with the
    // signature chosen above. A null detail is passed on as a Java null.
    jobject ex = with_detail ? env->NewObject(cls, ctor, (jint)code, text.get(), detail)
                             : env->NewObject(cls, ctor, (jint)code, text.get());
    // The constructor is Java code and may throw; its exception is then left pending in place of
    // this one.
    if (ex == nullptr || Pending(env))
        return;
    // This only marks the exception as pending. The native code runs on, so the caller still has
    // to return, and Java sees the exception once the native has ended.
    env->Throw(static_cast<jthrowable>(ex));
}

}  // namespace

// Searches the rows from the top and returns the text of the first match: 24598 gives "Not Found",
// while 24663 falls in a gap and reaches the last return. The pointer refers to static storage, so
// it stays valid and must not be freed.
const char *GetErrorMessage(int code)
{
    for (const ErrorText &e : kErrorTexts)
        if (e.code == code)
            return e.text;
    return "";
}

void ThrowAtException(JNIEnv *env, int code) { Throw(env, code, nullptr, false); }

// Uses the constructor with three arguments even when detail is null.
void ThrowAtExceptionAndReturnObject(JNIEnv *env, int code, jobject detail)
{
    Throw(env, code, detail, true);
}

// errno belongs to the calling thread and later calls may overwrite it, so read it on the same
// thread, straight after the call that failed.
int GetErrno() { return errno; }

}  // namespace authbridge
