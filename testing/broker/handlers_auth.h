// The test broker's answers to the rounds of an authentication and a renewal: the token
// exchange of an authentication (5, answered with 5 as long as the broker wants another token,
// then 1 to accept or 9 to refuse), the renewal's token exchange (15, answered with 1 or 9) and
// the web credential after an accepted authentication (16, answered with 8 and a web credential
// issued by the test PKI's broker authority for the user who authenticated). The announcement
// (6), the public key (7) and the broker's certificate (12) are answered by ProxyHandlers.
//
// The broker checks the Authenticate command's user name and password against the passwords
// it was given (none given: every user is accepted), puts its questions when it has some, and
// records every command and answer it saw; it can hold its first answer until the test lets it go. Answers
// can be changed while the broker runs; the calls are thread-safe.
#ifndef QLNS_TESTBROKER_HANDLERS_AUTH_H
#define QLNS_TESTBROKER_HANDLERS_AUTH_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"

namespace qlns::testbroker {

struct AuthAnswers {
    int extra_rounds = 0;          // 5-answers asking for another token before the verdict
    std::map<std::string, std::string> passwords;  // user -> password; empty: accept all
    bool accept_renewal = true;
    // Renewal requests refused (9) before accept_renewal decides, counted from the set() that
    // gave them: one a request, so that the first credentials of a run are refused in turn.
    int refused_renewals = 0;
    long web_credential_seconds = 3600;  // validity of an issued web credential
    // Questions put (as 5-answers carrying the text) after the command token, one a round, and
    // the answers each wants; any other answer refuses the authentication (9).
    std::vector<std::pair<std::string, std::string>> questions;
};

// The values of an Authenticate or Renew command text (command, username, password, domain);
// empty for a key that is absent. Doubled quotes inside a value are undoubled.
std::map<std::string, std::string> parse_command(const std::string &text);

class AuthHandlers {
public:
    AuthHandlers(Broker &broker, const qlns::testpki::Pki &pki, AuthAnswers answers = {});
    void set(const AuthAnswers &answers);
    // The command texts received in 5 and 15, in arrival order.
    std::vector<std::string> commands() const;
    // The answers received to the questions, in arrival order.
    std::vector<std::string> answers() const;

    // While held, the first token of an authentication is not answered until release(); held()
    // waits up to ms milliseconds for a request to be waiting so.
    void hold();
    bool held(int ms);
    void release();

private:
    struct State {
        mutable std::mutex mu;
        AuthAnswers answers;
        std::vector<std::string> commands;
        std::vector<std::string> received_answers;
        std::condition_variable cv;
        bool hold = false;
        int waiting = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_HANDLERS_AUTH_H
