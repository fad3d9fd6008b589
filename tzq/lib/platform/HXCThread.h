// Threads, cancellation, thread-specific data with a per-thread log file, and the sleep.
//
// Thread ids are the system's thread handles; compare them with pthread_equal. Threads are
// created joinable and must be joined to reclaim them. Results follow each function's
// comment: 0 or a system error code, or 0 / -1; failures named below also log a warning
// (category 25) through the installed logger, when there is one.
//
// Thread safety: any thread may call any function. The two thread-specific-data keys are
// created once per process (HXCThreadInitTsdKeys) before threads use the per-thread log file.
#pragma once

#ifdef _WIN32

// Windows: thread ids are numeric; threads start through the runtime's _beginthreadex and are
// joined by id; cancellation and thread-specific data do nothing (they have no Windows use).
#include <cstddef>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCTypes.h"

typedef void* (*HXCThreadFunc)(void*);
typedef DWORD HXCThreadId;
typedef DWORD HXCTsdKey;
typedef void HXCThreadAttr;  // no attributes: HXCThreadAttr* is void*

// Sleeps seconds x 1000 + microseconds / 1000 milliseconds. 0.
int HXCSleep(const struct timeval* interval);

void HXCThreadInit(void** attrpp);
void HXCThreadSetStackSize(void* attrp, size_t size);
void HXCThreadDeinit(void** attrpp);
// `flags` are the creation flags. 0, or -1 after warning 13181. `attrp` is not used.
int HXCThreadCreate(void* attrp, HXCThreadId* tid, HXCThreadFunc start, void* arg,
                    u32 flags = 0);
// 0 when the wait ended, 1 when the thread cannot be opened or waited for; `*exitval` is not
// written.
int HXCThreadJoin(HXCThreadId tid, void** exitval);
int HXCThreadCancel(HXCThreadId tid);
// Ends the thread with the int `value` points to (0 for null).
[[noreturn]] void HXCThreadExit(void* value);
HXCThreadId HXCThreadGetCurrent();
void HXCThreadTestCancel();
void HXCThreadYield();  // sleeps 1 ms

constexpr int HXC_CANCEL_ENABLE = 0;
constexpr int HXC_CANCEL_DISABLE = 1;
constexpr int HXC_CANCEL_DEFERRED = 0;
constexpr int HXC_CANCEL_ASYNCHRONOUS = 1;
int HXCThreadSetCancelState(int state, int* oldstate);
void HXCThreadSetCancelType(int type, int* oldtype);
int HXCThreadEnableCancellation(int* oldstate);
int HXCThreadDisableCancellation(int* oldstate);
int HXCThreadRestoreCancellation(int state);
int HXCThreadCreateTsdKey(HXCTsdKey* key, void (*destructor)(void*));
int HXCThreadDeleteTsdKey(HXCTsdKey key);
int HXCThreadSetTsd(HXCTsdKey key, const void* value);
void* HXCThreadGetTsd(HXCTsdKey key);
void HXCThreadInitTsdKeys();
void HXCThreadInitCaller(const char* path);
void HXCThreadDeinitCaller();
#else  // Unix

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCTypes.h"

typedef void* (*HXCThreadFunc)(void*);
typedef pthread_t HXCThreadId;
typedef pthread_attr_t HXCThreadAttr;

// The calling thread's log file descriptor (stored as a pointer-sized integer) and a heap
// copy of that file's path.
extern pthread_key_t hxc_key_logfd;
extern pthread_key_t hxc_key_logfile;

// Waits for the interval (select on no descriptors; null waits until a signal arrives).
// 0, or -1 when a signal interrupted the wait.
int HXCSleep(const struct timeval* interval);

// Allocates an attribute block (joinable, system contention scope) into *attrpp. On failure
// logs a warning and leaves *attrpp null, so that HXCThreadCreate uses default attributes.
void HXCThreadInit(pthread_attr_t** attrpp);
// Sets the stack size; a refused size logs warning 13167 and changes nothing.
void HXCThreadSetStackSize(pthread_attr_t* attrp, size_t size);
// Deletes the thread-specific-data keys (when they exist), frees the block and nulls *attrpp.
void HXCThreadDeinit(pthread_attr_t** attrpp);

// Starts `start(arg)` with the attributes (null for defaults); `flags` is not used here.
// 0, or -1 after logging warning 13162.
int HXCThreadCreate(pthread_attr_t* attrp, pthread_t* tid, HXCThreadFunc start, void* arg,
                    u32 flags = 0);
// Waits for the thread and stores its exit value (exitval may be null). 0, or the system
// error code after storing null and logging warning 13163.
int HXCThreadJoin(pthread_t tid, void** exitval);
// Requests cancellation. 0, also for a thread that has already ended (after logging warning
// 13160); -1 after logging warning 13161 for any other failure.
int HXCThreadCancel(pthread_t tid);
[[noreturn]] void HXCThreadExit(void* value);
pthread_t HXCThreadGetCurrent();
void HXCThreadTestCancel();  // a cancellation point
void HXCThreadYield();       // sleeps 1 ms

// Cancellation state: 0 enabled, 1 disabled.
constexpr int HXC_CANCEL_ENABLE = 0;
constexpr int HXC_CANCEL_DISABLE = 1;
// Cancellation type: 0 deferred, 1 asynchronous.
constexpr int HXC_CANCEL_DEFERRED = 0;
constexpr int HXC_CANCEL_ASYNCHRONOUS = 1;

// Sets the calling thread's cancellation state and stores the old one (oldstate may be null).
// 0; 22 (EINVAL) after warning 13169 for a state other than 0 or 1; the system's error after
// warning 13168.
int HXCThreadSetCancelState(int state, int* oldstate);
// Checks the type (warning 13170 for one other than 0 or 1) and applies none: threads stay
// deferred-cancellable. Stores the thread's current type in *oldtype (may be null).
void HXCThreadSetCancelType(int type, int* oldtype);
int HXCThreadEnableCancellation(int* oldstate);
int HXCThreadDisableCancellation(int* oldstate);
// Sets the state saved by one of the two above.
int HXCThreadRestoreCancellation(int state);

// Thread-specific data: 0 or -1.
int HXCThreadCreateTsdKey(pthread_key_t* key, void (*destructor)(void*));
int HXCThreadDeleteTsdKey(pthread_key_t key);
int HXCThreadSetTsd(pthread_key_t key, const void* value);  // warning 13171 on failure
void* HXCThreadGetTsd(pthread_key_t key);                    // null when nothing was set

// Creates hxc_key_logfd and hxc_key_logfile (once; later calls do nothing until
// HXCThreadDeinit deletes them).
void HXCThreadInitTsdKeys();
// Creates (truncating, mode 0600) the calling thread's log file at `path` and records it in
// the two keys; warning 17356 when it cannot be created. Nothing for a null path.
void HXCThreadInitCaller(const char* path);
// Closes and removes the calling thread's log file, if it has one, and clears both keys.
void HXCThreadDeinitCaller();
#endif  // Unix

// ---- Both platforms -----------------------------------------------------------------------

// The system's number of the calling thread: unique among the threads alive, 32 bits.
unsigned HXCGetThreadNumber();

// Runs `fn` when the calling thread ends, while its thread_local objects are still there:
// for per-thread state that must be handed back at the end. mingw-w64's emulated thread-local
// storage is released before C++ thread_local destructors that were registered after its
// first use run, so such state keeps no destructor and registers here. At most 8 functions
// per process; each runs once at the end of every thread that registered it. 0, or -1 when
// the table is full.
int HXCAtThreadEnd(void (*fn)());
