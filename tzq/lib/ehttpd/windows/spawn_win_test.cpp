// Child processes of script handlers on Windows, for real under wine: the child's standard
// input and output are pumped from and to a loopback connection, through the interpreter a
// script names on its "#!" line, and both pumps end with the child.
#include <stdio.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "WinTesting.h"
#include "lib/ehttpd/defs.h"
#include "lib/platform/HXCSocket.h"
#include "lib/primitives/LogSafe.h"

namespace {

using wintest::TempDir;

const int winsock_ready = HXCSocketInit();

std::string tree_program() {
  char full[MAX_PATH];
  GetModuleFileNameA(nullptr, full, sizeof full);
  std::string p = full;
  return p.substr(0, p.find_last_of('\\') + 1) + "ehttpd_wintree_child.exe";
}

// Both ends of a loopback connection.
struct Connection {
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
  Connection() {
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int n = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(l, nullptr, nullptr);
    closesocket(l);
  }
  ~Connection() {
    if (client != INVALID_SOCKET) closesocket(client);
  }
  // Everything the server's side sends until it closes; "<no end>" when it does not within
  // 60 s.
  std::string read_to_end() {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(client, &set);
      timeval tv{1, 0};
      if (select(0, &set, nullptr, nullptr, &tv) > 0) {
        char buf[512];
        int n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
      }
      if (std::chrono::steady_clock::now() > end) return "<no end>";
    }
  }
};

DWORD exit_code_of(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return 0xFFFFFFFF;
  DWORD code = 0xFFFFFFFE;
  if (WaitForSingleObject(h, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return code;
}

struct Server {
  shttpd_ctx ctx{};
  conn c{};
  Server() { c.ctx = &ctx; }
};

TEST(WinSpawn, AHashBangScriptRunsItsInterpreterAndBothPumpsEndWithTheChild) {
  TempDir tmp;
  std::string script = tmp.file("script.cgi");
  wintest::write_file(script, "#!" + tree_program() + " echo \t \r\nthe rest is not read\r\n");
  Server s;
  Connection conn;
  process_ctx child{};
  ASSERT_EQ(spawn_process(&s.c, script.c_str(), nullptr, nullptr, static_cast<int>(conn.server),
                          tmp.path().c_str(), &child),
            0);
  EXPECT_NE(child.pid, 0u);
  send(conn.client, "hello", 5, 0);
  shutdown(conn.client, SD_SEND);  // the input pump ends the child's input
  // The output pump passes what the child wrote and then ends the connection.
  EXPECT_EQ(conn.read_to_end(), "in=hello script=" + script);
  EXPECT_EQ(exit_code_of(child.pid), 0u);
}

TEST(WinSpawn, APerlProgramRunsUnderTheContextsInterpreterAsItsOnlyArgument) {
  TempDir tmp;
  std::string prog = tmp.file("x.pl");
  wintest::write_file(prog, "print 1;\n");
  Server s;
  std::string interp = tree_program();
  s.ctx.cgi_interpreter = interp.data();
  Connection conn;
  process_ctx child{};
  ASSERT_EQ(spawn_process(&s.c, prog.c_str(), nullptr, nullptr, static_cast<int>(conn.server),
                          tmp.path().c_str(), &child),
            0);
  shutdown(conn.client, SD_SEND);
  EXPECT_EQ(conn.read_to_end(), "");
  // With the program as its one argument the test program knows no mode: code 100.
  EXPECT_EQ(exit_code_of(child.pid), 100u);
}

TEST(WinSpawn, AFailedStartIsLoggedAndEndsBothPumps) {
  TempDir tmp;
  std::string script = tmp.file("script.cgi");
  wintest::write_file(script, "#!" + tmp.file("no-such-interpreter.exe") + "\n");
  std::string log_path = tmp.file("error.log");
  Server s;
  s.ctx.error_log = fopen(log_path.c_str(), "w+");
  ASSERT_NE(s.ctx.error_log, nullptr);
  Connection conn;
  process_ctx child{};
  EXPECT_EQ(spawn_process(&s.c, script.c_str(), nullptr, nullptr, static_cast<int>(conn.server),
                          tmp.path().c_str(), &child),
            -1);
  EXPECT_EQ(child.pid, 0u);
  EXPECT_EQ(conn.read_to_end(), "") << "the output pump did not end the connection";
  fclose(s.ctx.error_log);
  std::string logged = wintest::read_file(log_path);
  // The command line (the program quoted only where it needs it) as the log shows texts.
  std::string cmd = tmp.file("no-such-interpreter.exe") + " " + script;
  EXPECT_NE(logged.find("redirect: CreateProcess(" + log_safe(cmd) + "): 2"), std::string::npos)
      << logged;
}

TEST(WinSpawn, QuiesceModeStartsNothing) {
  TempDir tmp;
  std::string script = tmp.file("script.cgi");
  wintest::write_file(script, "#!" + tree_program() + " echo\n");
  Server s;
  s.ctx.quiesce_mode = 1;
  Connection conn;
  process_ctx child{};
  EXPECT_EQ(spawn_process(&s.c, script.c_str(), nullptr, nullptr, static_cast<int>(conn.server),
                          tmp.path().c_str(), &child),
            -2);
  EXPECT_EQ(child.pid, 0u);
  // The connection is still the caller's: nothing closed it.
  EXPECT_EQ(send(conn.server, "x", 1, 0), 1);
  closesocket(conn.server);
}

}  // namespace
