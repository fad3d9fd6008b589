// wqnat as users run it: start-up, dispatch, showversion and the usage screens, through the
// harness (the built tool in a namespace of its own, with the build's library or a stand-in).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_test_support.h"

namespace {

using wqnat_test::Result;
using wqnat_test::Wqnat;

// One name of a screen in its field.
std::string f(const std::string &name, size_t width)
{
    // A name as long as its field or longer is kept whole and gets no padding.
    return name.size() >= width ? name : name + std::string(width - name.size(), ' ');
}
// A full line of three names.
std::string row(const std::string &a, const std::string &b, const std::string &c)
{
    // 24 + 28 + 28 makes 80 columns before the newline.
    return f(a, 24) + f(b, 28) + f(c, 28) + "\n";
}

const std::string kTop =
    "Usage:\nwqnat <command> where command is one of the following:\t\n";
const std::string kEachHelp = "For each command's usage, type \t\"wqnat <command> --help\" \n\n";
const std::string kDetailed =
    "For a detailed list of commands use:\twqnat help [category] where category is one of the "
    "following:\n\t";

// The screen of the commands of category 1 off a broker host (also the plain screen there).
const std::string kPlainScreen = kTop + row("authenticate", "setuptrust", "showcred") +
                                 f("showversion", 24) + "\n" + kEachHelp + kDetailed + f("all", 24) +
                                 "\n";

// Each list is followed by two newlines, whether or not its last line is full. The 36 names under
// others fill 12 lines exactly, so there the two come on top of the newline that row() already
// added.
const std::string kAllScreen =
    kTop + "\ncommonly used:\n" + row("setuptrust", "showversion", "authenticate") +
    f("showcred", 24) + f("importrootcred", 28) + "\n" + "\nprincipal administration:\n" +
    row("renewcredential", "deletecred", "validateprpl") + f("validategroup", 24) + "\n" +
    "\nothers:\n" + row("addbrokerdomain", "deletebrokerdomain", "setdomaindiscoveryinterval") +
    row("removetrust", "setsecuritylevel", "showdomaindiscoveryinterval") +
    row("showallbrokerdomains", "showalltrustedcreds", "showbrokers") +
    row("showcredstore", "setcredstore", "showsecuritylevel") +
    row("showsystemtrustdir", "setsystemtrustdir", "checkclockskew") +
    row("getbrokeruuid", "restorebroker", "pullbrokerattribs") +
    row("pushbrokerattribs", "setmaxlogfilesize", "setmaxlogfiles") +
    row("setloglevel", "setbrokerlog", "setsessioncacheparams") +
    row("showsessioncacheparams", "removesessioncache", "settrustrefreshparams") +
    row("showtrustrefreshparams", "refreshtrust", "exportrootcred") +
    row("setclockskewtolerance", "showclockskewtolerance", "deleteexpiredcreds") +
    row("deleteexpiredsessions", "setfipsmode", "showfipsmode") + "\n" + "\n" + kEachHelp + "\n";

// The number repeats WQNAT_VERSION and has to move with it. fnshowversion writes the first newline
// and wqnatMain the second, after the handler.
const std::string kVersion = "wqnat version: 6.1.12.16\n\n";
const std::string kInitFailed =
    "\nwqnat initAtHandle ERROR Q-18-7115 Failed To Initialize Authentication Library.\n\n";

// One run and its exact result: args without the program name, env added on top of the harness's
// environment, and out the whole of standard output.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
    int status;
    std::vector<std::string> unset = {};  // variables the run goes without
};

void run_cases(Wqnat &tool, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, not a reference: the cases change the tool's environment, and the assignment
        // after the run uses this copy to keep one case's variables from reaching the next.
        const std::map<std::string, std::string> saved = tool.env();
        for (const auto &e : c.env)
            tool.set(e.first, e.second);
        for (const std::string &u : c.unset)
            tool.unset(u);
        Result r = tool.run(c.args);
        tool.env() = saved;
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.out, r.out);
        // Holds for failing commands too: their errors are expected on standard output.
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.status, r.status);
    }
}

}  // namespace

// Walks wqnatMain's paths. The exit status tells where a run ended: an unknown option reaches the
// handler and gives 7002, so 2, while a stray word or a duplicate option is refused by
// populateCommandMap and ends as -1, so 255. Of the category words tried here, just all gives 0.
TEST(Wqnat, DispatchesCommandsHelpAndCategories)
{
    Wqnat tool;
    const std::string usageLine = "\nwqnat showversion Usage: wqnat showversion\n";
    run_cases(tool, {
        {"showversion", {"showversion"}, {}, kVersion, 0},
        {"name from the environment", {"showversion"}, {{"KQR_CLI_NAME", "foo"}},
         "foo version: 6.1.12.16\n\n", 0},
        {"empty name from the environment", {"showversion"}, {{"KQR_CLI_NAME", ""}}, kVersion, 0},
        {"-j with its value before the command", {"-j", "x", "showversion"}, {}, kVersion, 0},
        {"-j alone after the command", {"showversion", "-j"}, {}, kVersion, 0},
        {"second -j reaches the command", {"showversion", "-j", "-j"}, {},
         "\nwqnat showversion ERROR Q-18-7002 Unrecognized tokens found.\n\n" + usageLine + "\n", 2},
        {"help of the command", {"showversion", "-h"}, {}, usageLine + "\n", 0},
        {"no arguments", {}, {}, kPlainScreen, 1},
        {"--help and longer", {"--helpx"}, {}, kPlainScreen, 0},
        {"help alone", {"help"}, {}, kPlainScreen, 1},
        {"help and longer alone", {"helpx"}, {}, kPlainScreen, 1},
        {"help all", {"help", "all"}, {}, kAllScreen, 0},
        {"all", {"all"}, {}, kAllScreen, 0},
        {"help common", {"help", "common"}, {}, kPlainScreen, 1},
        {"common", {"common"}, {}, kPlainScreen, 1},
        {"names match exactly", {"Showversion"}, {}, kPlainScreen, 1},
        {"help with no category word", {"help", "bogus"}, {}, kPlainScreen, 1},
        {"broker category off a broker host", {"help", "brokeradmin"}, {}, kPlainScreen, 1},
        {"stray word after the command", {"showversion", "x"}, {},
         "\nwqnat populateCommandMap ERROR Q-18-7002 Unrecognized tokens found.\n\nx\n", 255},
        {"duplicate option with values", {"showversion", "-p", "a", "-p", "b"}, {},
         "\nwqnat populateCommandMap ERROR Q-18-7123 Duplicate tokens found\n\n-p\n", 255},
    });
}

// A report that cannot be written out is a failure, whatever the command; the same commands
// written to a sink that takes everything succeed.
TEST(Wqnat, AReportThatCannotBeWrittenFails)
{
    Wqnat tool;
    tool.make_broker_profile();
    const std::vector<std::vector<std::string>> commands = {
        {"showversion"}, {"--help"}, {"showfipsmode"}, {"showcredstore"}, {"showallbrokerdomains"}};
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        // The run to /dev/null comes first to show that the command itself succeeds. /dev/full
        // answers writes with a no-space error, so status 1 in the second run comes from the
        // output and not from the command.
        Result ok = tool.run(args, "/dev/null");
        if (ok.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(ok.status, 0) << ok.err;
        Result full = tool.run(args, "/dev/full");
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.err.find("wqnat: standard output could not be written\n"), std::string::npos)
            << full.err;
    }
}

// Only the command that binds to a directory needs the LDAP client library: every other run
// of the tool goes without loading it (and the libraries it would bring), as the dynamic
// linker's own record of the objects it loaded shows.
TEST(Wqnat, CommandsThatBindToNoDirectoryLoadNoLdapLibrary)
{
    Wqnat tool;
    tool.make_broker_profile();
    const std::string record = tool.dir().file("loaded");
    // With LD_DEBUG=files glibc's dynamic linker lists the objects it loads, and LD_DEBUG_OUTPUT
    // sends the list to a file whose name gets the process id appended. That is why the records
    // are searched by prefix and not opened by name.
    tool.set("LD_DEBUG", "files");
    tool.set("LD_DEBUG_OUTPUT", record);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"showversion"}, {"showallbrokerdomains"}, {"--help"}}) {
        SCOPED_TRACE(args[0]);
        // Records of the previous command go first, or a library loaded there would be blamed on
        // this one.
        for (const auto &e : std::filesystem::directory_iterator(tool.dir().path()))
            if (e.path().filename().string().rfind("loaded", 0) == 0)
                std::filesystem::remove(e.path());
        Result r = tool.run(args);
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(r.status, 0) << r.err;
        std::string loaded;
        // A run may leave several records, one for each process, so they are joined before the
        // search.
        for (const auto &e : std::filesystem::directory_iterator(tool.dir().path())) {
            if (e.path().filename().string().rfind("loaded", 0) != 0)
                continue;
            std::ifstream in(e.path());
            loaded.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // The record is there: the library the tool does load is in it.
        EXPECT_NE(loaded.find("libqlnsat_t.so"), std::string::npos) << loaded;
        EXPECT_EQ(loaded.find("libldap"), std::string::npos) << loaded;
    }
}

// Initialisation fails in each case, yet the outcome differs: wqnatMain deals with help and
// unknown words before it checks the library, so just the known command ends with 115, without
// running its handler.
TEST(Wqnat, WithoutTheLibraryOnlyHelpWorks)
{
    Wqnat tool(WQNAT_NOLIB_HOME);
    run_cases(tool, {
        {"help", {"--help"}, {}, kInitFailed + kPlainScreen, 0},
        {"a command", {"showversion"}, {}, kInitFailed + "Error initialising the AT Library\n", 115},
        {"an unknown word", {"bogus"}, {}, kInitFailed + kPlainScreen, 1},
    });
}

// QLNSAT_FAKE_ANSWER names a library function and the value it is to return. In the first case the
// handler has already printed the version when termination fails, and the run ends before
// wqnatMain's closing newline; 116 takes the place of the handler's 0. A refused initialisation
// ends with 115 before any handler runs.
TEST(Wqnat, FailedTerminationEndsWith116)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    run_cases(tool, {
        {"terminate answers 1", {"showversion"}, {{"QLNSAT_FAKE_ANSWER", "qlnsAtTerminate=1"}},
         "wqnat version: 6.1.12.16\n\nwqnat main ERROR Q-18-7116 Error terminating the AT Library\n\n",
         116},
        {"terminate answers 0", {"showversion"}, {{"QLNSAT_FAKE_ANSWER", "qlnsAtTerminate=0"}},
         kVersion, 0},
        {"initialisation refused", {"showversion"}, {{"QLNSAT_FAKE_ANSWER", "qlnsAtInitEx=0x6001"}},
         kInitFailed + "Error initialising the AT Library\n", 115},
    });
}

// The administration lists need both a broker profile and an administrator. Both sets of cases use
// the same profile and just the user changes, so the difference between them comes from IS_ROOT.
TEST(Wqnat, BrokerHostListsAdministrationForRootOnly)
{
    Wqnat tool;
    tool.make_broker_profile();
    // Names come in alphabetical order, the order of a std::map's keys, three to a line. Six names
    // fill two lines, so the newline that ends the list shows up as a blank line here.
    const std::string rootPlain = kTop + row("addprpl", "authenticate", "createpd") +
                                  f("setuptrust", 24) + f("showcred", 28) + f("showversion", 28) +
                                  "\n" + "\n" + kEachHelp + kDetailed +
                                  row("remoteidentity", "brokeradmin", "prpladmin") + f("all", 24) +
                                  "\n";
    const std::string brokerAdmin =
        kTop + row("createpd", "deletepd", "listpd") + row("setexpiryintervals", "setisznxexchflag", "setpd") +
        row("setpdr", "showbackuplist", "showbrokerhash") +
        row("showbrokermode", "showdomains", "showexpiryintervals") +
        row("showglobalplugininfo", "showisznxexchflag", "showpd") +
        f("showpdr", 24) + f("showplugininfo", 28) + "\n" +
        kEachHelp + kDetailed + row("remoteidentity", "brokeradmin", "prpladmin") + f("all", 24) +
        "\n";
    run_cases(tool, {
        {"plain screen", {}, {}, rootPlain, 1},
        {"broker administration", {"help", "brokeradmin"}, {}, brokerAdmin, 1},
        {"the command still runs", {"showversion"}, {}, kVersion, 0},
    });

    // Applies to the tool from here on, so the administrator's cases have to come first.
    tool.as_nobody();
    run_cases(tool, {
        {"plain screen of a non-administrator", {}, {}, kPlainScreen, 1},
        {"no broker category for a non-administrator", {"help", "brokeradmin"}, {}, kPlainScreen, 1},
        {"showversion", {"showversion"}, {}, kVersion, 0},
    });
}

// A terminal's output processing turns each newline into carriage return and newline, which is why
// the text differs from kVersion by two added characters.
TEST(Wqnat, RunsOnATerminal)
{
    Wqnat tool;
    Result r = tool.run_pty({"showversion"}, {});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ("wqnat version: 6.1.12.16\r\n\r\n", r.out);
    EXPECT_EQ(0, r.status);
}

namespace {

// Writes a catalog file "atclimsg.txt" in dir/locale (made when missing).
void catalog(const std::string &dir, const std::string &locale, const std::string &text)
{
    std::filesystem::create_directories(dir + "/" + locale);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the tool starts. A second call for the same locale replaces the text.
    std::ofstream(dir + "/" + locale + "/atclimsg.txt") << text;
}

// The line of error 7002 from populateCommandMap with the catalog text given, then the word.
std::string tokens(const std::string &text)
{
    // A catalog text is followed by one newline and the word, while kTokensDefault has a blank
    // line between them, so a fall back to the built-in text shows in the layout as well as in the
    // words.
    return "\nwqnat populateCommandMap ERROR Q-18-7002 " + text + "\nx\n";
}

const std::string kTokensDefault =
    "\nwqnat populateCommandMap ERROR Q-18-7002 Unrecognized tokens found.\n\nx\n";

// A directory of compiled locales holding de_DE.UTF-8 (made once per process); "" when
// localedef is not there.
const std::string &german_locales()
{
    // dir is declared before made because the lambda that sets made writes into it. Both are
    // static, so localedef runs once and the directory lasts until the process ends.
    static at_test::TempDir dir;
    static std::string made = [] {
        std::string out = dir.path() + "/de_DE.UTF-8";
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(),
                   static_cast<char *>(nullptr));
            // Reached only when execlp fails, for instance because localedef is not installed.
            // _exit ends the child without running the test process's exit handlers or flushing
            // its copied buffers, and 127 makes the parent settle for an empty path.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Any end other than exit status 0 gives the empty string, on which the caller leaves out
        // the German cases.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dir.path() : std::string();
    }();
    return made;
}

// Passed as KQR_USE_LIBPATH by the cases that move or unset KQR_HOME_DIR: they look for the
// catalog elsewhere but still expect the library to load.
const std::string kLibPath = std::string(WQNAT_HOME) + "/lib";

}  // namespace

// The text printed tells which catalog was read: with both C and en present the POSIX locale takes
// C, and with en alone it falls back to en.
TEST(WqnatCatalog, DirectoryComesFromTheEnvironmentThenTheLocale)
{
    Wqnat tool;
    const std::string d = tool.dir().file("cat");
    catalog(d, "C", "0xc0000001=from cat C\n");
    catalog(d, "en", "0xc0000001=from cat en\n");
    const std::string home = tool.dir().file("home");
    catalog(home + "/catalog", "en", "0xc0000001=from home catalog\n");
    const std::string enOnly = tool.dir().file("enonly");
    catalog(enOnly, "en", "0xc0000001=from en\n");
    const std::string german = tool.dir().file("german");
    catalog(german, "de", "0xc0000001=Unerkannte Wörter, ß\n");
    catalog(german, "en", "0xc0000001=from en\n");
    // This catalog has the word ERROR under 0xc00000ad but no entry for the 7002 text, so the
    // expected line mixes a translated word with the built-in sentence.
    const std::string errorWord = tool.dir().file("errorword");
    catalog(errorWord, "en", "0xc00000ad=FEHLER\n");

    std::vector<Case> cases = {
        {"catalog directory and the POSIX locale", {"showversion", "x"},
         {{"KQR_CATALOG_DIR", d}}, tokens("from cat C"), 255},
        {"POSIX locale falls back to en", {"showversion", "x"},
         {{"KQR_CATALOG_DIR", enOnly}}, tokens("from en"), 255},
        {"empty catalog directory: the home's catalog", {"showversion", "x"},
         {{"KQR_CATALOG_DIR", ""}, {"KQR_HOME_DIR", home}, {"KQR_USE_LIBPATH", kLibPath}},
         tokens("from home catalog"), 255},
        {"the ERROR word of every line, default texts too", {"showversion", "x"},
         {{"KQR_CATALOG_DIR", errorWord}},
         "\nwqnat populateCommandMap FEHLER Q-18-7002 Unrecognized tokens found.\n\nx\n", 255},
        {"no catalog at all", {"showversion", "x"}, {}, kTokensDefault, 255},
        {"diagnostics with QXI18N_DEBUG=ON", {"showversion", "x"}, {{"QXI18N_DEBUG", "ON"}},
         "MsgGetMessage : Error while opening a file **atclimsg.txt**\n"
         "MsgGetMessage : Error while opening a file **atclimsg.txt**\n"
         "\nwqnat populateCommandMap ERROR Q-18-7002 Unrecognized tokens found.\n\nx\n",
         255},
        {"no diagnostics with QXI18N_DEBUG=on", {"showversion", "x"}, {{"QXI18N_DEBUG", "on"}},
         kTokensDefault, 255},
    };
    if (!german_locales().empty()) {
        // LOCPATH is where glibc looks for compiled locales, so de_DE.UTF-8 works without being
        // installed on the host.
        std::vector<std::pair<std::string, std::string>> de = {{"LOCPATH", german_locales()},
                                                                {"LANG", "de_DE.UTF-8"}};
        auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
            more.insert(more.end(), de.begin(), de.end());
            return more;
        };
        cases.push_back({"de_DE.UTF-8 with only de: UTF-8 text as UTF-8", {"showversion", "x"},
                         with({{"KQR_CATALOG_DIR", german}}), tokens("Unerkannte Wörter, ß"), 255});
        cases.push_back({"de_DE.UTF-8 without de: en", {"showversion", "x"},
                         with({{"KQR_CATALOG_DIR", enOnly}}), tokens("from en"), 255});
    }
    run_cases(tool, cases);
    if (german_locales().empty())
        GTEST_SKIP() << "localedef is missing: the German locale was not tried";
}

// Takes the configuration one step further each time: no file, a file without the section, the
// section without InstallDir, then all of it. The number at the end of the message, 1 to 3, tells
// which step failed, and until the last one the text comes from the catalog below opt_qlns().
TEST(WqnatCatalog, GlobalConfigurationNamesTheDirectoryOrTheFailure)
{
    Wqnat tool;
    const std::string install = tool.dir().file("install");
    catalog(install, "C", "0xc0000001=from install dir\n");
    catalog(tool.opt_qlns(), "en", "0xc0000001=from opt\n");
    const std::string conf = tool.etc_wqn() + "/QLNSat.conf";
    // Both variables can name a catalog place of their own, so they have to be absent for the
    // configuration to decide.
    const std::vector<std::string> noHome = {"KQR_HOME_DIR", "KQR_CATALOG_DIR"};
    const std::vector<std::pair<std::string, std::string>> libPath = {{"KQR_USE_LIBPATH", kLibPath}};

    run_cases(tool, {{"no global configuration", {"showversion", "x"}, libPath,
                      "Error[Q-18-9000]: Error in reading registry, Catalog can not be read.\n"
                      "CLI will display default messages.1 \n" + tokens("from opt"),
                      255, noHome}});
    // Opening the stream truncates the file, so each step replaces the previous configuration. The
    // first case has to run before any write, as it needs the file missing.
    std::ofstream(conf) << "[Security]\n\"Other\"=\"x\"\n";
    run_cases(tool, {{"no key", {"showversion", "x"}, libPath,
                      "Error[Q-18-9000]: Error in reading registry, Catalog can not be read. \n"
                      "CLI will display default messages.2 \n" + tokens("from opt"),
                      255, noHome}});
    std::ofstream(conf) << "[Security\\Authentication]\n\"Other\"=\"x\"\n";
    run_cases(tool, {{"no value", {"showversion", "x"}, libPath,
                      "Error[Q-18-9000]: Error in reading registry, Catalog can not be read.\n"
                      "CLI will display default messages.3\n" + tokens("from opt"),
                      255, noHome}});
    // The catalog below opt_qlns() is still there, so the new text shows that InstallDir goes
    // first.
    std::ofstream(conf) << "[Security\\Authentication]\n\"InstallDir\"=\"" + install + "\"\n";
    run_cases(tool, {{"install directory", {"showversion", "x"}, libPath,
                      tokens("from install dir"), 255, noHome}});
}

// Both runs print the built-in initialisation message, since the catalog added in between holds
// just the entry 0xc00000a2; the second line alone changes.
TEST(WqnatCatalog, WithoutTheLibraryTextsAreLookedUpBelowTheDefaultBase)
{
    Wqnat tool(WQNAT_NOLIB_HOME);
    run_cases(tool, {{"nothing there", {"showversion"}, {},
                      kInitFailed + "Error initialising the AT Library\n", 115}});
    catalog(tool.opt_qlns(), "en", "0xc00000a2=Keine Bibliothek\n");
    run_cases(tool, {{"a catalog there", {"showversion"}, {},
                      kInitFailed + "Keine Bibliothek\n", 115}});
}
