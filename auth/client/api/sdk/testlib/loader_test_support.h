// Test support for the loaders' tests: temporary directories that hold a library installation,
// scenarios run in a child process (the loaders' state is process-wide and is set up once per
// process), and small file helpers.
#ifndef QLNSAT_LOADER_TEST_SUPPORT_H
#define QLNSAT_LOADER_TEST_SUPPORT_H

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace loader_test {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/qlnsat_loader_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p != nullptr ? p : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // A directory below this one (made when missing).
    std::string dir(const std::string &name) const
    {
        std::string d = file(name);
        fs::create_directories(d);
        return d;
    }

  private:
    std::string path_;
};

inline void copy_file(const std::string &from, const std::string &to)
{
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

// Whether the shared object at path is loaded in this process (without changing its count).
inline bool is_open(const std::string &path)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    dlclose(h);
    return true;
}

inline int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    for (const std::string &l : lines_of(text))
        n += l == line;
    return n;
}

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Environment variables of the loaders that a test must not inherit.
inline void clear_loader_environment()
{
    for (const char *v : {"KQR_LOG", "KQR_HOME_DIR", "KQR_USE_LIBPATH", "KQR_DATA_DIR",
                          "QLNSat_API_DEBUG_LEVEL", "QLNSat_API_DEBUG_FILE",
                          "QLNSAT_FAKE_INIT_RESULT", "QLNSAT_FAKE_TERM_RESULT",
                          "QLNSAT_FAKE_INIT_CALLS", "QLNSAT_FAKE_LOAD_LOG", "QLNSAT_FAKE_ANSWER"})
        unsetenv(v);
}

// The wait status of body run in a child process, with a fresh copy of the loaders' state (the
// parent never loads anything) and none of their environment; the child's failures are
// reported by the child itself. A child that does not finish within seconds is killed by
// SIGALRM.
inline int child_status(const std::function<void()> &body, unsigned seconds)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        clear_loader_environment();
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

// Runs body as child_status does and fails the test unless the child passed.
inline void run_isolated(const std::function<void()> &body, unsigned seconds = 60)
{
    int status = child_status(body, seconds);
    ASSERT_NE(status, -1) << "no child process";
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "the scenario died by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    else
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed (see above)";
}

#if defined(LOADER_T_SO) && defined(REAL_T_SO)
// An installation of the real loader library and the real authentication library: the
// build's library directory, or (without the library) a directory that holds a copy of the
// loader library alone, into which install_library() puts the library later. The library's
// data directories are temporary.
struct RealInstall {
    TempDir tmp;
    std::string lib;
    std::string library;
    std::string trace = tmp.file("trace");

    explicit RealInstall(bool with_library = true)
    {
        if (with_library) {
            lib = fs::path(REAL_T_SO).parent_path().string();
        } else {
            lib = tmp.dir("lib");
            copy_file(LOADER_T_SO, lib + "/libqlnsat4L_t.so");
        }
        library = lib + "/libqlnsat_t.so";
    }
    void install_library() const { copy_file(REAL_T_SO, library); }
    void use(int level) const
    {
        setenv("KQR_USE_LIBPATH", lib.c_str(), 1);
        setenv("KQR_DATA_DIR", tmp.dir("data").c_str(), 1);
        setenv("KQR_LHC_DIR", tmp.dir("lhc").c_str(), 1);
        setenv("QLNSat_API_DEBUG_LEVEL", std::to_string(level).c_str(), 1);
        setenv("QLNSat_API_DEBUG_FILE", trace.c_str(), 1);
    }
    std::string traces() const
    {
        fflush(nullptr);
        return read_file(trace);
    }
    // Trace lines that hold part.
    int count(const std::string &part) const
    {
        int n = 0;
        for (const std::string &l : lines_of(traces()))
            n += contains(l, part);
        return n;
    }
    // The library's own function of that name, as loaded in this process (null when the library
    // is not loaded).
    void *own(const char *name) const
    {
        void *h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr)
            return nullptr;
        void *fn = dlsym(h, name);
        dlclose(h);
        return fn;
    }
};
#endif

}  // namespace loader_test

#endif  // QLNSAT_LOADER_TEST_SUPPORT_H
