// "execpkg": an administrator carries out an identity deployment package on the target host.
// The package's actions run kind by kind through the tool's own command handlers, exactly as
// if they were typed, and each principal the package authenticated as leaves an identity record
// in the profile's packages directory. A package carried out completely is deleted; one that
// failed stays, and running it again passes over the domains and principals it made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_configbroker.h"
#include "wqnat_pdr.h"
#include "wqnat_cred.h"
#include "wqnat_pdrcmds.h"
#include "wqnat_pkgcmds.h"
#include "wqnat_prpl.h"
#include "wqnat_secret.h"
#include "wqnat_trust.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"
#include "wqnclicommon.h"

namespace {

const char kCommand[] = "execpkg";
const char kSynopsis[] = "execpkg -i <package file> [-o [-x]]";
const char kParameters[] =
    "\nParameters\n"
    "-i,--in Input File\n"
    "-o,--ob Obfuscate\n"
    "-x,--host_ctx Obfuscate with host context\n";

// Copies of a command line, wiped when they go (they hold passwords).
struct Words {
    std::vector<std::string> words;
    ~Words()
    {
        for (std::string &w : words)
            wipeSecret(w);
    }
};

// The password reset that stands in for creating a principal that exists: the principal's
// repository type, domain and name and its password as the new one, from the copy of the
// principal action's command line taken before the creation blanked its password. The
// reset's outcome does not stop the package.
void resetExistingPrincipal(const Words &principal)
{
    Words reset;
    reset.words = {"wqnat", "resetpasswd"};
    const std::vector<std::string> &v = principal.words;
    for (size_t i = 0; i + 1 < v.size(); i++) {
        const std::string &w = v[i];
        if (w == "--pdrtype" || w == "--domain" || w == "--prplname") {
            if (reset.words.size() + 2 > static_cast<size_t>(wqnatpkg::kMaxArgs))
                break;
            reset.words.insert(reset.words.end(), {w, v[i + 1]});
        } else if (w == "--password") {
            if (reset.words.size() + 4 > static_cast<size_t>(wqnatpkg::kMaxArgs))
                break;
            reset.words.insert(reset.words.end(), {"--newpasswd", v[i + 1], "--repeatednewpasswd", v[i + 1]});
        }
    }
    // The handler blanks the passwords in place, so the vector points into the copies.
    const char *vector[wqnatpkg::kMaxArgs] = {};
    const int count = static_cast<int>(reset.words.size());
    for (int i = 0; i < count; i++)
        vector[i] = reset.words[static_cast<size_t>(i)].data();
    commandMap.clear();
    if (populateCommandMap(count, vector) == 0)
        fnresetpasswd(count, vector);
    commandMap.clear();
}

}  // namespace

int wqnatpkg::execute()
{
    int rc = 0;
    while (pkg_action *a = getSetupTrustActions()) {
        if ((rc = prepareCLIArgs(a)) != 0 || (rc = fnsetuptrust(argc_, argv_)) != 0)
            return rc;
    }
    if (pkg_action *a = getConfigBrokerAction()) {
        if ((rc = brokerConfigStep(a)) != 0)
            return rc;
    }
    while (pkg_action *a = getCreatePDActions()) {
        if ((rc = prepareCLIArgs(a)) != 0)
            return rc;
        rc = fncreatepd(argc_, argv_);
        if (rc != 0 && rc != 7059)
            return rc;
    }
    // Pairs that cannot all be made leave their principals to the package's own passwords.
    checkAndGenPass();
    while (pkg_action *a = getAddPrplActions()) {
        if ((rc = prepareCLIArgs(a)) != 0)
            return rc;
        Words line;
        line.words.assign(argv_, argv_ + argc_);
        rc = fncreateprpl(argc_, argv_);
        if (rc == 7075)
            resetExistingPrincipal(line);
        else if (rc != 0)
            return rc;
    }
    commandMap.clear();

    LibraryMemory<char> directory;
    if (qlnsAtGetPackageFileName(at_handle, nullptr, directory.out()) != 0 || directory.get() == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc00000d5, 7146, kCommand, "Failed to get user profile directory", 1);
        return 7146;
    }
    struct stat st;
    const bool isDirectory = stat(directory.get(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!isDirectory && !create_path(directory.get())) {
        PrintI18NFormattedStringUMIMessage(0xc00000d4, 7147, kCommand, "Failed to create directory : ", 1);
        std::printf("%s\n", directory.get());
        return 7147;
    }

    while (pkg_action *a = getAuthActions()) {
        if ((rc = prepareCLIArgs(a)) != 0 || (rc = fnauthenticate(argc_, argv_)) != 0)
            return rc;
        commandMap.clear();
        if ((rc = writeIdentityRecord(a)) != 0)
            return rc;
    }
    return 0;
}

int fnexecpkg(int, const char **)
{
    if (!local_issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, kCommand,
                                        "Only  administrators could run this command", 1);
        return 7140;
    }
    std::string input;
    OBTYPE mode = OBTYPE_PLAIN;
    int rc = runFrame(kCommand, CommandTexts(kSynopsis, kParameters), [&] {
        takeOption("--in", "-i", true, input);
        int32_t flag = -1;
        if (consumeBoolCommandOption("-o", flag) != 0)
            consumeBoolCommandOption("--ob", flag);
        if (flag == 0) {
            // "-x" means something only with "-o"; alone it stays an unrecognized token.
            int32_t host = -1;
            if (consumeBoolCommandOption("-x", host) != 0)
                consumeBoolCommandOption("--host_ctx", host);
            mode = host == 0 ? OBTYPE_HOST : OBTYPE_FIXED;
        }
    });
    if (rc != -1)
        return rc;

    {
        wqnatpkg package(input.c_str(), mode);
        rc = package.parse();
        // Only a package that is wholly what a package holds is carried out.
        if (rc == 0)
            rc = package.verify();
        if (rc == 0)
            rc = package.execute();
    }
    if (rc != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000c7, 7135, kCommand, "Failed to execute package", 1);
        return 7135;
    }
    if (unlink(input.c_str()) != 0) {
        PrintI18NSimpleStringMessage(0xc00000cf, "Failed to remove the file : ", 1);
        std::printf("%s\n", input.c_str());
    }
    return 0;
}
