// A connection handed over to a forked child against the openssl command-line server: the
// child's TLS 1.0 records are the server's, in both directions.
#include "client/conninfo/conninfo_test_support.h"

using namespace conninfo_test;
using sslcomm_test::connect_loopback;
using sslcomm_test::OpensslServer;

namespace {

TEST_F(ConnInfoTest, ChildTalksToTheOpensslServerAfterTheHandOver)
{
    // The server is a separate process and can take its credentials only from files.
    std::string key = dir_.write("key.pem", key_->private_pem());
    std::string cert = dir_.write("srv.pem", server_->pem());
    std::string chain = dir_.write("chain.pem", pki_->broker().pem());
    std::string ca = dir_.write("ca.pem", pki_->root().pem());
    // With -rev the server sends each line back reversed, which proves that it decrypted the line.
    // -Verify makes it demand a client certificate, and -naccept 1 lets it end after this
    // connection.
    OpensslServer server({"-cert", cert, "-key", key, "-cert_chain", chain, "-CAfile", ca,
                          "-Verify", "3", "-verify_return_error", "-tls1", "-cipher",
                          "AES128-SHA:@SECLEVEL=0", "-rev", "-naccept", "1"});
    ASSERT_GT(server.port, 0) << "the openssl server did not come up";
    int fd = connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    // The timeout belongs to the socket, so it also holds in the child: a missing reply ends as
    // exit code 4 instead of a hang.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    qlnsat_credential_t peer = nullptr;
    ASSERT_EQ(qlnsAtSecConnConnectEx(ch_->get(), fd, const_cast<char *>(client_cred_.c_str()), 0, "srv",
                                     QLNSAT_CONN_STATELESS, &cconn_, &peer),
              0);
    at_free(peer);
    // One line through the engine first, then the hand-over.
    int n = 0;
    ASSERT_EQ(qlnsAtSecConnWriteEx(cconn_, "engine\n", 7, &n), 0);
    std::string got;
    char buf[64];
    // A reply may come in several pieces, so reading goes on to the newline or the first error.
    // The newline stays last: "engine" returns as "enigne".
    while (got.find('\n') == std::string::npos &&
           qlnsAtSecConnReadEx(cconn_, buf, sizeof buf, 0, &n) == 0)
        got.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(got, "enigne\n");
    Info info;
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
    char *doc = nullptr;
    int len = 0;
    ASSERT_EQ(qlnsAtSecConnSerializeConnInfo(info.ci, 0, &doc, &len), 0);
    std::string text = take_text(doc, len);
    drop(&cconn_);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qlnsat_conn_info_t *ci = nullptr;
        // len counts the terminator that take_text removed from text; c_str() supplies it again.
        if (qlnsAtSecConnDeserializeConnInfo(text.c_str(), len, 0, &ci) != 0 ||
            qlnsAtSecConnInfoSetSocket(ci, fd) != 0)
            _exit(2);
        // The second line succeeds only if the first exchange left the sequence numbers and
        // chaining values right in both directions.
        for (const char *line : {"stateless\n", "second line\n"}) {
            int w = 0;
            if (qlnsAtSecConnWriteWithConnInfo(ci, line, static_cast<int>(strlen(line)), 0, &w) != 0)
                _exit(3);
            // The expected answer is the line without its newline, reversed, with the newline put
            // back: "stateless" gives "sseletats".
            std::string want(line, strlen(line) - 1);
            want = std::string(want.rbegin(), want.rend()) + "\n";
            std::string back;
            char b[64];
            while (back.size() < want.size()) {
                int r = 0;
                if (qlnsAtSecConnReadWithConnInfo(ci, b, sizeof b, 0, &r) != 0)
                    _exit(4);
                back.append(b, static_cast<size_t>(r));
            }
            if (back != want)
                _exit(5);
        }
        at_free(ci);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Dropping the connection left the descriptor open, so the parent closes its own copy here.
    close(fd);
}

}  // namespace
