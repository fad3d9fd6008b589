// The frame that every native of the authentication bridge shares: the error texts, the two
// exception helpers and the step that has the loader load the library before a native's
// converters allocate library memory.
#pragma once

#include <jni.h>

namespace authbridge {

// The fixed English text of an error code; "" for a code without one (0 included).
const char *GetErrorMessage(int code);
// Throws QLNSAtException(code, text of the code). When the class or its constructor is
// missing, prints a line and leaves the virtual machine's lookup error pending. Does nothing
// while an exception is pending.
void ThrowAtException(JNIEnv *env, int code);
// As ThrowAtException, with the three-argument constructor and a detail object.
void ThrowAtExceptionAndReturnObject(JNIEnv *env, int code, jobject detail);
// The calling thread's last operating-system error (errno).
int GetErrno();
// Has the loader load and initialise the library when nothing is loaded yet (library memory
// comes only from a loaded library).
void EnsureLibraryLoaded();

}  // namespace authbridge
