// Plug-in look-up and attribute printing.
#include "wqnat_plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// The list that the handle of getPluginHandle belongs to, kept until releasePluginHandle.
qlnsat_plugininfo_t **g_list = nullptr;
// Always set together with g_list, because freeList needs the count to release the entries.
int g_count = 0;

const char kStars[] = "*************************************";

// A missing attribute matches no name, not even an empty one. The null check has to come first,
// since comparing a std::string with a null pointer is undefined.
bool sameText(const char *text, const std::string &name)
{
    return text != nullptr && name == text;
}

// With entries, the library releases them together with the array; without any, only the array is
// given back. The caller's pointer is cleared so that it cannot be released twice, but the count
// stays the caller's to reset.
void freeList(qlnsat_plugininfo_t ***list, int count)
{
    if (*list != nullptr && count > 0)
        qlnsAtFreePluginInfos(list, count);
    else
        qlnsAtFree(*list);
    *list = nullptr;
}

// A null value is printed as an empty one, because printf must not get a null pointer for %s.
void printLabelled(uint32_t key, const char *label, const char *value)
{
    PrintI18NFormattedStringMessage(key, label);
    std::printf("%s\n", value != nullptr ? value : "");
}

void printInterval(uint32_t key, const char *label, const int *value)
{
    // An interval the library left out is shown as 0.
    PrintI18NFormattedStringMessage(key, label);
    // Printed as unsigned, so a stored -1 would appear as 4294967295.
    std::printf("%u\n", value != nullptr ? static_cast<unsigned>(*value) : 0u);
}

// A line of stars stands before each domain and one after the last: two domains give three such
// lines, and an empty or missing list gives one.
void printDomainList(const qlnsat_domaininfo_t *domains, int count)
{
    for (int i = 0; domains != nullptr && i < count; i++) {
        std::printf("%s\n", kStars);
        printLabelled(0xc0000032, "Domain Name:", domains[i].domainname);
        printLabelled(0xc0000033, "Domain Type:", domains[i].domaintype);
    }
    std::printf("%s\n", kStars);
}

}  // namespace

// Looks for the name among the plug-in names when match is not 0, else among the shared libraries.
// Returns 0 when found, -1 without a message when not, or the number of the error it printed.
// *handle is null after a search that failed, but is left untouched when the user is refused or
// the list cannot be fetched.
int getPluginHandle(std::string name, qlnsat_plugininfo_t ***handle, int match,
                    qlnsat_plugin_attribs_t **attribs)
{
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, "getPluginHandle",
                                        "Only administrators could run this command", 1);
        return 7140;
    }
    qlnsat_plugininfo_t **list = nullptr;
    int count = 0;
    if (qlnsAtGetPluginInfos(at_handle, &list, &count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000026, 7084, "getPluginHandle",
                                        "Error Getting All Installed Plugins.", 1);
        return 7084;
    }
    *handle = nullptr;
    if (count <= 0 || list == nullptr) {
        freeList(&list, count);
        return -1;
    }
    // The caller gets a pointer to a list entry, so the entry's address needs a place that
    // outlives this call. This block of one pointer is that place, and releasePluginHandle frees
    // it.
    auto *slot = static_cast<qlnsat_plugininfo_t **>(std::malloc(sizeof(qlnsat_plugininfo_t *)));
    if (slot == nullptr) {
        freeList(&list, count);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        qlnsat_plugin_attribs_t *record = nullptr;
        // One plug-in whose attributes cannot be read ends the whole search, even if a later one
        // would match.
        if (qlnsAtGetPluginAttribs(list[i], &record) != 0) {
            PrintI18NSimpleStringUMIMessage(0xc0000027, 7085, "getPluginHandle",
                                            "Failed To Get Plugin Attributes.", 1);
            std::free(slot);
            freeList(&list, count);
            return 7085;
        }
        if (sameText(match != 0 ? record->plugin_name : record->shared_lib, name)) {
            *slot = list[i];
            *handle = slot;
            // On a match the record passes to the caller if he asked for it, and he then has to
            // free it; otherwise it is freed here.
            if (attribs != nullptr)
                *attribs = record;
            else
                qlnsAtFree(record);
            // The handle lives in the list: the list goes with the handle.
            releasePluginHandle(nullptr);
            // Only one list is kept. A second successful look-up has just released the list behind
            // the earlier handle, so that handle's entry must not be used any more. A failed
            // look-up leaves the kept list alone.
            g_list = list;
            g_count = count;
            return 0;
        }
        qlnsAtFree(record);
    }
    std::free(slot);
    freeList(&list, count);
    return -1;
}

// Frees the caller's block and then the kept list, whichever handle is passed. With null only the
// list goes, which is how getPluginHandle makes room for a new one.
void releasePluginHandle(qlnsat_plugininfo_t **handle)
{
    std::free(handle);
    freeList(&g_list, g_count);
    g_count = 0;
}

// Unlike getPluginHandle it does not check the user, keeps nothing in this file's state and prints
// a message when the name is not found. On success the caller owns both the list and the record,
// and (*list)[*index] is the plug-in found.
int getPluginHandleEx(std::string name, qlnsat_plugininfo_t ***list, int *count, int *index,
                      int match, qlnsat_plugin_attribs_ex_t **attribs)
{
    // The null checks come first, so the library is called only when there is a place for each
    // result.
    if (list == nullptr || count == nullptr || index == nullptr || attribs == nullptr ||
        qlnsAtGetPluginInfos(at_handle, list, count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000026, 7084, "getPluginHandleEx",
                                        "Error Getting All Installed Plugins.", 1);
        return 7084;
    }
    for (int i = 0; *list != nullptr && i < *count; i++) {
        qlnsat_plugin_attribs_ex_t *record = nullptr;
        if (qlnsAtGetPluginAttribsEx((*list)[i], &record) != 0) {
            PrintI18NSimpleStringUMIMessage(0xc0000027, 7085, "getPluginHandleEx",
                                            "Failed To Get Plugin Attributes.", 1);
            freeList(list, *count);
            return 7085;
        }
        if (sameText(match != 0 ? record->plugin_name : record->shared_lib, name)) {
            *index = i;
            *attribs = record;
            return 0;
        }
        qlnsAtFree(record);
    }
    // Every failure after the list was fetched ends with *list null, while *count keeps its old
    // value. *index and *attribs are set only on a match.
    freeList(list, *count);
    PrintI18NFormattedStringMessage(0xc000010c, "Unsupported Plugin : ");
    std::printf("%s\n", name.c_str());
    return 7162;
}

int printDomains(const qlnsat_plugin_attribs_t &attribs)
{
    printDomainList(attribs.domain_infos, attribs.num_domain_infos);
    return 0;
}

int printExpiryInfo(const qlnsat_plugin_attribs_t &attribs)
{
    printInterval(0xc0000063, "Default Credential Expiry:", attribs.cred_expiry);
    printInterval(0xc0000064, "User Credential Expiry:", attribs.user_cred_expiry);
    printInterval(0xc0000065, "Service Credential Expiry:", attribs.service_cred_expiry);
    printInterval(0xc0000095, "Web Credential Expiry", attribs.web_cred_expiry);
    return 0;
}

// The attributes appear in the order the library gives them, not in that of the table.
int printPluginAttribs(const qlnsat_plugin_attribs_ex_t &attribs)
{
    static const struct {
        const char *keyword;
        uint32_t key;
        const char *label;
    } kLabels[] = {
        {"CRED_EXPIRY_POLICY", 0xc0000063, "Default Credential Expiry:"},
        {"USER_CRED_EXPIRY_POLICY", 0xc0000064, "User Credential Expiry:"},
        {"SERVICE_CRED_EXPIRY_POLOCY", 0xc0000065, "Service Credential Expiry:"},
        {"WEB_CRED_EXPIRY_POLICY", 0xc000010d, "Web Credential Expiry:"},
        {"IS_ENABLED", 0xc0000059, "Enabled Flag:"},
        {"PLUGIN_CASE_SENSITIVE", 0xc0000128, "Is case sensitive:"},
        {"MAX_USERNAME_LENGTH", 0xc0000127, "Max UserLength:"},
        {"DO_NOT_LOAD", 0xc000010e, "Do Not Load:"},
    };
    printLabelled(0xc0000062, "Plugin name:", attribs.plugin_name);
    for (int i = 0; attribs.attribs != nullptr && i < attribs.num_attribs; i++) {
        const char *attribName = attribs.attribs[i].name;
        // An entry without a name is passed over, as strncmp must not be given a null pointer.
        if (attribName == nullptr)
            continue;
        // The repository locations match no keyword and are not shown.
        for (const auto &l : kLabels) {
            // Compares only the length of the keyword, from the start of the name: "IS_ENABLED_X"
            // would count as "IS_ENABLED", but "USER_CRED_EXPIRY_POLICY" does not match
            // "CRED_EXPIRY_POLICY". No keyword begins with another one, so the order of the table
            // does not matter.
            if (std::strncmp(attribName, l.keyword, std::strlen(l.keyword)) == 0) {
                printLabelled(l.key, l.label, attribs.attribs[i].value);
                break;
            }
        }
    }
    PrintI18NFormattedStringMessage(0xc0000066, "Found Domain(s)");
    std::printf("%d\n", attribs.num_domain_infos);
    printDomainList(attribs.domain_infos, attribs.num_domain_infos);
    return 0;
}
