/*
 * The host UUID loader (libhostidL_t.so): opens the host UUID library libhostid_t.so on command
 * and counts the loads it hands out, so that every part of a process shares one open copy. The
 * opened file counts as the host UUID library only when it has uuid_terminate.
 *
 * Two exports share one table and one count (a load through one and an unload through the
 * other match); each takes the command "Load" (the handle is stored through the second
 * argument) or "Unload" (the pointer is only tested for null), compared exactly:
 *   uuidLibraryControl     finds the library by its bare name, or as PKG_INSTALL_ROOT followed
 *                          directly by the name
 *   uuidLibraryControlNew  finds it as <root>//lib//libhostid_t.so, or without a root as
 *                          [PKG_INSTALL_ROOT]/etc/qx/uuid/lib//libhostid_t.so
 * A privileged process opens only an absolute path whose file and directories root alone can
 * change (the loaders' trusted-file rule); it reads the environment only when not set-user-id.
 * Answers: 0; 3 out of memory; 17 a null handle pointer or a path longer than the loader's
 * 2048-byte buffer; 18 an unknown command or an unload with nothing loaded; 19 the library
 * cannot be opened; 20 it has no uuid_terminate. All commands of all threads are serialised.
 */
#ifndef UUID_LIBRARY_CONTROL_H
#define UUID_LIBRARY_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int uuidLibraryControl(const char *command,
                                                              void **handle);
__attribute__((visibility("default"))) int uuidLibraryControlNew(const char *command,
                                                                 void **handle,
                                                                 const char *root);

typedef int (*uuidLibraryControl_fn)(const char *command, void **handle);
typedef int (*uuidLibraryControlNew_fn)(const char *command, void **handle, const char *root);

#ifdef __cplusplus
}
#endif

#endif /* UUID_LIBRARY_CONTROL_H */
