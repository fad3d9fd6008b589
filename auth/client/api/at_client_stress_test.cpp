// Eight threads at once opening handles on shared and separate profiles, allocating, logging
// and ending them again, in the threaded library; in a process of its own so that the
// library's last end is seen.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/api/at_library.h"
#include "client/common/at_error.h"
#include "qlnsat_api.h"

namespace {

#ifndef AT_SINGLE_THREADED

constexpr int kThreads = 8;
constexpr int kRounds = 25;

int worker(int id, const std::vector<std::string> &dirs, std::atomic<int> *failures)
{
    for (int round = 0; round < kRounds; round++) {
        qlnsat_profile_t p{};
        std::string d = dirs[static_cast<size_t>((id + round) % static_cast<int>(dirs.size()))];
        p.kqr_data_dir = d.data();
        void *h = nullptr;
        if (qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) != 0 || h == nullptr) {
            (*failures)++;
            continue;
        }
        char *root = static_cast<char *>(qlnsAtAlloc(64));
        for (int i = 0; root != nullptr && i < 16; i++) {
            char *c = static_cast<char *>(qlnsAtChainAlloc(root, 32 + i));
            if (c == nullptr)
                (*failures)++;
            else
                snprintf(c, 32, "thread %d block %d", id, i);
        }
        qlnsAtFree(root);
        if (qlnsAtLogMessage(h, 3, "thread %d round %d", id, round) != 0)
            (*failures)++;
        kqrlog_msg(3, "thread %d plain %d", id, round);
        char *name = nullptr;
        if (qlnsAtGetLocalConfigFileName(h, &name) != 0 ||
            std::string(name).rfind(d, 0) != 0)
            (*failures)++;
        qlnsAtFree(name);
        if (qlnsAtTerminate(h) != 0)
            (*failures)++;
    }
    qlnsAtRemoveThreadState();
    return 0;
}

TEST(ClientStress, EightThreadsOpenUseAndEndHandlesAtOnce)
{
    at_test::TempDir lhc, top, logs;
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; i++) {
        dirs.push_back(top.path() + "/profile" + std::to_string(i));
        std::filesystem::create_directories(dirs.back());
    }
    const std::string log = logs.file("stress.log");
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        setenv("KQR_LOG", ("3:" + log).c_str(), 1);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] { worker(t, dirs, &failures); });
        for (std::thread &t : threads)
            t.join();
        CHILD_CHECK(failures == 0, 1);
        CHILD_CHECK(at_library_refcount() == 0, 2);
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        // Every thread's messages reach the one log (some may be dropped while another thread
        // applies the log's settings, never all of them).
        for (int t = 0; t < kThreads; t++)
            CHILD_CHECK(text.find("thread " + std::to_string(t) + " round ") != std::string::npos,
                      3);
        return 0;
    }));
}

#endif

}  // namespace
