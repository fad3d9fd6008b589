/*
 * The POSIX thread interface for units of the authentication side that are written against it:
 * the platform's own on Unix; on Windows the emulation of client/osd/Windows_NT/pthread, whose
 * names the POSIX ones are mapped onto here. Include it after the system headers, and never
 * together with the toolchain's own <pthread.h> in one unit.
 */
#ifndef AT_OS_PTHREAD_H
#define AT_OS_PTHREAD_H

#ifndef _WIN32
#include <pthread.h>
#else
#include "client/osd/Windows_NT/pthread/at_pthread.h"

#define pthread_mutex_t at_pthread_mutex_t
#define pthread_cond_t at_pthread_cond_t
#define pthread_once_t at_pthread_once_t
#define pthread_t at_pthread_t
#define pthread_attr_t at_pthread_attr_t
#define pthread_mutexattr_t at_pthread_mutexattr_t
#define pthread_condattr_t at_pthread_condattr_t
#define PTHREAD_MUTEX_INITIALIZER AT_PTHREAD_MUTEX_INITIALIZER
#define PTHREAD_COND_INITIALIZER AT_PTHREAD_COND_INITIALIZER
#define PTHREAD_ONCE_INIT AT_PTHREAD_ONCE_INIT
#define PTHREAD_MUTEX_NORMAL AT_PTHREAD_MUTEX_NORMAL
#define PTHREAD_MUTEX_RECURSIVE AT_PTHREAD_MUTEX_RECURSIVE
#define PTHREAD_MUTEX_DEFAULT AT_PTHREAD_MUTEX_DEFAULT

#define pthread_mutex_init at_pthread_mutex_init
#define pthread_mutex_lock at_pthread_mutex_lock
#define pthread_mutex_trylock at_pthread_mutex_trylock
#define pthread_mutex_unlock at_pthread_mutex_unlock
#define pthread_mutex_destroy at_pthread_mutex_destroy
#define pthread_cond_init at_pthread_cond_init
#define pthread_cond_timedwait at_pthread_cond_timedwait
#define pthread_cond_wait at_pthread_cond_wait
#define pthread_cond_signal at_pthread_cond_signal
#define pthread_cond_broadcast at_pthread_cond_broadcast
#define pthread_cond_destroy at_pthread_cond_destroy
#define pthread_once at_pthread_once
#define pthread_create at_pthread_create
#define pthread_self at_pthread_self
#define pthread_equal at_pthread_equal
#define pthread_exit at_pthread_exit
#define pthread_attr_init at_pthread_attr_init
#define pthread_attr_destroy at_pthread_attr_destroy
#define pthread_detach at_pthread_detach
#define pthread_mutexattr_init at_pthread_mutexattr_init
#define pthread_mutexattr_destroy at_pthread_mutexattr_destroy
#define pthread_mutexattr_settype at_pthread_mutexattr_settype
#define pthread_atfork at_pthread_atfork
#endif

#endif /* AT_OS_PTHREAD_H */
