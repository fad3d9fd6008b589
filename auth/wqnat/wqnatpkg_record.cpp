// The identity records a carried-out package leaves in the profile's packages directory, and
// the directory itself. The record is named by the principal, so the library makes its path
// and refuses a name that would leave the directory; the file is replaced owner-only, never
// written through a link, and holds no password.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnat_util.h"
#include "wqnatmain.h"
#include "wqnatpkg.h"
#include "wqnclicommon.h"

bool create_path(const char *directory)
{
    if (directory == nullptr || *directory == '\0')
        return false;
    if (access(directory, R_OK | W_OK) == 0)
        return true;
    if (mkdir(directory, 0700) == 0)
        return true;
    const std::string path(directory);
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut == 0)
        return false;
    return create_path(path.substr(0, cut).c_str()) && mkdir(directory, 0700) == 0;
}

int wqnatpkg::writeIdentityRecord(const pkg_action *action)
{
    std::string text, path;
    for (unsigned i = 0; action != nullptr && i < action->count; i++) {
        const pkg_option &o = action->options[i];
        if (std::strcmp(o.name, "--password") == 0)
            continue;
        text += std::string(o.name + 2) + (o.value != nullptr ? std::string("=") + o.value : "") + "\n";
        if (std::strcmp(o.name, "--prplname") != 0 || o.value == nullptr)
            continue;
        // The principal up to its last at sign names the record. Cutting the name, not the
        // path, keeps an at sign in the profile's own path from moving the record elsewhere.
        std::string name(o.value);
        const size_t at = name.rfind('@');
        if (at != std::string::npos)
            name.erase(at);
        LibraryMemory<char> found;
        int rc = qlnsAtGetPackageFileName(at_handle, name.c_str(), found.out());
        if (rc != 0 || found.get() == nullptr || name.empty()) {
            PrintI18NFormattedStringUMIMessage(0xc00000d6, 7148, "execpkg",
                                               "Failed to get package file name for : ", 1);
            std::printf("%s\n", o.value);
            return rc != 0 ? rc : -1;
        }
        path = found.get();
    }
    if (path.empty())
        return -1;
    return writeToFile(path.c_str(), text.data(), text.size());
}
