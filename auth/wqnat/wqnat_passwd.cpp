// "resetpasswd" and "changepasswd": set a principal's password, without or with its current
// one. Passwords typed on the command line are warned about and blanked in the argument vector
// once read; the others are asked for without echo after the principal was found. None is
// printed, and every copy is wiped.
#include <cstdio>
#include <cstring>
#include <string>

#include "qlnsat_api.h"
#include "wqnat_pdr.h"
#include "wqnat_prpl.h"
#include "wqnat_secret.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The passwords of one run, wiped when it ends.
struct Passwords {
    std::string current, fresh, repeated;
    ~Passwords()
    {
        wipeSecret(current);
        wipeSecret(fresh);
        wipeSecret(repeated);
    }
};

// A secret option by its short name, else its long one, blanked in the argument vector; true
// when a value came.
bool secretOption(int argc, const char **argv, const char *shortName, const char *longName,
                  std::string &value)
{
    std::string typed;
    if (consumeSecretOption(shortName, typed) == 1)
        consumeSecretOption(longName, typed);
    if (typed.empty())
        return false;
    const char *const options[] = {shortName, longName, nullptr};
    blankArgument(argc, argv, options, typed);
    wipeSecret(value);
    value.swap(typed);
    return true;
}

// Asks for an empty password; an answer that cannot be read leaves it empty.
void ask(const char *prompt, std::string &value)
{
    if (!value.empty())
        return;
    char *typed = readPassword(prompt);
    if (typed != nullptr) {
        value = typed;
        explicit_bzero(typed, std::strlen(typed));
        delete[] typed;
    }
}

int setPassword(int argc, const char **argv, bool withCurrent)
{
    const char *command = withCurrent ? "changepasswd" : "resetpasswd";
    const CommandTexts t(
        withCurrent ? "changepasswd -t <root|ab|cluster|local> -d <domain name> -p <principal "
                      "name> [-c <oldpasswd>] [-n <newpasswd>] [-r <repnewpasswd>]"
                    : "resetpasswd -t <root|ab|cluster|local> -d <domain name> -p <principal "
                      "name> [-n <newpasswd>] [-r <repnewpasswd>]",
        withCurrent ? "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n"
                      "-p,--prplname Principal Name\n-c,--currentpasswd Current Password\n"
                      "-n,--newpasswd New Password\n-r,--repeatednewpasswd Repeat New Password"
                    : "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n"
                      "-p,--prplname Principal Name\n-n,--newpasswd New Password\n"
                      "-r,--repeatednewpasswd Repeat New Password");
    Passwords p;
    std::string domain, principal, typeText;
    bool typed = false;
    int rc = runFrame(command, t, [&] {
        // The user information's password part is the current one, or the new one.
        std::string &fromUserInfo = withCurrent ? p.current : p.fresh;
        try {
            readPrincipalOptions(argc, argv, domain, principal, &fromUserInfo);
        } catch (const WqnCliException &) {
            typed = !fromUserInfo.empty();
            throw;
        }
        typed = !fromUserInfo.empty();
        takeOption("--pdrtype", "-t", true, typeText);
        if (withCurrent)
            typed = secretOption(argc, argv, "-c", "--currentpasswd", p.current) || typed;
        typed = secretOption(argc, argv, "-n", "--newpasswd", p.fresh) || typed;
        typed = secretOption(argc, argv, "-r", "--repeatednewpasswd", p.repeated) || typed;
    });
    if (typed)
        warnPasswordOnCommandLine();
    if (rc != -1)
        return rc;
    PDRHandles handles;
    if ((rc = openPrincipal(typeText, domain, principal)) != -1)
        return rc;
    if (withCurrent)
        ask("Enter current password: ", p.current);
    ask("Enter new password: ", p.fresh);
    ask("Reenter new password: ", p.repeated);
    if (p.fresh != p.repeated) {
        PrintUMIString(7081, command, "Passwords don't match", 1);
        return 7081;
    }
    if (checkPassStrength(p.fresh) != 0)
        return 7076;
    if (qlnsAtChangePassword(pd_prpl_handle, withCurrent ? p.current.c_str() : nullptr,
                             p.fresh.c_str(), p.repeated.c_str()) != 0) {
        int number = withCurrent ? 7080 : 7126;
        printFormattedWithName(0xc000005e, number, command, "Failed To Change PassWord For:",
                               principal);
        return number;
    }
    printReport(command, 0xc000005f, withCurrent ? "Changed PassWord For:" : "Reset PassWord For:",
                principal);
    return 0;
}

}  // namespace

int fnresetpasswd(int argc, const char **argv)
{
    return setPassword(argc, argv, false);
}

int fnchangepasswd(int argc, const char **argv)
{
    return setPassword(argc, argv, true);
}
