/*
 * The types of a mutex and a condition, for headers whose records hold one: the platform's own
 * on Unix, the POSIX-thread emulation's on Windows. Only types, and no POSIX name is mapped
 * here, so a C++ unit that also meets the toolchain's own <pthread.h> (through the standard
 * library) may include such headers in any order; the sources that lock include
 * client/osd/at_os_pthread.h.
 */
#ifndef AT_OS_THREAD_TYPES_H
#define AT_OS_THREAD_TYPES_H

#ifndef _WIN32
#include <pthread.h>
typedef pthread_mutex_t at_os_mutex_t;
typedef pthread_cond_t at_os_cond_t;
#else
#include "client/osd/Windows_NT/pthread/at_pthread.h"
typedef at_pthread_mutex_t at_os_mutex_t;
typedef at_pthread_cond_t at_os_cond_t;
#endif

#endif /* AT_OS_THREAD_TYPES_H */
