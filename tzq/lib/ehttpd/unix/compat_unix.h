// The records of the embedded web server's platform layer on Unix.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

// A recursive POSIX mutex.
struct _os_cs {
  pthread_mutex_t mutex;
};
typedef struct _os_cs os_critical_section_t;

// A started child.
struct process_ctx {
  char name[64];  // the program's base name
  pid_t pid;
};

struct qxsysinfo {
  char osname[256];
  char osrelease[256];
  char cputype[256];
};

// The dispatch's answer to a URI with a query, as this build spells it.
constexpr const char* kQueryNotSupportedText = "query not support in embedded dremxd";
