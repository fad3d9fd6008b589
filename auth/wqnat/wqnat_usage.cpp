// The usage screen: the category keywords, the command lists of a category and of the
// all-commands screen, and the screen itself. Administration commands are listed only for an
// administrator on a host with a broker; the listing never decides whether a command runs.
#include <cstdio>
#include <initializer_list>

#include "wqnatmain.h"
#include "wqnclicommon.h"

// Keyword to category number; 4 is given to no keyword here. On the all-commands screen category
// n, from 1 to 5, is list n - 1 under cat_names[n - 1], so prpladmin, 5, fills list 4.
std::map<std::string, int> wqnAtCategory;
std::map<std::string, WqnCommandHandler> wqnAtUsage;
std::vector<std::string> wqnCategories[7];
const char cat_names[6][30] = {"commonly used:",           "remote identity deployment:",
                               "broker administration:",   "remote administration:",
                               "principal administration:", "others:"};

namespace {

// Serves both as the category number of the full screen and as the index of the keyword list, so
// it must stay above the last heading's index, 5.
constexpr int kAllCategory = 6;

bool brokerHost()
{
    return IS_ROOT && IS_BROKER;
}

// Stores into a map, so a name given twice appears once and the names come out in alphabetical
// order, whatever the order here. The screen reads only the keys.
void addUsage(std::initializer_list<const char *> names)
{
    for (const char *n : names)
        wqnAtUsage[n] = wqnatFindHandler(n);
}

// Appends, so order and repeats are kept as given. Neither init_category nor init_usage empties
// these lists: running one again for the full screen would show its names twice.
void addHeading(int list, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        wqnCategories[list].push_back(n);
}

// Names numbered from 0: fields of 24 and 28 characters, three names a line.
template <typename Names>
void printNames(const Names &names)
{
    // Five names give one full line and a second of two with no newline, which the caller ends.
    // The widths are minimums: a longer name is not cut but pushes the rest along.
    int k = 0;
    for (const std::string &name : names) {
        std::printf(k % 3 == 0 ? "%-24s" : "%-28s", name.c_str());
        if (k % 3 == 2)
            std::fputs("\n", stdout);
        k++;
    }
}

}  // namespace

// "common" gets a number but is not put in the printed keyword list. "all" is added last so that
// it closes that list; off a broker it is the only entry.
void init_category()
{
    wqnAtCategory["common"] = 1;
    if (brokerHost()) {
        wqnAtCategory["remoteidentity"] = 2;
        wqnAtCategory["brokeradmin"] = 3;
        wqnAtCategory["prpladmin"] = 5;
        addHeading(kAllCategory, {"remoteidentity", "brokeradmin", "prpladmin"});
    }
    wqnAtCategory["all"] = kAllCategory;
    addHeading(kAllCategory, {"all"});
}

// Must run before usage() with the same category, since the two choose their container by it: the
// full screen fills wqnCategories, the others wqnAtUsage. An unknown number leaves wqnAtUsage
// empty.
void init_usage(int category)
{
    // Without this, a second call would mix the previous category's commands into the new one.
    wqnAtUsage.clear();
    const bool broker = brokerHost();
    switch (category) {
    case 1:
        addUsage({"authenticate", "setuptrust", "showcred", "showversion"});
        if (broker)
            addUsage({"addprpl", "createpd"});
        break;
    case 2:
        // Off a broker this category stays empty, and usage() prints no names for it.
        if (broker)
            addUsage({"createpkg", "execpkg", "showcredinfo"});
        break;
    case 3:
        if (broker)
            addUsage({"createpd", "deletepd", "listpd", "setpd", "setpdr", "showbrokerhash",
                      "setisznxexchflag", "showbrokermode", "showdomains", "showpd", "showpdr",
                      "setexpiryintervals", "showbackuplist", "showglobalplugininfo",
                      "showexpiryintervals", "showisznxexchflag", "showplugininfo"});
        break;
    case 5:
        addUsage({"deletecred", "renewcredential", "validateprpl", "validategroup"});
        if (broker)
            addUsage({"addprpl", "changepasswd", "deleteprpl", "listpdprincipals", "resetpasswd",
                      "showprpl", "updateprpl"});
        break;
    case kAllCategory:
        // These vectors print in the order written, so the two broker commands lead the common
        // list. The names are kept apart from those of the single categories above: a command
        // added to one place does not show in the other.
        if (broker)
            addHeading(0, {"createpd", "addprpl"});
        addHeading(0, {"setuptrust", "showversion", "authenticate", "showcred", "importrootcred"});
        if (broker) {
            addHeading(1, {"createpkg", "execpkg", "showcredinfo"});
            addHeading(2, {"createpd", "deletepd", "listpd", "setpd", "setpdr", "showbrokerhash",
                           "setisznxexchflag", "showbrokermode", "showdomains", "showpd",
                           "showpdr", "setexpiryintervals", "showbackuplist",
                           "showglobalplugininfo", "showexpiryintervals", "showisznxexchflag",
                           "showplugininfo", "listldapdomains", "addldapdomain",
                           "removeldapdomain", "showrootbroker", "updateplugin",
                           "showauthsequence", "deleteauthsequence", "addauthsequence",
                           "showbrokertag"});
        }
        addHeading(4, {"renewcredential", "deletecred", "validateprpl", "validategroup"});
        if (broker)
            addHeading(4, {"addprpl", "changepasswd", "deleteprpl", "listpdprincipals",
                           "resetpasswd", "showprpl", "updateprpl"});
        addHeading(5, {"addbrokerdomain", "deletebrokerdomain", "setdomaindiscoveryinterval",
                       "removetrust", "setsecuritylevel", "showdomaindiscoveryinterval",
                       "showallbrokerdomains", "showalltrustedcreds", "showbrokers",
                       "showcredstore", "setcredstore", "showsecuritylevel",
                       "showsystemtrustdir", "setsystemtrustdir", "checkclockskew",
                       "getbrokeruuid", "restorebroker", "pullbrokerattribs",
                       "pushbrokerattribs", "setmaxlogfilesize", "setmaxlogfiles", "setloglevel",
                       "setbrokerlog", "setsessioncacheparams", "showsessioncacheparams",
                       "removesessioncache", "settrustrefreshparams", "showtrustrefreshparams",
                       "refreshtrust", "exportrootcred", "setclockskewtolerance",
                       "showclockskewtolerance", "deleteexpiredcreds", "deleteexpiredsessions",
                       "setfipsmode", "showfipsmode"});
        break;
    default:
        break;
    }
}

// Reads only what init_category and init_usage have stored, so both come first.
void usage(int category)
{
    PrintI18NSimpleStringMessage(0xc000009e, "Usage:", 1);
    std::printf("%s ", g_at_cli_name);
    PrintI18NFormattedStringMessage(0xc000009f, "<command> where command is one of the following:");
    std::fputs("\n", stdout);
    if (category == kAllCategory) {
        // Stops before list 6, which holds keywords and has no heading in cat_names.
        for (int i = 0; i < 6; i++) {
            // Drops the heading too: off a broker lists 1 and 2 are empty, and list 3 is not
            // filled in this file.
            if (wqnCategories[i].empty())
                continue;
            std::printf("\n%s\n", cat_names[i]);
            printNames(wqnCategories[i]);
            std::fputs("\n", stdout);
        }
    } else {
        std::vector<std::string> names;
        for (const auto &entry : wqnAtUsage)
            names.push_back(entry.first);
        printNames(names);
    }
    std::fputs("\n", stdout);
    PrintI18NFormattedStringMessage(0xc00000a0, "For each command's usage, type ");
    std::printf("\"%s <command> --help\" \n\n", g_at_cli_name);
    if (category != kAllCategory) {
        PrintI18NFormattedStringMessage(0xc00000a0, "For a detailed list of commands use:");
        PrintI18NSimpleStringMessage(
            0xc00000a0,
            std::string(g_at_cli_name) + " help [category] where category is one of the following:",
            1);
        std::fputs("\t", stdout);
        // The tab indents only the first line; with four keywords, "all" starts the next line at
        // the margin.
        printNames(wqnCategories[kAllCategory]);
    }
    std::fputs("\n", stdout);
}
