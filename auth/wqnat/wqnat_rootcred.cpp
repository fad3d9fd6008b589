/*
 * Runs four commands on the trusted roots and the system trust directory behind the shared
 * at_handle. Each settles its command line first (help, options, leftovers) and calls the library
 * only after that, so a rejected command line changes nothing. Import goes from file to PEM blocks
 * to one trust call per block; export goes from the library's list through a filter into one file
 * write. The success frame is printed after the last call whose failure is reported, so an error
 * message does not land inside it.
 */
#include "wqnat_rootcred.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/osd/at_os.h"
#include "qlnsat_api.h"
#include "wqnat_restore.h"
#include "wqnat_scache.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char *const kUnrecognised = "Unrecognized tokens found.";

// The options of a command with one mandatory file option: the long form, else the short one
// (whose absence is the error). -1 with name set when the command goes on, else its result
// after the help, the option error or the report of options left over.
int takeFileCommand(const std::string &header, const std::string &usage,
                    const std::string &longName, const std::string &shortName, std::string &name)
{
    // Help comes before the options, so "-h" alone yields the usage and 0 rather than a
    // missing-option error. Callers treat 0 or more as final, hence the negative "go on".
    if (checkForHelp()) {
        PrintUMIString(7001, header, usage, 3);
        return 0;
    }
    try {
        // The long form is tried as optional, so its absence is silent; the short form is then
        // demanded and throws. The error therefore names the short option, as in "Missing option
        // -i".
        if (consumeOptionalCommandOption(longName, name) != 0)
            consumeCommandOption(shortName, name);
    } catch (const WqnCliException &e) {
        // The message carries 7005, but the command returns 7001, the number of the usage text
        // printed after it.
        PrintUMIString(7005, header, e.getMessage(), 1);
        PrintUMIString(7001, header, usage, 3);
        return 7001;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage, kUnrecognised);
    return -1;
}

void reportOpenError(const std::string &header, const std::string &name)
{
    PrintI18NFormattedStringUMIMessage(0xc0000048, 7157, header, "Error Opening File:", 1);
    std::printf("%s\n", name.c_str());
}

}  // namespace

std::vector<std::string> readCertificateBlocks(std::FILE *in)
{
    std::vector<std::string> blocks;
    std::string block;
    bool open = false;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // getline reuses and grows one buffer, so line and capacity must keep their values between
    // calls, and a single free after the loop is enough.
    while ((n = getline(&line, &capacity, in)) >= 0) {
        std::string text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // BEGIN is tested before the open state, which lets a new BEGIN discard a half-read block:
        // the lines BEGIN, x, BEGIN, y, END yield one block of BEGIN, y, END.
        if (text.find("BEGIN CERTIFICATE") != std::string::npos) {
            block = text + "\n";
            open = true;
        } else if (open) {
            block += text + "\n";
            if (text.find("END CERTIFICATE") != std::string::npos) {
                blocks.push_back(block);
                block.clear();
                open = false;
            }
        }
    }
    std::free(line);
    return blocks;
}

int fnimportrootcred(int, const char **)
{
    const std::string header = "importrootcred";
    const std::string usage = create_usage_string(
        "importrootcred -i <3rd party CA cert file>\nParameters\n"
        "-i,--in <3rd party CA certificate file name>");
    std::string name;
    if (int rc = takeFileCommand(header, usage, "--in", "-i", name); rc >= 0)
        return rc;
    std::FILE *in = std::fopen(name.c_str(), "re");
    if (in == nullptr) {
        reportOpenError(header, name);
        return 7157;
    }
    const std::vector<std::string> blocks = readCertificateBlocks(in);
    std::fclose(in);
    // This means that no complete block was found; 7168 below means that blocks were found but the
    // library refused each of them.
    if (blocks.empty()) {
        PrintI18NSimpleStringUMIMessage(0xc0000046, 7003, header, "Credential(s) Not Found", 1);
        return 7003;
    }
    int added = 0;
    // A refused block does not stop the others. Of three blocks with one refused, added ends at 2
    // and the command succeeds; only 0 is an error.
    for (const std::string &block : blocks)
        if (qlnsAtAddTrust(at_handle, const_cast<char *>(block.c_str()), nullptr) == 0)
            added++;
    if (added == 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000015, 7168, header, "Failed to add trust.", 1);
        return 7168;
    }
    printHeader(header);
    PrintI18NSimpleStringMessage(0x40000133, "Imported number of root/CA credentials :", 1);
    std::printf("%d\n", added);
    printFooter();
    return 0;
}

int fnexportrootcred(int, const char **)
{
    const std::string header = "exportrootcred";
    const std::string usage = create_usage_string(
        "exportrootcred --out <root credential file>\nParameters\n"
        "-o,--out <root credential file name>");
    std::string name;
    if (int rc = takeFileCommand(header, usage, "--out", "-o", name); rc >= 0)
        return rc;
    qlnsat_credential_t *creds = nullptr;
    int count = 0;
    if (qlnsAtGetTrustedRootCredentials(at_handle, &creds, &count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000a5, 7028, header,
                                        "Failed to obtain Trusted Root Credentials", 1);
        return 7028;
    }
    int exported = 0;
    // An empty list leaves the output name untouched and still succeeds with 0, whereas a list
    // from which nothing passes the filter writes an empty file.
    if (count > 0) {
        std::string text;
        for (int i = 0; i < count; i++) {
            // The null test has to come first, because the entry is appended below as a C string.
            // A check result of 0 keeps the entry.
            if (creds[i] == nullptr || qlnsAtIsAtCredential(at_handle, creds[i]) != 0)
                continue;
            text += creds[i];
            exported++;
        }
        // Through the atomic writer: a link standing at the name is replaced, never followed,
        // and a file that could not be written whole leaves what stood there. Certificates are
        // public, so the file gets what the caller's umask gives a new file.
        const mode_t mask = umask(0);
        // umask can be read only by setting it, so the old value is put back at once. A umask of
        // 022 gives 0666 & ~022 = 0644.
        umask(mask);
        if (at_os_write_file_atomic_i(name.c_str(), text.data(), text.size(), 0666 & ~mask) != 0) {
            qlnsAtFree(creds);
            reportOpenError(header, name);
            return 7157;
        }
    }
    qlnsAtFree(creds);
    printHeader(header);
    PrintI18NFormattedStringMessage(0x40000132, "Exported number of root credentials :");
    std::printf("%d\n", exported);
    printFooter();
    return 0;
}

int fnshowsystemtrustdir(int, const char **)
{
    const std::string header = "showsystemtrustdir";
    const std::string usage = create_usage_string("showsystemtrustdir");
    if (checkForHelp()) {
        PrintUMIString(7001, header, usage, 3);
        return 0;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, usage, kUnrecognised);
    int inUse = 0;
    if (qlnsAtGetIsUsingSystemDefaultTrustDir(at_handle, &inUse) != 0) {
        PrintI18NSimpleStringUMIMessage(
            0xc0000019, 7033, header,
            "Failed To Determine If System Trust Directory is Being Used Currently", 1);
        return 7033;
    }
    char *dir = nullptr;
    if (qlnsAtGetSystemDefaultTrustDir(at_handle, &dir) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000001e, 7035, header,
                                        "Error Getting System Trust Directory.", 1);
        return 7035;
    }
    printHeader(header);
    if (dir != nullptr) {
        PrintI18NFormattedStringMessage(0xc0000081, "System Trust Directory: ");
        std::printf("%s\n", dir);
    }
    // The flag alone is not enough: with inUse at 1 and no directory, the answer is "not in use".
    if (inUse != 0 && dir != nullptr)
        PrintI18NFormattedStringMessage(0x40000161, "System Trust Directory is in use");
    else
        PrintI18NFormattedStringMessage(0xc000001a, "System Trust Directory is not in use");
    printFooter();
    if (dir != nullptr)
        qlnsAtFree(dir);
    return 0;
}

int fnsetsystemtrustdir(int, const char **)
{
    const std::string header = "setsystemtrustdir";
    const std::string synopsis = "setsystemtrustdir {[-u {on|off} ] [-t <directory>]}";
    const std::string shortUsage = create_usage_string(synopsis);
    if (checkForHelp()) {
        std::printf("%s\n", create_usage_string(synopsis +
                                                "\nParameters\n-u,--usetrustdir {on|off}\n"
                                                "-t,--trustdir DirectoryName")
                                .c_str());
        return 0;
    }
    std::string dir, flag;
    bool dirGiven = false, flagGiven = false;
    try {
        // A result of 2 is taken as option absent and 1 as present without a value. Only 2 leads
        // on to the short form, so a bare "--trustdir" still counts as given.
        int r = consumeOptCmdOptValue("--trustdir", dir);
        if (r == 2)
            r = consumeOptCmdOptValue("-t", dir);
        dirGiven = r != 2;
        // A bare "-t" goes on with an empty directory and ends in "Cannot Set System Trust
        // Directory", not in the usage text.
        if (r == 1)
            dir.clear();
        r = consumeOptionalCommandOption("--usetrustdir", flag);
        if (r != 0)
            r = consumeOptionalCommandOption("-u", flag);
        flagGiven = r == 0;
    } catch (const WqnCliException &e) {
        std::printf("%s\n%s\n", e.getMessage().c_str(), shortUsage.c_str());
        return 7001;
    }
    if ((!dirGiven && !flagGiven) || (flagGiven && flag != "on" && flag != "off")) {
        std::printf("%s\n", shortUsage.c_str());
        return 7001;
    }
    if (allCommandsConsumed() != 0)
        return reportUnrecognisedTokens(header, shortUsage, kUnrecognised);
    // The check above leaves only "on" or "off" here. If the flag is refused, the directory is not
    // attempted; both failures return 7034, so the text tells them apart.
    if (flagGiven && qlnsAtSetIsUsingSystemDefaultTrustDir(at_handle, flag == "on" ? 1 : 0) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000163, 7034, header,
                                        "Failed to set system trust directory usage flag", 1);
        return 7034;
    }
    if (dirGiven) {
        // The path is made absolute so that the stored setting does not depend on the working
        // directory of a later run. The string is owned here; a null result becomes -1 and shares
        // the error of a library refusal, and free accepts null.
        char *path = get_absolute_path(dir.c_str());
        int rc = path == nullptr ? -1 : qlnsAtSetSystemDefaultTrustDir(at_handle, path);
        std::free(path);
        if (rc != 0) {
            PrintI18NSimpleStringUMIMessage(0xc000001b, 7034, header,
                                            "Cannot Set System Trust Directory", 1);
            return 7034;
        }
    }
    printHeader(header);
    if (flagGiven)
    {
        // The formatted message ends in a tab, not a newline, so the line is ended separately.
        PrintI18NFormattedStringMessage(0x40000162,
                                        "Successfully set system trust directory usage flag.");
        std::printf("\n");
    }
    if (dirGiven) {
        PrintI18NFormattedStringMessage(0x40000164, "Successfully set system trust directory path.");
        std::printf("\n");
    }
    printFooter();
    return 0;
}
