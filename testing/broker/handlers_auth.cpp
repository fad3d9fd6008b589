/*
 * Plays the broker's side of a login as three handlers that share two kinds of state. What belongs
 * to one connection (user, question number, round count, verdict) lives in session.state as
 * strings, while the configured answers and the recordings live in a State behind a mutex. Type 5
 * moves from the command token through questions and extra rounds to a verdict. Type 16 issues a
 * credential only on a connection that 5 or 15 has already marked as accepted.
 */
#include "broker/handlers_auth.h"

#include <chrono>

namespace qlns::testbroker {

namespace {

Reply one(uint32_t type, const std::string &payload = "")
{
    Reply r;
    r.packets.push_back(Packet{type, 0, payload});
    return r;
}

}  // namespace

// Looks for each =" pair and takes as key what lies between the preceding space or '<' and the
// '='. For <command="Renew" username="a""b"> it gives command = Renew and username = a"b. An '='
// without a quote after it stops the scan but keeps the pairs found so far, a repeated key keeps
// its last value, and an unterminated value runs to the end of the text.
std::map<std::string, std::string> parse_command(const std::string &text)
{
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        if (eq == std::string::npos || eq + 1 >= text.size() || text[eq + 1] != '"')
            break;
        size_t k = text.find_last_of(" <", eq);
        std::string key = text.substr(k == std::string::npos ? i : k + 1,
                                      eq - (k == std::string::npos ? i : k + 1));
        std::string value;
        size_t j = eq + 2;
        for (; j < text.size(); j++) {
            if (text[j] == '"') {
                // Two quotes in a row stand for one literal quote; the extra j++ skips the second
                // so that it is not taken as the closing one.
                if (j + 1 < text.size() && text[j + 1] == '"') {
                    value += '"';
                    j++;
                    continue;
                }
                break;
            }
            value += text[j];
        }
        out[key] = value;
        i = j + 1;
    }
    return out;
}

AuthHandlers::AuthHandlers(Broker &broker, const qlns::testpki::Pki &pki, AuthAnswers answers)
    : state_(std::make_shared<State>())
{
    state_->answers = std::move(answers);
    std::shared_ptr<State> st = state_;
    // The handler of 16 keeps this plain pointer, so the PKI has to outlive the broker's handlers.
    const qlns::testpki::Pki *p = &pki;

    broker.on(5, [st](const Packet &req, Session &session) {
        AuthAnswers a;
        {
            std::unique_lock<std::mutex> lock(st->mu);
            // A session without "rounds" is at its first token. The key is set only further down,
            // so both tests of it within one call agree.
            if (session.state.count("rounds") == 0) {
                st->commands.push_back(req.payload);
                st->waiting++;
                st->cv.notify_all();
                // Waiting gives up the mutex, so release() and set() can run meanwhile. The count
                // is raised and announced beforehand for held() to see, and the answers are copied
                // afterwards, so a set() made during the hold applies to this request.
                st->cv.wait(lock, [&] { return !st->hold; });
                st->waiting--;
            } else if (session.state.count("question") != 0) {
                st->received_answers.push_back(req.payload);
            }
            // The rest of the round works on this copy without the lock. Each round copies again,
            // so a set() in mid-login affects the rounds still to come.
            a = st->answers;
        }
        // The first token carries the command; later ones are the plug-in's.
        if (session.state.count("rounds") == 0) {
            // Keys missing from the command read as empty strings. The count() test below keeps an
            // unknown user with an empty password from matching the empty entry that operator[]
            // would create.
            auto cmd = parse_command(req.payload);
            session.state["user"] = cmd["username"];
            session.state["domain"] = cmd["domain"];
            session.state["password_ok"] =
                a.passwords.empty() || (a.passwords.count(cmd["username"]) != 0 &&
                                        a.passwords[cmd["username"]] == cmd["password"])
                    ? "1"
                    : "0";
            session.state["rounds"] = "0";
        }
        // The questions come first, one a round; a wrong answer is remembered for the verdict.
        size_t q = session.state.count("question") ? std::stoul(session.state["question"]) : 0;
        // q is the number of questions already put, so this token answers question q - 1. With two
        // questions, the first token has q = 0 and gets question 0; the second is checked against
        // answer 0 and gets question 1; the third is checked against answer 1 and moves on.
        if (session.state.count("question") != 0 && q > 0 && q <= a.questions.size() &&
            req.payload != a.questions[q - 1].second)
            session.state["password_ok"] = "0";
        if (q < a.questions.size()) {
            session.state["question"] = std::to_string(q + 1);
            return one(5, a.questions[q].first);
        }
        int rounds = std::stoi(session.state["rounds"]);
        // With extra_rounds = 2 the stored count goes 0, 1, 2: two tokens are answered "more" and
        // the next one reaches the verdict.
        if (rounds < a.extra_rounds) {
            session.state["rounds"] = std::to_string(rounds + 1);
            return one(5, "more");
        }
        // A bad password is refused only here, after the questions and extra rounds have run their
        // course.
        if (session.state["password_ok"] != "1")
            return one(9);
        session.state["accepted"] = "1";
        return one(1);
    });
    broker.on(15, [st](const Packet &req, Session &session) {
        std::lock_guard<std::mutex> lock(st->mu);
        st->commands.push_back(req.payload);
        // Counts down in the shared answers, across all connections. With 2 and accept_renewal
        // true, the replies are 9, 9, then 1.
        if (st->answers.refused_renewals > 0) {
            st->answers.refused_renewals--;
            return one(9);
        }
        if (!st->answers.accept_renewal)
            return one(9);
        session.state["accepted"] = "1";
        return one(1);
    });
    broker.on(16, [st, p](const Packet &, Session &session) {
        if (session.state["accepted"] != "1")
            return one(9);
        long seconds;
        {
            // Held only to read the validity, so issuing the certificate does not block the other
            // handlers.
            std::lock_guard<std::mutex> lock(st->mu);
            seconds = st->answers.web_credential_seconds;
        }
        // The type comes from the announcement (6), whose handler in ProxyHandlers stores it in
        // the session; it is empty if there was none.
        std::string type = session.state.count("auth_type") ? session.state["auth_type"] : "";
        qlns::testpki::Cert c =
            p->credential(session.state["user"], session.state["domain"], type,
                          qlns::testpki::Type::WebCredential, nullptr, nullptr, seconds);
        return one(8, c.pem());
    });
}

void AuthHandlers::set(const AuthAnswers &answers)
{
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->answers = answers;
}

std::vector<std::string> AuthHandlers::commands() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->commands;
}

std::vector<std::string> AuthHandlers::answers() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->received_answers;
}

void AuthHandlers::hold()
{
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->hold = true;
}

bool AuthHandlers::held(int ms)
{
    std::unique_lock<std::mutex> lock(state_->mu);
    // Returns true at once if a request is already waiting, and false if the time runs out first.
    return state_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return state_->waiting > 0; });
}

void AuthHandlers::release()
{
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->hold = false;
    state_->cv.notify_all();
}

}  // namespace qlns::testbroker
