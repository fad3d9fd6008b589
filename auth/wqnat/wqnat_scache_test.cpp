// The session cache commands through the built tool over the build's library: the checks of
// setsessioncacheparams and what it stores, the report of showsessioncacheparams for each
// storage, removesessioncache with its question, deleteexpiredsessions over real session
// files, and a session that a later process resumes at the test broker.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_atssl_test_support.h"
#include "wqnat_scache.h"

namespace {

using namespace wqnat_test;

const std::string kSection = "Client\\SSL\\Session Cache";

const std::string kSetUsage =
    "\nwqnat setsessioncacheparams Usage: wqnat setsessioncacheparams {[-n <session cache name>] "
    "[-m <max sessions>] [-u {on|off}] [-s {1|2|3}]}\n";

// An option refused by setsessioncacheparams: the 7005 line followed by the usage. The text may
// carry a newline of its own, as the one for a missing value does.
std::string setError(const std::string &text)
{
    return "\nwqnat setsessioncacheparams ERROR Q-18-7005 " + text + "\n" + kSetUsage + "\n";
}

const std::string kUpdated = frame_head("setsessioncacheparams") +
                             "Successfully updated the session cache parameters\n" + kFoot + "\n";

// The report of showsessioncacheparams for a cache without a name of its own.
std::string report(const std::string &size, const std::string &inUse, const std::string &words)
{
    // The tabs after the name and size labels come from the catalog printing, which also leaves
    // one after the yes or no; the tab before the storage words is written by the handler itself.
    return frame_head("showsessioncacheparams") + "Session cache name:\tsession_cache\n" +
           "Maximum cache size:\t" + size + "\n" + "Session cache in use:   " + inUse + "\t\n" +
           "Session cache storage:   \t" + words + "\n" + kFoot + "\n";
}

std::string sessions_dir(const Wqnat &tool)
{
    return tool.profile_dir(false) + "/sessions";
}

// A session file as the library writes one: a TLS session created at the time, with a lifetime.
bool write_session(const std::string &path, long created, long timeout, unsigned char id)
{
    // SSL_CIPHER_find looks a cipher up through an SSL object, which is the only use of ctx and
    // ssl here. OpenSSL's free functions take null, so the releases at the end need no branch
    // whichever step failed.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    const unsigned char aes128[2] = {0x13, 0x01};
    const SSL_CIPHER *cipher = ssl != nullptr ? SSL_CIPHER_find(ssl, aes128) : nullptr;
    SSL_SESSION *s = SSL_SESSION_new();
    unsigned char sid[32], key[48];
    // The caller's id fills the whole session id, so files written with different ids hold
    // different sessions. The key is a fixed filler; no handshake is made with it here.
    std::fill(std::begin(sid), std::end(sid), id);
    std::fill(std::begin(key), std::end(key), 7);
    bool ok = s != nullptr && cipher != nullptr && SSL_SESSION_set_cipher(s, cipher) == 1 &&
              SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) == 1 &&
              SSL_SESSION_set1_id(s, sid, sizeof sid) == 1 &&
              SSL_SESSION_set1_master_key(s, key, sizeof key) == 1 &&
              SSL_SESSION_set_time(s, created) != 0 && SSL_SESSION_set_timeout(s, timeout) != 0;
    BIO *b = BIO_new(BIO_s_mem());
    ok = ok && b != nullptr && PEM_write_bio_SSL_SESSION(b, s) == 1;
    if (ok) {
        // data points into memory the BIO owns and is not null-terminated, so it is copied by
        // length into a string before BIO_free releases it.
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::ofstream(path) << std::string(data, size_t(n));
    }
    BIO_free(b);
    SSL_SESSION_free(s);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ok;
}

TEST(SessionCacheSettings, ValuesAreCheckedBeforeAnythingIsWritten)
{
    // The last column is the exit status, 1 where the handler returns 7001 and 2 where it returns
    // 7002. The long form passes the value checks, since -m 5 is valid, and fails only because
    // --name is left unconsumed.
    const std::vector<Case> rows = {
        {"a name alone", {"-n", "x"}, setError("atleast one of -m or -u should be specified"), 1},
        {"storage 0", {"-s", "0"}, setError("invalid value with -s"), 1},
        {"storage above 15", {"-s", "16"}, setError("invalid value with -s"), 1},
        {"storage no number", {"-s", "disk"}, setError("invalid value with -s"), 1},
        {"size no number", {"-m", "abc"}, setError("invalid value with -m"), 1},
        {"size 0", {"-m", "0"}, setError("invalid value with -m"), 1},
        {"size beyond int", {"-m", "4294967396"}, setError("invalid value with -m"), 1},
        {"in use upper case", {"-u", "ON"}, setError("invalid value with -u"), 1},
        {"size without value", {"-m", "-u", "on"}, setError("Value not specified for option -m\n"), 1},
        {"a long form", {"--name", "x", "-m", "5"},
         "\nwqnat setsessioncacheparams ERROR Q-18-7002 Unrecognized tokens found\n\n" + kSetUsage +
             "\n",
         2},
    };
    for (const Case &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh tool for each row, so a session cache section found afterwards could only come
        // from the refused command.
        Wqnat tool;
        Result res = tool.run(with_command("setsessioncacheparams", r.args));
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
        EXPECT_FALSE(has_section(tool, kSection));
    }
}

TEST(SessionCacheSettings, StoredValuesAreShownWithTheirStorageWords)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        long storage;  // CacheStorage afterwards
        std::string shown;
    };
    // The stored number is the option's value, with 8 added in the rows that include the disk bit:
    // 2 is stored as 10 and 3 as 11, while 1 and 5 stay as they are. The rows without -m expect
    // the size 20480, and the row without -s expects storage 1.
    const std::vector<Row> rows = {
        {"size only", {"-m", "100"}, 1, report("100", "no", "in-memory")},
        {"memory and database bits", {"-s", "5"}, 5, report("20480", "no", "in-memory")},
        {"disk", {"-s", "2"}, 10, report("20480", "no", "on-disk (file based)")},
        {"both", {"-s", "3"}, 11, report("20480", "no", "in-memory,on-disk (file based)")},
        {"named, switched on", {"-n", "mine", "-u", "off", "-s", "1"}, 1,
         frame_head("showsessioncacheparams") + "Session cache name:\tmine\n" +
             "Maximum cache size:\t20480\nSession cache in use:   no\t\n" +
             "Session cache storage:   \tin-memory\n" + kFoot + "\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Wqnat tool;
        Result res = tool.run(with_command("setsessioncacheparams", r.args));
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, kUpdated);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(conf_int(tool, kSection, "CacheStorage"), r.storage);
        res = tool.run({"showsessioncacheparams"});
        EXPECT_EQ(res.out, r.shown);
        EXPECT_EQ(res.status, 0);
    }
    // Values an administrator wrote into the file.
    Wqnat tool;
    // The command creates the section, then the loop overwrites CacheStorage directly, which also
    // reaches 0, a value that -s refuses. 6 is disk and database without memory, 7 is all three.
    ASSERT_EQ(tool.run({"setsessioncacheparams", "-m", "7"}).status, 0);
    for (const auto &[stored, words] : std::vector<std::pair<unsigned, std::string>>{
             {0, "in-memory"}, {1, "in-memory"}, {6, "on-disk (db based)"}, {7, "in-memory,on-disk (db based)"}}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(conf_put_int(tool, kSection, "CacheStorage", stored));
        EXPECT_EQ(tool.run({"showsessioncacheparams"}).out, report("7", "no", words));
    }
}

TEST(SessionCacheSettings, SwitchingTheCacheOnPreparesTheSessionTickets)
{
    Wqnat tool;
    Result res = tool.run({"setsessioncacheparams", "-u", "on", "-s", "3"});
    EXPECT_EQ(res.out, kUpdated);
    EXPECT_EQ(conf_int(tool, kSection, "CacheMode"), 3);
    EXPECT_EQ(conf_int(tool, kSection, "TicketKeyTimeout"), 2592000);
    EXPECT_EQ(conf_raw(tool, kSection, "TicketKeyId").size(), 34u);  // 32 digits in quotes
    EXPECT_EQ(tool.run({"showsessioncacheparams"}).out,
              report("20480", "yes", "in-memory,on-disk (file based)"));
    // CacheMode goes from 3 to 0 through this command alone, so an in_use of 0 has to reach the
    // library as a real setting, distinct from the -1 of an option that was not given.
    ASSERT_EQ(tool.run({"setsessioncacheparams", "-u", "off"}).status, 0);
    EXPECT_EQ(conf_int(tool, kSection, "CacheMode"), 0);
}

TEST(SessionCacheSettings, ShowWithoutACacheAndWithStrayOptions)
{
    Wqnat tool;
    Result res = tool.run({"showsessioncacheparams"});
    EXPECT_EQ(res.out, frame_head("showsessioncacheparams") +
                           "\nwqnat showsessioncacheparams  ERROR Q-18-7172 Session cache not "
                           "initialized\n\n" +
                           kFoot + "\n");
    EXPECT_EQ(res.status, 172);
    res = tool.run({"showsessioncacheparams", "-x", "1"});
    EXPECT_EQ(res.out,
              "\nwqnat showsessioncacheparams  ERROR Q-18-7002 Unrecognized tokens found\n\n"
              "\nwqnat showsessioncacheparams  Usage: wqnat showsessioncacheparams\n\n");
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(tool.run({"showsessioncacheparams", "x"}).status, 255);
    res = tool.run({"setsessioncacheparams", "--help"});
    // Only the first 90 characters, up to the end of the -n part, are compared here; the search
    // below then covers the end of the parameter list.
    EXPECT_EQ(res.out.substr(0, 90),
              "\nwqnat setsessioncacheparams Usage: wqnat setsessioncacheparams {[-n <session cache "
              "name>]");
    EXPECT_NE(res.out.find("     3 --> both in-memory and on-disk.\n\n\n"), std::string::npos);
    EXPECT_EQ(res.status, 0);
}

// A cache with on-disk sessions and one stand-in session file.
void with_stored_session(Wqnat &tool)
{
    // On-disk storage is chosen first because ofstream creates a file but not a missing directory.
    // The function returns void since the ASSERT macros leave it with a plain return; they end
    // this helper, not the test that called it.
    ASSERT_EQ(tool.run({"setsessioncacheparams", "-s", "3"}).status, 0);
    ASSERT_TRUE(write_session(sessions_dir(tool) + "/s1", long(time(nullptr)), 3600, 1));
}

const std::string kQuestion = "Do you really want to delete the session cache(y/n) ? ";

TEST(SessionCacheRemoval, OnlyALowerCaseYRemovesTheCache)
{
    struct Row {
        const char *name;
        std::string answer;
    };
    // The character with code 4 is Ctrl-D, which a terminal reading by lines turns into end of
    // input. The other answers show that case matters and that a word merely starting with y is
    // not accepted.
    for (const Row &r : std::vector<Row>{{"upper case", "Y"}, {"a longer word", "yes"},
                                         {"end of input", "\x04"}, {"no", "n"}}) {
        SCOPED_TRACE(r.name);
        Wqnat tool;
        with_stored_session(tool);
        Result res = tool.run_pty({"removesessioncache"}, {{kQuestion, r.answer}});
        std::string out = res.out;
        // The pseudo-terminal turns each newline into carriage return and newline; with the former
        // dropped, the same expected texts serve as for plain output.
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        EXPECT_EQ(out.substr(0, kQuestion.size() + 1), "\n" + kQuestion);
        const std::string tail = frame_head("removesessioncache") +
                                 "\nAborted session cache removal\n" + kFoot + "\n";
        // Only the start and the end are compared, because the echoed answer may stand between
        // them. min keeps the start position from wrapping below zero when the output is shorter
        // than the tail.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << out;
        EXPECT_EQ(res.status, 173);
        EXPECT_TRUE(has_section(tool, kSection));
        EXPECT_EQ(files_in(sessions_dir(tool)), std::vector<std::string>{"s1"});
    }
    Wqnat tool;
    with_stored_session(tool);
    // The cache was set up without a name of its own, yet -n x still removes the settings section
    // and the session files.
    Result res = tool.run_pty({"removesessioncache", "-n", "x"}, {{kQuestion, "y"}});
    EXPECT_NE(res.out.find("Successfully removed the session cache\r\n"), std::string::npos)
        << res.out;
    EXPECT_EQ(res.status, 0);
    EXPECT_FALSE(has_section(tool, kSection));
    EXPECT_TRUE(files_in(sessions_dir(tool)).empty());
}

TEST(SessionCacheRemoval, SilentAndKeepRemoveTheSessionsOnly)
{
    Wqnat tool;
    with_stored_session(tool);
    Result res = tool.run({"removesessioncache", "-s", "-k"});
    EXPECT_EQ(res.out, frame_head("removesessioncache") +
                           "Successfully removed the session cache\n" + kFoot + "\n");
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(has_section(tool, kSection));
    // 11 is what -s 3 stored during the setup, so -k left the value untouched while the files
    // went.
    EXPECT_EQ(conf_int(tool, kSection, "CacheStorage"), 11);
    EXPECT_TRUE(files_in(sessions_dir(tool)).empty());

    // -k takes no value, so the word after it throws before anything is removed. The usage line
    // shows two blanks where the error shows one, because here the usage header ends in a blank
    // and the error header does not.
    res = tool.run({"removesessioncache", "-k", "yes"});
    EXPECT_EQ(res.out, "\nwqnat removesessioncache ERROR Q-18-7005 Option -k does not expect a "
                       "value\n\n\nwqnat removesessioncache  Usage: wqnat removesessioncache [-n "
                       "<session cache name>] [-k] [-s]\n\n");
    EXPECT_EQ(res.status, 1);
}

TEST(SessionCacheRemoval, DeleteExpiredSessionsKeepsTheFreshOnes)
{
    Wqnat tool;
    // A cache in use, but in memory only.
    ASSERT_EQ(tool.run({"setsessioncacheparams", "-u", "on", "-s", "1"}).status, 0);
    Result res = tool.run({"deleteexpiredsessions"});
    EXPECT_EQ(res.out, frame_head("DeleteExpiredSessions") +
                           "\nwqnat deleteexpiredsessions  ERROR Q-18-7172 Session cache not "
                           "initialized\n\n" +
                           kFoot + "\n");
    // This handler returns the library's 0x6016 itself; 22 is its low byte, 0x16.
    EXPECT_EQ(res.status, 22);

    ASSERT_EQ(tool.run({"setsessioncacheparams", "-s", "2"}).status, 0);
    long now = long(time(nullptr));
    // With a lifetime of 3600 seconds, fresh was created 60 seconds ago and has 3540 left, while
    // old was created 7200 seconds ago and expired 3600 seconds ago. Different ids keep them two
    // sessions.
    ASSERT_TRUE(write_session(sessions_dir(tool) + "/fresh", now - 60, 3600, 1));
    ASSERT_TRUE(write_session(sessions_dir(tool) + "/old", now - 7200, 3600, 2));
    res = tool.run({"deleteexpiredsessions"});
    EXPECT_EQ(res.out, frame_head("DeleteExpiredSessions") + "Delete Expired Sessions Successful\n" +
                           kFoot + "\n");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(files_in(sessions_dir(tool)), std::vector<std::string>{"fresh"});
}

// The library's refusals, from the stand-in library: each command's own failure text and result.
TEST(SessionCacheRefusals, EachCommandReportsTheLibrarysFailure)
{
    // The name of each case is the stand-in's answer.
    const std::vector<Case> rows = {
        {"qlnsAtSessionCacheInit=0x6001", {"setsessioncacheparams", "-m", "5"},
         frame_head("setsessioncacheparams") +
             "\nwqnat setsessioncacheparams ERROR Q-18-7171 Failed to initialize the session cache "
             "parameters\n\n" + kFoot + "\n",
         171},
        {"qlnsAtSessionCacheGetParams=0x6001", {"showsessioncacheparams"},
         frame_head("showsessioncacheparams") +
             "\nwqnat showsessioncacheparams  ERROR Q-18-7172 Failed to retrieve session cache "
             "parameters.\n\n" + kFoot + "\n",
         172},
        {"qlnsAtDeleteExpiredSessions=0x6001", {"deleteexpiredsessions"},
         frame_head("DeleteExpiredSessions") + "Delete Expired Sessions Failed\n" + kFoot + "\n", 1},
        {"qlnsAtSessionCacheRemove=0x6001", {"removesessioncache", "-s"},
         frame_head("removesessioncache") +
             "\nwqnat removesessioncache ERROR Q-18-7173 Failed to remove the session cache\n\n" +
             kFoot + "\n",
         173},
    };
    // The handlers for setting, showing and removing replace 0x6001 by their own number, so their
    // statuses differ; the delete handler passes it through and ends with 1, its low byte.
    for (const Case &r : rows) {
        SCOPED_TRACE(r.name);
        Wqnat tool(WQNAT_FAKE_HOME);
        tool.set("QLNSAT_FAKE_ANSWER", r.name);
        Result res = tool.run(r.args);
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
    }
}

TEST(SessionCacheAnswer, OneWordIsReadAndBounded)
{
    struct Row {
        std::string input;
        bool got;
        std::string word;
    };
    // Well over the 1022 characters that are kept, so the last row checks that 978 of them are
    // dropped and the call still succeeds.
    const std::string longWord(2000, 'y');
    for (const Row &r : std::vector<Row>{{"  y\n", true, "y"},
                                         {"\n\ty rest\n", true, "y"},
                                         {"", false, ""},
                                         {"   \n", false, ""},
                                         {longWord + " y", true, std::string(1022, 'y')}}) {
        SCOPED_TRACE(r.input.substr(0, 20));
        // The const_cast only meets fmemopen's signature: mode "r" does not write to the buffer. A
        // buffer of size zero may be refused by fmemopen, so /dev/null serves as the input that
        // ends at once.
        FILE *in = fmemopen(const_cast<char *>(r.input.data()), r.input.size(), "r");
        if (r.input.empty())
            in = fopen("/dev/null", "r");
        ASSERT_NE(in, nullptr);
        // The old content must be gone in every row, also where no word is found.
        std::string word = "before";
        EXPECT_EQ(readAnswerWord(in, word), r.got);
        EXPECT_EQ(word, r.word);
        fclose(in);
    }
}

}  // namespace
