// Shared routines of the repository, domain and principal commands: the administrator gate
// and the process-wide repository list, the repository-type keyword, finding a domain or a
// principal in the repository of one type, the password length rule, the numeric-text test and
// the principal-type name.
//
// The handles below belong to the one command that runs in the process: initAtPDRHandle fills
// the list, the finders fill the domain and principal handles, and the handler releases all of
// them (releasePDRHandles) before it returns. The repository handles inside the list belong to
// the library. Single-threaded, as the tool is.
#ifndef WQNAT_WQNAT_PDR_H
#define WQNAT_WQNAT_PDR_H

#include <cstdint>
#include <functional>
#include <string>

#include "WqnCliException.h"
#include "qlnsat_pdr.h"

// The repository types of the keywords root, ab, cluster and local.
constexpr int PDR_TYPE_ROOT = QLNSAT_PDR_ROOT_BROKER;
constexpr int PDR_TYPE_AB = QLNSAT_PDR_AUTH_BROKER;
constexpr int PDR_TYPE_CLUSTER = QLNSAT_PDR_CLUSTER;
constexpr int PDR_TYPE_LOCAL = QLNSAT_PDR_LOCAL;

// The library's status for a repository file that cannot be reached.
constexpr int PDR_NOT_ACCESSIBLE = 24633;

extern pdr_handle_t **pdr_handle;  // from qlnsAtGetPDRs; null until initAtPDRHandle succeeds
extern int pdr_count;
extern pd_domain_t *pd_handle;     // the domain found last
extern pd_prpl_t *pd_prpl_handle;  // the principal found last

// 0 when the caller is an administrator and the library lists at least one repository; -1
// after error 7140 (not an administrator) or 7047.
int initAtPDRHandle();
// Releases the list and the domain and principal handles (what is null is skipped) and empties
// them.
void releasePDRHandles();
// The repository type of a keyword or any leading part of one (case-sensitive, tried in the
// order root, ab, cluster, local); -1 after an empty line and errors 7048 and 7049.
int assignAndValidateType(const std::string &type);
// The domain in the first repository of the type: 0 with *domain set, or -1 after error 7050
// with the name (7051 when no repository of the type was found and the last one read was not
// accessible).
int findDomainHandle(const char *name, pd_domain_t **domain, int type);
// The principal in a repository of the type: 0 with *prpl set, or -1 after error 7052 with the
// name (or 7051) and with pd_handle and the list released.
int findPrincipalHandle(const char *domain, const char *name, pd_prpl_t **prpl, int type);
// 0 when the password is longer than four bytes; otherwise prints error line 7076 and gives -1.
int checkPassStrength(const std::string &password);
// 0 when every character is a decimal digit or white space (the empty text too), else -1.
int check_if_numeric(const std::string &text);
// The seconds of an expiry text that check_if_numeric accepts (the digits up to the first
// blank, at most 2147483647): 0 with *value set, or -1 after error 7058 under header.
int expiryFromText(const std::string &text, const char *header, int *value);
// "User" (type 1), "Service" (type 2) or "Unknown" into name; 0.
int getPrplTypeString(const pd_prpl_attribs_t &attribs, std::string &name);

// The command-handler frame of these commands.
//
// The short usage and the help of one command, each "Usage: " + tool + " " + its text.
struct CommandTexts {
    std::string usage;
    std::string help;
    CommandTexts(const char *synopsis, const char *parameters);
};
// The option error: the exception's text as error line 7005, then the usage plain.
void printOptionError(const char *command, const WqnCliException &e, const std::string &usage);
// Error 7002 "Unrecognized tokens found." under header.
void printUnrecognized(const char *header);
// Help (the help text plain, 0), the options read by readOptions (an exception gives
// printOptionError and 7001) and the left-over check (7002 and the usage plain): -1 to go on,
// else the command's result.
int runFrame(const char *command, const CommandTexts &t, const std::function<void()> &readOptions);

// The principal and the domain of a principal command: from the user information ("-u", else
// "--userinfo"; fields 0 and 2) or from "--domain" else "-d" and "--prplname" else "-p", both
// mandatory. With password not null the user information's password part (field 1, read
// first) goes there and is blanked in the argument vector; without a part it stays empty.
// Throws WqnCliException as the option readers do.
void readPrincipalOptions(int argc, const char **argv, std::string &domain, std::string &principal,
                          std::string *password);
// The gate, the type keyword and the principal into pd_prpl_handle: -1 to go on, else 7047,
// 7048 or 7052 after the routine's message.
int openPrincipal(const std::string &typeText, const std::string &domain,
                  const std::string &principal);

// The gate, the type keyword and the domain into pd_handle: -1 to go on, else 7047, 7048 or
// 7050 after the routine's message.
int openDomain(const std::string &typeText, const std::string &domain);
// A formatted error message followed by name and the end of the line.
void printFormattedWithName(uint32_t key, int number, const char *header, const char *text,
                            const std::string &name);
// Releases the repository list and handles (releasePDRHandles) when it goes.
struct PDRHandles {
    PDRHandles() = default;
    PDRHandles(const PDRHandles &) = delete;
    PDRHandles &operator=(const PDRHandles &) = delete;
    ~PDRHandles() { releasePDRHandles(); }
};

// A report of one line between header and footer: the label (a catalog text and a tab), the
// value and the end of the line.
void printReport(const char *title, uint32_t key, const char *label, const std::string &value);
// "--domain" else "-d", then "--pdrtype" else "-t", both mandatory.
void readDomainAndType(std::string &domain, std::string &type);

// One blank-delimited word of standard input (at most 255 bytes), for the yes-or-no questions
// of the delete commands; empty when the input ends first.
std::string readAnswerWord();
// The question of a delete command (skipped when silent): true only for the answer "y";
// otherwise the abort text is printed.
bool deleteConfirmed(bool silent, uint32_t questionKey, const char *question, uint32_t abortKey,
                     const char *aborted);

#endif  // WQNAT_WQNAT_PDR_H
