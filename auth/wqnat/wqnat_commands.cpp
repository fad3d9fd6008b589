// The command table: every command of the tool with its handler, in the order in which init
// enters them. A command gets its row together with its handler; a word without a row falls
// to the usage screen like any unknown word.
#include <iterator>

#include "wqnat_brokeradmin.h"
#include "wqnat_cred.h"
#include "wqnat_credstore.h"
#include "wqnatmain.h"

std::map<std::string, WqnCommandHandler> wqnAtCommands;
std::map<std::string, WqnCommandHandler> wqnAtHiddenCommands;

namespace {

struct CommandRow {
    const char *name;
    WqnCommandHandler handler;
    bool hidden;
};

// Rows keep the order of the full command list (validateprpl first, showcredfile, the only
// hidden one, last); names compare case-sensitively.
const CommandRow kCommands[] = {
    {"validateprpl", fnvalidateprpl, false},
    {"validategroup", fnvalidategroup, false},
    {"showbrokerhash", fnshowbrokerhash, false},
    {"showbrokers", fnshowbrokers, false},
    {"authenticate", fnauthenticate, false},
    {"addbrokerdomain", fnaddbrokerdomain, false},
    {"deletebrokerdomain", fndeletebrokerdomain, false},
    {"showallbrokerdomains", fnshowallbrokerdomains, false},
    {"showcredstore", fnshowcredstore, false},
    {"setcredstore", fnsetcredstore, false},
    {"showcred", fnshowcred, false},
    {"deletecred", fndeletecred, false},
    {"showversion", fnshowversion, false},
    {"deleteexpiredcreds", fndeleteexpiredcreds, false},
    {"renewcredential", fnrenewcredential, false},
    {"showisznxexchflag", fnshowAttribIsZNXExchangeInstalled, false},
    {"setisznxexchflag", fnsetAttribIsZNXExchangeInstalled, false},
    {"showbrokermode", fnshowbrokermode, false},
    {"showclockskewtolerance", fnshowclockskewtolerance, false},
    {"setclockskewtolerance", fnsetclockskewtolerance, false},
    {"checkclockskew", fncheckclockskew, false},
    {"getbrokeruuid", fngetbrokeruuid, false},
    {"showdomaindiscoveryinterval", fnshowdomaindiscoveryinterval, false},
    {"setdomaindiscoveryinterval", fnsetdomaindiscoveryinterval, false},
    {"showauthsequence", fnshowauthsequence, false},
    {"deleteauthsequence", fndeleteauthsequence, false},
    {"addauthsequence", fnaddauthsequence, false},
    {"showbrokertag", fnshowbrokertag, false},
    {"showcredfile", fnshowcredfile, true},
};

}  // namespace

int init()
{
    for (const CommandRow &row : kCommands) {
        if (row.hidden)
            wqnAtHiddenCommands[row.name] = row.handler;
        else
            wqnAtCommands[row.name] = row.handler;
    }
    return 0;
}

WqnCommandHandler wqnatFindHandler(const std::string &name)
{
    for (const CommandRow &row : kCommands)
        if (name == row.name)
            return row.handler;
    return nullptr;
}
