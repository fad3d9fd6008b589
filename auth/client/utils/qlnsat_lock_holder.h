// For the lock tests: a child process that takes a file lock through the library and keeps it
// until it is ended (killed, so that only the process's death releases the lock).
#ifndef QLNSAT_LOCK_HOLDER_H
#define QLNSAT_LOCK_HOLDER_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client/common/at_string.h"
#include "client/utils/qlnsat_lock.h"

namespace at_test {

class LockHolder {
public:
    LockHolder(const std::string &path, bool for_writing)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            at_string_t p{nullptr, 0};
            at_strinit(&p, path.c_str());
            qlnsat_lock_t *l = flock_new(&p, &p);
            int rc = l == nullptr ? -1 : (for_writing ? QLNSAT_WLOCK(l) : QLNSAT_RLOCK(l));
            char c = rc == 0 ? 'L' : 'E';
            if (write(fds[1], &c, 1) != 1)
                _exit(2);
            for (;;)
                pause();
        }
        close(fds[1]);
        char c = 0;
        ok_ = pid_ > 0 && read(fds[0], &c, 1) == 1 && c == 'L';
        close(fds[0]);
    }
    ~LockHolder() { end(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    void end()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace at_test

#endif  // QLNSAT_LOCK_HOLDER_H
