// One identity deployment package in memory: the scrambled file that gives another host its
// identity, and the action file inside it (sections of options, one section per step the target
// host carries out with the tool's own command handlers).
//
// An object serves one command, either to write a package (setData, setHostId, obfuscate) or to
// read one (parse, then the get...Actions lists, prepareCLIArgs for each action). The reading
// mode must be the writing mode; nothing in the file tells it. A package is read only when it
// unscrambles with the key of its mode: the plain form is never written nor read. The actions,
// options and texts an object gathers stay valid until it is destroyed; its buffers are wiped
// before they are released, since a package holds passwords. Single-threaded, as the tool is.
#ifndef WQNAT_WQNATPKG_H
#define WQNAT_WQNATPKG_H

#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

// How a package file's bytes relate to its content; the commands pass the values as numbers.
enum OBTYPE : int {
    OBTYPE_PLAIN = 0,    // the content itself (never written or read by the tool)
    OBTYPE_FIXED = 1,    // the library's superuser scrambling (root only)
    OBTYPE_CONTEXT = 2,  // the library's scrambling with the calling user's key
    OBTYPE_HOST = 3,     // the marker and the content, scrambled with the target's address as seed
};

// One option of an action: "--" and the key as written, and the value (null for a flag).
struct pkg_option {
    char *name;
    char *value;
};

class wqnatpkg {
public:
    // Room for the options of one section.
    static constexpr unsigned kMaxOptions = 20;
    // The program word, the command, and twenty options with values.
    static constexpr int kMaxArgs = 42;

    // One section of the content: its name (without brackets) and its options in file order.
    struct pkg_action {
        char *name;
        pkg_option *options;  // kMaxOptions slots
        unsigned count;
    };

    wqnatpkg(const char *fileName, OBTYPE mode);
    ~wqnatpkg();
    wqnatpkg(const wqnatpkg &) = delete;
    wqnatpkg &operator=(const wqnatpkg &) = delete;

    // The content to write; the caller keeps it alive until obfuscate has run. 0.
    int setData(const char *content, unsigned length);
    // The target host of an OBTYPE_HOST package: 0, or -1 for an empty or absent host.
    int setHostId(const char *host);
    // Scrambles the content by the mode and writes the package file (owner-only, replaced
    // through a new file and a rename, no link followed): 0, -1 (no way to write this mode, no
    // usable target address, the file not written), 7038 (memory) or the library's code.
    int obfuscate();
    // The stored bytes unscrambled into the content by the mode: 0, or non-zero after error
    // line 7138.
    int unobfuscate();
    // Reads the file, unscrambles it and builds the action lists: 0, -1 (after the reader's
    // message, error line 7138 or "Invalid File : ") or 7038.
    int parse();
    // Parses content given in memory (a copy: the caller's text stays as it is) as parse
    // parses a file's: 0, -1 after "Invalid File : " with the object's file name, or 7038.
    int parseText(const char *content, size_t length);
    // Whether what parse or parseText read is wholly an action file of the tool's commands: text
    // (UTF-8, no control bytes but tabs, carriage returns and line feeds), and every option one
    // that the command of its section takes, with a value of the form that option takes. The
    // scrambling is no seal: a changed character of a package garbles one block and flips a
    // bit of the next, which may still parse. 0, or -1 after error line 7138.
    int verify() const;
    // The next non-empty line of the content with white space cut from both ends, cut out of
    // the content in place; null at the end.
    char *getline();

    // Takes the first action out of a list (the object keeps owning it); null when empty.
    pkg_action *getAction(std::deque<pkg_action *> &list);
    pkg_action *getSetupTrustActions() { return getAction(trust_); }
    pkg_action *getConfigBrokerAction() { return getAction(broker_); }
    pkg_action *getCreatePDActions() { return getAction(domains_); }
    pkg_action *getAddPrplActions() { return getAction(principals_); }
    pkg_action *getAuthActions() { return getAction(auths_); }

    // The command line of the action ("wqnat", the section name, each option's name and value)
    // into the argument vector, and the option map loaded from it (emptied first, so nothing
    // of an earlier command stays): 0; -1 for no action or one without options; otherwise the
    // option map's failure (it has printed it).
    int prepareCLIArgs(pkg_action *action);
    int argCount() const { return argc_; }
    const char **argVector() { return argv_; }

    // Gives each principal action without password that an authentication action without
    // password names (principal, and domain with type qx or none) one generated password, the
    // same for both: 0; -1 when one of a pair has no room for it (pairs made before keep
    // theirs); 7038 without memory; the generator's code.
    int checkAndGenPass();

    // Carries out the actions kind by kind through the tool's command handlers: trusts, the
    // broker configuration, domains (one that exists is passed over), principals (one that
    // exists gets the package's password), then authentications, each leaving its identity
    // record. 0; otherwise the code of the first failing step (a handler's message number, -1,
    // 7038, 7146, 7147 or the library's code). Steps carried out are not undone.
    int execute();

    // The identity record of an authentication action that was carried out: a file named by
    // its principal (up to the last at sign) in the profile's packages directory, holding one
    // line per option but the password ("key=value", or the key of a flag). 0; -1 without a
    // principal or when the file cannot be written (after writeToFile's messages); the
    // library's code after error line 7148 when the name gives no file of that directory.
    int writeIdentityRecord(const pkg_action *action);

    // The content as it stands (parse cuts it into lines), and its length.
    const char *content() const { return content_; }
    unsigned contentLength() const { return contentLength_; }

private:
    enum class Owner { None, Malloc, Library, Caller };

    void releaseStored();
    void releaseContent();
    void releaseActions();
    int parseContent();
    int invalid();

    std::string fileName_;
    OBTYPE mode_;
    char *stored_ = nullptr;
    unsigned storedLength_ = 0;
    Owner storedOwner_ = Owner::None;
    char *content_ = nullptr;
    unsigned contentLength_ = 0;
    size_t contentBlock_ = 0;  // what is wiped of a library block
    Owner contentOwner_ = Owner::None;
    char *position_ = nullptr;
    bool text_ = false;  // the content, before it was cut into lines, was text
    int argc_ = 0;
    const char *argv_[kMaxArgs] = {};
    std::string host_;
    bool hasHost_ = false;
    std::deque<pkg_action *> trust_, broker_, domains_, principals_, auths_;
    std::vector<pkg_action *> owned_;  // every action built, for the destructor
};

// The usable addresses of the local interfaces in the listing's order (loopback and unspecified
// addresses left out): 0 with *count and a new[] array the caller deletes; -1 with none left;
// the listing's error number when the interfaces cannot be listed.
int getAllIPs(int *count, sockaddr_storage **addresses);
// The numeric text of an IPv4 or IPv6 address ("" for another family).
std::string addressText(const sockaddr_storage &address);

// Makes sure the directory exists and can be read and written, making it and missing parents
// (owner-only) as needed.
bool create_path(const char *directory);

// size bytes (malloc), or null after "Failed to allocate memory of size : " and the size.
void *allocMem(size_t size);
// Whether the caller is an administrator (the superuser here).
bool local_issu();

#endif  // WQNAT_WQNATPKG_H
