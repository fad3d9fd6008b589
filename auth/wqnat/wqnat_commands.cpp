// The command table: every command of the tool with its handler, in the order in which init
// enters them. A command gets its row together with its handler; a word without a row falls
// to the usage screen like any unknown word.
#include <iterator>

#include "wqnat_brokeradmin.h"
#include "wqnat_brokerattrs.h"
#include "wqnat_brokerlog.h"
#include "wqnat_cred.h"
#include "wqnat_credstore.h"
#include "wqnat_fips.h"
#include "wqnat_ldapconfig.h"
#include "wqnat_pkgcmds.h"
#include "wqnat_pdrcmds.h"
#include "wqnat_plugincmds.h"
#include "wqnat_prpl.h"
#include "wqnat_restore.h"
#include "wqnat_rootcred.h"
#include "wqnat_scache.h"
#include "wqnat_trust.h"
#include "wqnat_trustrefresh.h"
#include "wqnatmain.h"

// Binds command words to the functions that carry them out. One constant table is the source for
// both ways of finding a handler: init copies its rows into two global maps, split by the hidden
// mark, while wqnatFindHandler searches the table itself. The maps are therefore empty until init
// has run, but the search works at once. A new command needs just its row here and the header that
// declares its handler.
std::map<std::string, WqnCommandHandler> wqnAtCommands;
// Filled by init with the rows marked hidden, so code that walks the other map does not come
// across them.
std::map<std::string, WqnCommandHandler> wqnAtHiddenCommands;

namespace {

// One command. The table is constant and its names are string literals, so a row stays valid for
// the whole run.
struct CommandRow {
    // The word as it is typed, which need not match the handler's name: "addprpl" runs
    // fncreateprpl and "setsessioncacheparams" runs fnsetscacheparams.
    const char *name;
    WqnCommandHandler handler;
    // Chooses the map that init puts the row into; it has no effect on wqnatFindHandler.
    bool hidden;
};

// Rows keep the order of the full command list (validateprpl first, showcredfile, the only
// hidden one, last); names compare case-sensitively.
const CommandRow kCommands[] = {
    {"validateprpl", fnvalidateprpl, false},
    {"validategroup", fnvalidategroup, false},
    {"showbrokerhash", fnshowbrokerhash, false},
    {"showglobalplugininfo", fnshowglobalplugininfo, false},
    {"listpd", fnlistpd, false},
    {"showdomains", fnshowdomain, false},
    {"showplugininfo", fnshowplugininfo, false},
    {"showexpiryintervals", fnshowexpiryintervals, false},
    {"setexpiryintervals", fnsetexpiryintervals, false},
    {"showbrokers", fnshowbrokers, false},
    {"authenticate", fnauthenticate, false},
    {"addbrokerdomain", fnaddbrokerdomain, false},
    {"deletebrokerdomain", fndeletebrokerdomain, false},
    {"showallbrokerdomains", fnshowallbrokerdomains, false},
    {"setpdr", fnsetpdr, false},
    {"showpdr", fnshowpdr, false},
    {"createpd", fncreatepd, false},
    {"showpd", fnshowpd, false},
    {"setpd", fnsetpd, false},
    {"deletepd", fndeletepd, false},
    {"listpdprincipals", fnlistpdprincipals, false},
    {"showprpl", fnshowprpl, false},
    {"addprpl", fncreateprpl, false},
    {"deleteprpl", fndeleteprpl, false},
    {"changepasswd", fnchangepasswd, false},
    {"updateprpl", fnupdateprpl, false},
    {"showcredstore", fnshowcredstore, false},
    {"setcredstore", fnsetcredstore, false},
    {"showcred", fnshowcred, false},
    {"deletecred", fndeletecred, false},
    {"setsecuritylevel", fnsetsecuritylevel, false},
    {"showsecuritylevel", fnshowsecuritylevel, false},
    {"setuptrust", fnsetuptrust, false},
    {"showalltrustedcreds", fnshowalltrustedcreds, false},
    {"removetrust", fnremovetrust, false},
    {"showsystemtrustdir", fnshowsystemtrustdir, false},
    {"setsystemtrustdir", fnsetsystemtrustdir, false},
    {"showbackuplist", fnshowbackuplist, false},
    {"showversion", fnshowversion, false},
    {"deleteexpiredcreds", fndeleteexpiredcreds, false},
    {"renewcredential", fnrenewcredential, false},
    {"resetpasswd", fnresetpasswd, false},
    {"createpkg", fncreatepkg, false},
    {"execpkg", fnexecpkg, false},
    {"showcredinfo", fnshowcredinfo, false},
    {"showisznxexchflag", fnshowAttribIsZNXExchangeInstalled, false},
    {"setisznxexchflag", fnsetAttribIsZNXExchangeInstalled, false},
    {"showbrokermode", fnshowbrokermode, false},
    {"listldapdomains", fnlistldapdomains, false},
    {"addldapdomain", fnaddldapdomain, false},
    {"removeldapdomain", fnremoveldapdomain, false},
    {"showrootbroker", fnshowrootbroker, false},
    {"updateplugin", fnupdateplugin, false},
    {"showclockskewtolerance", fnshowclockskewtolerance, false},
    {"setclockskewtolerance", fnsetclockskewtolerance, false},
    {"checkclockskew", fncheckclockskew, false},
    {"getbrokeruuid", fngetbrokeruuid, false},
    {"restorebroker", fnrestorebroker, false},
    {"showdomaindiscoveryinterval", fnshowdomaindiscoveryinterval, false},
    {"setdomaindiscoveryinterval", fnsetdomaindiscoveryinterval, false},
    {"pullbrokerattribs", fnpullbrokerattribs, false},
    {"pushbrokerattribs", fnpushbrokerattribs, false},
    {"setmaxlogfilesize", fnsetmaxlogfilesize, false},
    {"setmaxlogfiles", fnsetmaxlogfiles, false},
    {"setloglevel", fnsetloglevel, false},
    {"setbrokerlog", fnsetbrokerlog, false},
    {"importrootcred", fnimportrootcred, false},
    {"exportrootcred", fnexportrootcred, false},
    {"setsessioncacheparams", fnsetscacheparams, false},
    {"showsessioncacheparams", fnshowscacheparams, false},
    {"removesessioncache", fnremovescache, false},
    {"settrustrefreshparams", fnsettrustrefreshparams, false},
    {"showtrustrefreshparams", fnshowtrustrefreshparams, false},
    {"refreshtrust", fnrefreshtrust, false},
    {"showauthsequence", fnshowauthsequence, false},
    {"deleteauthsequence", fndeleteauthsequence, false},
    {"addauthsequence", fnaddauthsequence, false},
    {"deleteexpiredsessions", fndeleteexpiredsessions, false},
    {"showbrokertag", fnshowbrokertag, false},
    {"setfipsmode", fnsetfipsmode, false},
    {"showfipsmode", fnshowfipsmode, false},
    {"showcredfile", fnshowcredfile, true},
};

}  // namespace

// Must run after the two global maps have been constructed, so not from another file's static
// initializer. A second run assigns the same handlers again and changes nothing.
int init()
{
    // The maps sort by name, so the row order does not survive in them. Names must be unique: for
    // a repeated name in one map the last row would win here, while wqnatFindHandler would return
    // the first.
    for (const CommandRow &row : kCommands) {
        if (row.hidden)
            wqnAtHiddenCommands[row.name] = row.handler;
        else
            wqnAtCommands[row.name] = row.handler;
    }
    return 0;
}

// Lets one command call another by its word, as the broker configuration step does with
// "resetpasswd". Hidden commands are found as well.
WqnCommandHandler wqnatFindHandler(const std::string &name)
{
    // Whole names are compared, so "showcred" cannot match the row "showcredfile".
    for (const CommandRow &row : kCommands)
        if (name == row.name)
            return row.handler;
    // Callers must test for null before they call the result.
    return nullptr;
}
