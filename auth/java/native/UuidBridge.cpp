// The natives of uuid.UUIDManager over the host UUID core linked in. Failures never throw:
// the core's code is printed and the native returns what it has.
#include <jni.h>

#include <cstdio>

#include "jni_text.h"
#include "os_uuid.h"

using namespace authbridge;

#define UUIDM(ret, name) extern "C" JNIEXPORT ret JNICALL Java_uuid_UUIDManager_##name

UUIDM(jlong, uuidInitializeNative)(JNIEnv *env, jobject, jstring location)
{
    uuid_handle_t handle = nullptr;
    std::string loc;
    int rc;
    const JavaText read = ReadJavaText(env, location, loc);
    if (read == JavaText::kRefused) {
        // A location the library would see cut short or changed names another file.
        rc = UUID_ERR_INVALID_ARG;
    } else if (read == JavaText::kText) {
        uuid_attr_t attr = {"_location_lib", 0, loc.c_str()};
        rc = uuid_initialize(&attr, 1, &handle);
    } else {
        rc = uuid_initialize(nullptr, 0, &handle);
    }
    if (rc != 0) {
        printf("%d \n", rc);
        fflush(stdout);
    }
    return HandleToJava(handle);
}

UUIDM(jstring, uuidGetHostUuidStrNative)(JNIEnv *env, jobject, jlong handle)
{
    char *text = nullptr;
    int len = 0;
    int rc = get_os_uuid_str(HandleFromJava(handle), &text, &len);
    if (rc != 0) {
        printf("%d \n", rc);
        fflush(stdout);
    }
    jstring s = Utf8ToJava(env, text);
    uuid_free(HandleFromJava(handle), text);
    return s;
}

UUIDM(jint, uuidTerminateNative)(JNIEnv *, jobject, jlong handle)
{
    uuid_terminate(HandleFromJava(handle));
    return 0;
}
