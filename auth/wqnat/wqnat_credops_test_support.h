// What the tests of the credential commands share: the report frame and message lines as the
// tool prints them, and a profile that trusts a test PKI's authorities.
#ifndef WQNAT_CREDOPS_TEST_SUPPORT_H
#define WQNAT_CREDOPS_TEST_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "wqnat_test_support.h"

namespace wqnat_test {

// The report frame of printHeader and printFooter.
inline std::string header(const std::string &title)
{
    return "\n" + title + "\n----------------------\n----------------------\n\n";
}
inline const std::string kFooter = "\n----------------------\n";

// An error line of the command and a plain line of it.
inline std::string error(const std::string &command, int number, const std::string &text)
{
    return "\nwqnat " + command + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}
inline std::string plain(const std::string &command, const std::string &text)
{
    return "\nwqnat " + command + " " + text + "\n";
}

#ifdef WQNAT_BIN
// One command line and what it must print on standard output (without the line end the tool
// ends every run with) and exit with.
struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
};

// Runs the rows in order on one profile; false when the tool could not be run at all.
inline bool run_rows(Wqnat &tool, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = tool.run(r.args);
        if (res.skipped)
            return false;
        EXPECT_EQ(r.out + "\n", res.out);
        EXPECT_EQ(r.status, res.status);
    }
    return true;
}

// Makes the tool's root profile trust the PKI's root and broker authorities, through the
// library itself in a child that sees the same system paths as the tool. False when that
// could not be done.
inline bool trust_test_authorities(Wqnat &tool, const qlns::testpki::Pki &pki)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!private_system_paths(tool.dir().file("ns"), tool.etc_wqn(), tool.opt_qlns()))
            _exit(3);
        for (const auto &e : tool.env())
            setenv(e.first.c_str(), e.second.c_str(), 1);
        void *h = nullptr;
        if (qlnsAtInitEx(nullptr, &h, nullptr, 0, 0, 0) != 0)
            _exit(4);
        for (const qlns::testpki::Cert *c : {&pki.root(), &pki.broker()}) {
            std::string pem = c->pem();
            if (qlnsAtAddTrust(h, pem.data(), nullptr) != 0)
                _exit(5);
        }
        qlnsAtTerminate(h);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif  // WQNAT_BIN

}  // namespace wqnat_test

#endif  // WQNAT_CREDOPS_TEST_SUPPORT_H
