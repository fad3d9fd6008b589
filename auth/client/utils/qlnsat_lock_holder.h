// For the lock tests: a child process that takes a file lock through the library and keeps it
// until it is ended (killed, so that only the process's death releases the lock). On Windows the
// child is the platform tests' program (AT_WIN_CHILD), which locks the file's first byte as the
// library's Windows file lock does, for writing only, until its standard input ends.
#ifndef QLNSAT_LOCK_HOLDER_H
#define QLNSAT_LOCK_HOLDER_H

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace at_test {

class LockHolder {
public:
    LockHolder(const std::string &path, bool for_writing)
    {
        if (!for_writing)
            return;  // the child has no shared lock: ok() says so
        std::string program = AT_WIN_CHILD;
        if (program.rfind("/", 0) == 0)
            program = "Z:" + program;  // a Unix path, seen by wine
        for (char &c : program)
            if (c == '/')
                c = '\\';
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE in_r = nullptr, out_w = nullptr;
        if (!CreatePipe(&in_r, &in_w_, &sa, 0))
            return;
        if (!CreatePipe(&out_r_, &out_w, &sa, 0)) {
            CloseHandle(in_r);
            return;
        }
        SetHandleInformation(in_w_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_r_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_r;
        si.hStdOutput = out_w;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string cmd = "\"" + program + "\" lock \"" + path + "\"";
        started_ = CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi_) != 0;
        CloseHandle(in_r);
        CloseHandle(out_w);
        // The child reports the lock held, or ends (the read then fails).
        char buf[16];
        DWORD n = 0;
        ok_ = started_ && ReadFile(out_r_, buf, sizeof buf - 1, &n, nullptr) && n >= 6 &&
              std::string(buf, 6) == "locked";
    }
    ~LockHolder() { end(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    void end()
    {
        if (in_w_ != nullptr) {
            CloseHandle(in_w_);  // the child lets go and ends
            in_w_ = nullptr;
        }
        if (started_) {
            WaitForSingleObject(pi_.hProcess, 30000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
            started_ = false;
        }
        if (out_r_ != nullptr) {
            CloseHandle(out_r_);
            out_r_ = nullptr;
        }
    }
    bool ok() const { return ok_; }
    unsigned long pid() const { return pi_.dwProcessId; }

private:
    HANDLE in_w_ = nullptr, out_r_ = nullptr;
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
    bool ok_ = false;
};

}  // namespace at_test

#else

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

#endif  // _WIN32

#endif  // QLNSAT_LOCK_HOLDER_H
