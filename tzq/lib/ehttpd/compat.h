// The embedded web server's platform layer: locks, descriptor settings, file and account
// operations, child processes and system information. The server calls only these for the
// operating system; the implementation for each platform is below unix/ and windows/.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include "lib/ehttpd/windows/compat_win.h"
#else
#include "lib/ehttpd/unix/compat_unix.h"
#endif
#include "lib/ehttpd/qx_vector.h"

struct conn;

// A lock the thread holding it may take again.
void init_critical_section(os_critical_section_t* cs);
void enter_critical_section(os_critical_section_t* cs);
void leave_critical_section(os_critical_section_t* cs);
void destroy_critical_section(os_critical_section_t* cs);

// Adds the non-blocking flag to the descriptor's status flags; 0 or -1.
int set_non_blocking_mode(int fd);
void set_close_on_exec(int fd);

// Starts the system's socket library for the process (Windows: Winsock 2.0, once; it stays
// started); 0, or -1 when it cannot be had.
int sock_startup();
// The socket calls whose form differs between the systems. The server keeps a socket in an
// int on both (a Windows socket handle is a small kernel handle; INVALID_SOCKET reads as -1).
// Each answers as its POSIX namesake; after a failure errno holds the reason in errno's terms
// (on Windows the socket library's code mapped onto them).
int sock_close(int sock);
// Ends both directions of the connection.
int sock_shutdown(int sock);
// A connection of the listening socket, already non-blocking and closed on exec, and the
// peer's address in `sa` (`*len` its size, in and out).
int sock_accept(int lsock, struct sockaddr* sa, socklen_t* len);
// A connect that has not finished on a non-blocking socket fails with EINPROGRESS.
int sock_connect(int sock, const struct sockaddr* sa, socklen_t len);
int sock_recv(int sock, void* buf, size_t len);
// A peer that closes early gives EPIPE here instead of ending the process with SIGPIPE.
int sock_send(int sock, const void* buf, size_t len);
// poll() over sockets; with no entries it waits out the time as poll() does.
int sock_poll(struct pollfd* fds, unsigned long count, int milliseconds);
// Lets a listening socket bind its port again at once after a restart: SO_REUSEADDR on Unix;
// on Windows SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let another socket bind
// the port while the server listens on it.
int sock_reuse_address(int sock);
// The reason of the last failed socket call not made through the functions above (bind,
// listen, getsockname, getpeername, setsockopt), in errno's terms; errno is set to it as well.
int sock_errno();
// A descriptor kept in reserve, released to make room when descriptors run out (-1: this
// system's sockets draw on no such table).
int open_spare_descriptor();

// The system calls of the same names: 0 (a descriptor, a text) or -1 (none) with errno.
int my_stat(const char* path, struct stat* st);
int my_open(const char* path, int flags, int mode);
int my_remove(const char* path);
int my_rename(const char* from, const char* to);
int my_mkdir(const char* path, int mode);
char* my_getcwd(char* buf, int size);

// What shows that a file changed: its modification time to the system's finest grain, its
// size and its file id. `exists` is false when `path` names nothing; with `follow` false a
// link is not followed (the stamp is the link's own).
struct file_stamp {
  bool exists;
  long long sec;
  long nsec;
  long long size;
  unsigned long long id;
};
file_stamp get_file_stamp(const char* path, bool follow);

// `path` opened for appending (made readable by its owner alone when new, on Unix) without
// following a link at it; null when it cannot be opened that way or is a link.
FILE* open_append_no_follow(const char* path);

// The role files' trust rule: `file` (in directory `dir`) opened for reading when the
// directory and the file belong to the daemon's account and no one else may write them and
// `file` is a regular file reached without a link; else null, with the reason in `*refusal`
// when there is one to log (null when the file or directory is simply absent).
FILE* open_trusted_file(const char* dir, const char* file, const char** refusal);
// The administrator's account and group names as role files list them (Unix: the names of
// uid 0 and its group, "root" when they cannot be read).
void get_admin_names(std::string* user, std::string* group);

// Whether the account `name` is the system's superuser (Unix: uid 0; Windows: the built-in
// administrator account, without regard to case).
bool is_superuser_account(const char* name);
// The names of at most `max` groups the account `name` belongs to (Unix: the group database;
// Windows: its local groups, direct and through others); false when it cannot be read.
bool get_account_groups(const char* name, int max, std::vector<std::string>* groups);

// "/var/opt/QLNSfxqh" (Windows: ALLUSERSPROFILE + "\QLNSfxqh"), cut to the buffer; the buffer.
char* get_default_var_directory(char* buf, size_t size);
// New copies (release with free()) of the given name; on Windows the built-in administrator
// account and the computer's administrators group, the given name when they cannot be found.
char* get_admin_user(const char* name);
char* get_admin_group(const char* name);

// Starts `prog` for the connection `c` with `sock` as its standard input and output, in the
// directory `dir`, through the context's script interpreter when it names one. -2 in quiesce
// mode (nothing started), -1 when no child could be started or the program could not be run
// (logged), else 0 with the child's id and base name in `pctx` when given. The socket is the
// child's: the caller's copy is closed. `envblk` is not used on this platform.
int spawn_process(conn* c, const char* prog, char* envblk, char** envp, int sock,
                  const char* dir, process_ctx* pctx);
// Reaps the child of `pctx`, sending SIGKILL at every poll once more than one second has
// passed. Nothing without a record.
void stop_process(process_ctx* pctx);

void* my_dlsym(void* handle, const char* name);

// The kill handler's work, for the request text `text` (may be null). Unix: SIGHUP to each
// child of the daemon. Windows: with a text, the daemon's descendants end by id except those
// the text's exclusions name (kill_exclusions); the daemon stays, and nothing is ended by its
// executable's path.
void end_server_children(const char* text);

// The exclusion list of the kill handler for the request text `text` (its body, else its
// query): `own` first, then every "|"-separated part of the value of the first item named
// "exclude" (without regard to case, at the start or after "&"), each as the decimal number its
// leading digits give (0 without digits). A vector of separately allocated 32-bit ids that
// qx_vector_destroy frees.
qx_vector* kill_exclusions(const char* text, unsigned long own);

// Process-tree operations; on Unix they do nothing and return 0 (Windows: compat_win.h).
int killprocesstree(unsigned long pid, qx_vector* exclude, int kill);
unsigned long getprocessid(const char* name, int len);
unsigned long getparentprocessid(unsigned long pid);

// The system's name, release and machine type, each at most 254 characters. 0, or -1 when
// they cannot be read.
int get_qxsysinfo(qxsysinfo* info);
