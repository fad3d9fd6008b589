// The plug-in commands: updateplugin, setexpiryintervals, showexpiryintervals, showplugininfo,
// showdomains and showglobalplugininfo, and the handlers outside the command table
// (enableplugin, disableplugin, addplugin, deleteplugin, setglobalplugininfo).
#include "wqnat_plugincmds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "wqnat_pdr.h"
#include "wqnat_plugin.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// Second line after a failure message, printed when the library answers QLNSAT_ERR_NOTSUPPORTED to
// adding or removing a plug-in or to setting the global attributes.
const char kNotSupported[] = "The CLI is not supported currently";

// The one-slot handle of getPluginHandle, released with its list when it goes.
struct PluginHandle {
    // Stays null until getPluginHandle succeeds, so a handler can return on a failed search and
    // the destructor then has nothing to release.
    qlnsat_plugininfo_t **slot = nullptr;
    PluginHandle() = default;
    // Copying is ruled out because two objects holding the same slot would release the plug-in
    // list twice.
    PluginHandle(const PluginHandle &) = delete;
    PluginHandle &operator=(const PluginHandle &) = delete;
    ~PluginHandle() { releasePluginHandle(slot); }
};

// The plug-in list of the library, released when it goes.
struct PluginList {
    // The library or getPluginHandleEx writes both fields through their addresses. They belong
    // together, since the release needs the count that came with the list.
    qlnsat_plugininfo_t **list = nullptr;
    int count = 0;
    PluginList() = default;
    PluginList(const PluginList &) = delete;
    PluginList &operator=(const PluginList &) = delete;
    ~PluginList()
    {
        // The list release is used just for a list with entries; a list that came with a zero
        // count is given back as a plain library allocation.
        if (list != nullptr && count > 0)
            qlnsAtFreePluginInfos(&list, count);
        else
            qlnsAtFree(list);
    }
};

void printInterval(uint32_t key, const char *label, const int *value)
{
    // The key and label go through the message routine, and the value follows on the same line. A
    // null pointer, meaning the record carries no such interval, prints 0; the unsigned conversion
    // shows a stored -1 as 4294967295 where int has 32 bits.
    PrintI18NFormattedStringMessage(key, label);
    std::printf("%u\n", value != nullptr ? static_cast<unsigned>(*value) : 0u);
}

void noPluginHandle(const char *command)
{
    // Reports 7084 whatever number the finder gave, and the callers return 7084 as well; the
    // precise cause, such as 7140 or 7162, shows only in the finder's own message above this one.
    PrintI18NSimpleStringUMIMessage(0xc000002b, 7084, command, "Failed To Get Plugin Handle.", 1);
}

// The frame of the handlers outside the command table: help is the help text and a line end
// (0), an option error the exception's text and the usage (-1); left-over options are reported
// with the usage, and the handler goes on unless stopOnLeftover. -2 to go on.
int unlistedFrame(const char *synopsis, const char *parameters,
                  const std::function<void()> &readOptions, bool stopOnLeftover = false)
{
    const std::string usage = create_usage_string(synopsis);
    // Help is looked for before the options are read, so that asking for it does not end in an
    // exception about an option that was not given.
    if (checkForHelp() == 1) {
        std::printf("%s\n", create_usage_string(std::string(synopsis) + parameters).c_str());
        return 0;
    }
    try {
        // The callback takes the options it knows off the command line; the check for left-over
        // tokens below means something only after it has run.
        readOptions();
    } catch (const WqnCliException &e) {
        std::printf("%s%s\n", e.getMessage().c_str(), usage.c_str());
        return -1;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringMessage(0xc0000001, "Unrecognized tokens found.", 1);
        std::printf("%s\n", usage.c_str());
        // Only addplugin asks to stop here. For the other users of this frame the left-over tokens
        // are reported and the command is still carried out.
        if (stopOnLeftover)
            return 7002;
    }
    // The value to go on is -2 because -1 already stands for an option error here. The handlers
    // built on runFrame go on at -1 instead, so the two tests must not be exchanged when a handler
    // moves from one frame to the other.
    return -2;
}

// enableplugin and disableplugin: the first plug-in whose name is a leading part of the name
// given gets the enabled flag.
int setEnabled(bool enable)
{
    const char *command = enable ? "enableplugin" : "disableplugin";
    std::string name;
    // The synopsis and the messages depend on the direction, but both commands take the same
    // single option and share the search below.
    int rc = unlistedFrame(enable ? "enableplugin -p <plugin name>" : "disableplugin -p <plugin name>",
                           "\nParameters\n-p,--pluginname Plugin Name",
                           [&] { takeOption("--pluginname", "-p", true, name); });
    if (rc != -2)
        return rc;
    PluginList plugins;
    if (qlnsAtGetPluginInfos(at_handle, &plugins.list, &plugins.count) != 0) {
        PrintI18NSimpleStringMessage(0xc0000026, "Error Getting All Installed Plugins.", 1);
        // The two commands differ in their status here: enableplugin gives -1 and disableplugin
        // 7091.
        return enable ? -1 : 7091;
    }
    for (int i = 0; plugins.list != nullptr && i < plugins.count; i++) {
        LibraryMemory<qlnsat_plugin_attribs_t> attribs;
        int status = qlnsAtGetPluginAttribs(plugins.list[i], attribs.out());
        // The comparison covers the length of the plug-in's own name: "pamx" selects a plug-in
        // called "pam", while "pa" does not, as it is shorter. A record without a name is passed
        // over, and one that cannot be read does not count as a mismatch but ends the search with
        // the failure message below.
        if (status == 0 && attribs.get() != nullptr &&
            (attribs->plugin_name == nullptr ||
             name.compare(0, std::strlen(attribs->plugin_name), attribs->plugin_name) != 0))
            continue;
        if (status == 0) {
            // The flag is changed in the record just read, and that whole record is written back,
            // so its other attributes return as they were read.
            attribs->enabled = enable ? 1 : 0;
            status = qlnsAtSetPluginAttribs(plugins.list[i], attribs.get());
        }
        // A failed read and a failed write both arrive here, and the status printed is the
        // library's own number for whichever of them failed.
        if (status != 0) {
            std::printf("%s%s %d\n", enable ? "Failed To Enable Plugin : " : "Failed To Disable Plugin : ",
                        name.c_str(), status);
            return -1;
        }
        // Returning inside the loop limits the change to the first match in list order, even if
        // later plug-ins would match too.
        printHeader(command);
        std::printf("%s%s\n", enable ? "Enabled Plugin " : "Disabled Plugin ", name.c_str());
        printFooter();
        return 0;
    }
    // A name without a match is reported as plain text, and the status stays 0.
    std::printf("Plugin %s not found\n", name.c_str());
    return 0;
}

}  // namespace

int fnupdateplugin(int, const char **)
{
    static const char kCommand[] = "updateplugin";
    const CommandTexts t(
        "updateplugin -p <plugin name> -a <attribute name> -v <attribute value> -t {int|string}",
        "\nParameters\n-p,--pluginname Plugin Name\n-a,--attrib_name Attribute Name\n"
        "-v,--value Attribute Value\n-t,--type Attribute Type {int or string}\n");
    // The frame is written out here instead of using runFrame because the attribute type is
    // checked between reading the options and looking for left-over tokens.
    if (checkForHelp() == 1) {
        PrintUMIString(7001, kCommand, t.help, 3);
        return 0;
    }
    std::string value, type, name, attribute;
    try {
        takeOption("--value", "-v", true, value);
        takeOption("--type", "-t", true, type);
        takeOption("--pluginname", "-p", true, name);
        takeOption("--attribute", "-a", true, attribute);
    } catch (const WqnCliException &e) {
        printOptionError(kCommand, e, t.usage);
        return 7001;
    }
    // Exact, lower-case words only. The choice of the type constant further down relies on this
    // check: whatever is not "int" there must be "string".
    if (type != "int" && type != "string") {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, kCommand, "Invalid Attribute Type.", 1);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognized(kCommand);
        PrintUMIString(7001, kCommand, t.usage, 3);
        return 7002;
    }
    PluginHandle plugin;
    // No attribute record is requested, since the update needs only the handle. Each finder
    // failure, a missing administrator right included, ends as 7084.
    if (getPluginHandle(name, &plugin.slot, 1, nullptr) != 0) {
        PrintI18NSimpleStringMessage(0xc000002b, "Failed To Get Plugin Handle.", 1);
        PrintUMIString(7084, kCommand, "Failed To Get Plugin Handle.", 1);
        return 7084;
    }
    // The attribute borrows the buffers of the two strings and owns nothing, so attribute and
    // value must stay alive and unchanged until the library call has returned.
    qlnsat_plugin_attrib_t attrib{attribute.data(), value.data(),
                                  type == "int" ? QLNSAT_PLUGIN_ATTRIB_INT
                                                : QLNSAT_PLUGIN_ATTRIB_TEXT};
    // slot[0] is the one entry of the handle array; it lives in the plug-in list that PluginHandle
    // keeps until the function returns.
    if (qlnsAtSetPluginAttrib(at_handle, plugin.slot[0], &attrib) != 0) {
        PrintUMIString(7088, kCommand, "Failed To Set Plugin Attributes.", 1);
        return 7088;
    }
    printHeader(kCommand);
    PrintI18NFormattedStringMessage(0x40000105, "Successfully updated the plugin.");
    printFooter();
    return 0;
}

int fnsetexpiryintervals(int, const char **)
{
    static const char kCommand[] = "setexpiryintervals";
    const CommandTexts t(
        "setexpiryintervals -p <plugin name> -t <default,user,service,webcredential> -e <expiry "
        "period>",
        "\nParameters\n-p,--pluginname Plugin Name\n-t,--prpltype Principal Type\n"
        "-e,--credexpiry Credential Expiry");
    std::string name, type, expiryText;
    int rc = runFrame(kCommand, t, [&] {
        takeOption("--pluginname", "-p", true, name);
        takeOption("--prpltype", "-t", true, type);
        takeOption("--credexpiry", "-e", true, expiryText);
    });
    // runFrame answers -1 when the command should be carried out; any other value is the final
    // status of a run that ended in the frame.
    if (rc != -1)
        return rc;
    // Declared before the record so that it is destroyed after it: the attribute record goes
    // first, then the handle with its plug-in list.
    PluginHandle plugin;
    LibraryMemory<qlnsat_plugin_attribs_t> attribs;
    if (getPluginHandle(name, &plugin.slot, 1, attribs.out()) != 0) {
        noPluginHandle(kCommand);
        return 7084;
    }
    // Negative numbers are refused before the conversion proper. Text without leading digits gives
    // 0 from strtol, so "-5" stops here while "abc" passes on to expiryFromText.
    if (std::strtol(expiryText.c_str(), nullptr, 10) < 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000028, 7058, kCommand,
                                        "Failed To Set Plugin Attributes.", 1);
        return 7058;
    }
    int expiry = 0;
    if (expiryFromText(expiryText, kCommand, &expiry) != 0)
        return 7058;
    // Points at the chosen interval inside the record that was read, so the assignment below
    // changes that record in place and the other intervals are written back as they came.
    int *target = nullptr;
    if (type == "user")
        target = attribs->user_cred_expiry;
    else if (type == "service")
        target = attribs->service_cred_expiry;
    else if (type == "default")
        target = attribs->cred_expiry;
    else if (type == "webcredential")
        target = attribs->web_cred_expiry;
    else {
        PrintI18NSimpleStringUMIMessage(
            0xc000002c, 7099, kCommand,
            "Invalid Principal type, valid ones are <user | service | default>.", 1);
        return 7099;
    }
    // An interval the record does not carry cannot be set through it.
    if (target != nullptr)
        *target = expiry;
    // The null test comes first and keeps the library from being called when there was no interval
    // to change; both cases are reported as 7088.
    if (target == nullptr || qlnsAtSetPluginAttribs(plugin.slot[0], attribs.get()) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000028, 7088, kCommand,
                                        "Failed To Set Plugin Attributes.", 1);
        return 7088;
    }
    printReport(kCommand, 0xc000006a, "Changed Expiry Policy For:", name);
    return 0;
}

int fnshowexpiryintervals(int, const char **)
{
    static const char kCommand[] = "showexpiryintervals";
    const CommandTexts t("showexpiryintervals -p <plugin name>",
                         "\nParameters\n-p,--pluginname Plugin Name");
    std::string name;
    int rc = runFrame(kCommand, t, [&] { takeOption("--pluginname", "-p", true, name); });
    if (rc != -1)
        return rc;
    PluginHandle plugin;
    LibraryMemory<qlnsat_plugin_attribs_t> attribs;
    // This finder includes the administrator check, so the command needs that right although it
    // only reads; showplugininfo goes through getPluginHandleEx, which does not ask for it.
    if (getPluginHandle(name, &plugin.slot, 1, attribs.out()) != 0) {
        noPluginHandle(kCommand);
        return 7084;
    }
    // The header is printed only once the record is at hand, so a failed search leaves no empty
    // report.
    printHeader(kCommand);
    printExpiryInfo(*attribs.get());
    printFooter();
    return 0;
}

int fnshowplugininfo(int, const char **)
{
    static const char kCommand[] = "showplugininfo";
    const CommandTexts t("showplugininfo -p <name of the plugin>",
                         "\nParameters\n-p,--pluginname Plugin Name");
    std::string name;
    int rc = runFrame(kCommand, t, [&] { takeOption("--pluginname", "-p", true, name); });
    if (rc != -1)
        return rc;
    PluginList plugins;
    int index = -1;
    LibraryMemory<qlnsat_plugin_attribs_ex_t> attribs;
    // The finder fills the whole list, its count and the index. Only the extended record is
    // printed, but the list is handed over as well and PluginList has to release it.
    if (getPluginHandleEx(name, &plugins.list, &plugins.count, &index, 1, attribs.out()) != 0) {
        noPluginHandle(kCommand);
        return 7084;
    }
    printHeader(kCommand);
    printPluginAttribs(*attribs.get());
    printFooter();
    return 0;
}

int fnshowdomain(int, const char **)
{
    static const char kCommand[] = "showdomains";
    // The right is checked before the command line is looked at, so without it the answer is 7140
    // whatever options were given.
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, kCommand,
                                        "Only administrators could run this command", 1);
        return 7140;
    }
    const CommandTexts t("showdomains -p <plugin name>", "\nParameters\n-p,--pluginname Plugin Name");
    std::string name;
    int rc = runFrame(kCommand, t, [&] { takeOption("--pluginname", "-p", true, name); });
    if (rc != -1)
        return rc;
    // localhost has its domains fetched by a library call of their own and returns within this
    // block, so the plug-in list is never searched for that name.
    if (name == "localhost") {
        LibraryMemory<qlnsat_domaininfo_t> domains;
        int count = 0;
        // The library also answers non-zero for an empty list.
        if (qlnsAtGetDomainInfos(at_handle, nullptr, domains.out(), &count) != 0) {
            PrintI18NSimpleStringUMIMessage(0x4000017e, 1073742206, kCommand,
                                            "Error Getting localhost Domains.", 1);
            // The status is the message key in decimal: 0x4000017e is 1073741824 + 382 =
            // 1073742206.
            return 1073742206;
        }
        printHeader(kCommand);
        PrintI18NFormattedStringMessage(0xc000009a, "Domain(s) Found :");
        // A record without a domain name still takes a line, an empty one, so the number of lines
        // equals the count.
        for (int i = 0; domains.get() != nullptr && i < count; i++)
            std::printf("%s\n", domains.get()[i].domainname != nullptr ? domains.get()[i].domainname : "");
        printFooter();
        return 0;
    }
    PluginList plugins;
    if (qlnsAtGetPluginInfos(at_handle, &plugins.list, &plugins.count) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000026, 7091, kCommand,
                                        "Error Getting All Installed Plugins.", 1);
        return 7091;
    }
    // Having no plug-ins at all is told apart from having none that matches: 7084 here, message
    // 7093 after the loop.
    if (plugins.list == nullptr || plugins.count <= 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000099, 7084, kCommand, "Plugin Not Found", 1);
        return 7084;
    }
    for (int i = 0; i < plugins.count; i++) {
        LibraryMemory<qlnsat_plugin_attribs_t> attribs;
        // A record that cannot be read ends the command even if a later plug-in would have
        // matched.
        if (qlnsAtGetPluginAttribs(plugins.list[i], attribs.out()) != 0 || attribs.get() == nullptr) {
            PrintI18NSimpleStringUMIMessage(0xc0000027, 7092, kCommand,
                                            "Failed To Get Plugin Attributes.", 1);
            return 7092;
        }
        // Here the name given may be a leading part of the plug-in's name, the reverse of
        // enableplugin: "pa" finds "pam", but "pamx" does not. The first match in list order is
        // shown.
        if (attribs->plugin_name == nullptr ||
            std::strncmp(attribs->plugin_name, name.c_str(), name.size()) != 0)
            continue;
        printHeader(kCommand);
        PrintI18NFormattedStringMessage(0xc000009a, "Domain(s) Found :");
        std::printf("%d\n", attribs->num_domain_infos);
        printDomains(*attribs.get());
        printFooter();
        return 0;
    }
    PrintUMIString(7093, kCommand, "Domains Not Found For Specified Plugin", 1);
    return -1;
}

int fnshowglobalplugininfo(int, const char **)
{
    static const char kCommand[] = "showglobalplugininfo";
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, kCommand,
                                        "Only administrators could run this command", 1);
        return 7140;
    }
    const CommandTexts t("showglobalplugininfo", "");
    // The command has no options of its own, so the callback reads nothing.
    int rc = runFrame(kCommand, t, [] {});
    if (rc != -1)
        return rc;
    LibraryMemory<qlnsat_plugins_attribs_t> attribs;
    // A zero status alone is not enough: the record is read through its pointer below, so a null
    // one is treated as a failure too.
    if (qlnsAtGetPluginsAttribs(at_handle, attribs.out()) != 0 || attribs.get() == nullptr) {
        PrintI18NSimpleStringUMIMessage(0xc0000027, 7085, kCommand,
                                        "Failed To Get Plugin Attributes.", 1);
        return 7085;
    }
    printHeader(kCommand);
    // The fields are pointers and may be null; printInterval turns a missing one into 0, so four
    // lines always appear.
    printInterval(0xc0000063, "Default Credential Expiry:", attribs->cred_expiry);
    printInterval(0xc0000064, "User Credential Expiry:", attribs->user_cred_expiry);
    printInterval(0xc0000065, "Service Credential Expiry:", attribs->service_cred_expiry);
    printInterval(0xc0000095, "Web Credential Expiry:", attribs->web_cred_expiry);
    printFooter();
    return 0;
}

int fnenableplugin(int, const char **)
{
    return setEnabled(true);
}

int fndisableplugin(int, const char **)
{
    return setEnabled(false);
}

int fnaddplugin(int, const char **)
{
    std::string file, name, domain, type;
    // Starts at -1 so that an option that was not given can be told from the 0 that is tested when
    // the record is filled.
    int32_t enabled = -1;
    int rc = unlistedFrame(
        "addplugin -f <plugin lib fqfn> -p <plugin name> -d <name:type> -t "
        "<default,user,service> [-e]>",
        "\nParameters\n-f,--pluginfile Plugin File Name\n-p,--pluginname Plugin Name\n"
        "-d,--domain DomainType:DomainName\n-t,--prpltype Principal Type\n-e,--enabled Enabled",
        [&] {
            takeOption("--pluginfile", "-f", true, file);
            takeOption("--pluginname", "-p", true, name);
            takeOption("--domain", "-d", true, domain);
            takeOption("--prpltype", "-t", true, type);
            // The long spelling is tried only when the short one was not consumed.
            if (consumeBoolCommandOption("-e", enabled) == -1)
                consumeBoolCommandOption("--enabled", enabled);
        },
        true);
    // This frame was told to stop on left-over tokens, so 7002 also arrives here and nothing is
    // added after a mistyped option.
    if (rc != -2)
        return rc;
    // calloc leaves the record zeroed, so whatever is not assigned below, the interval pointers
    // for example, reaches the library as null or 0.
    auto *record =
        static_cast<qlnsat_plugin_attribs_t *>(std::calloc(1, sizeof(qlnsat_plugin_attribs_t)));
    auto *served = static_cast<qlnsat_domaininfo_t *>(std::calloc(1, sizeof(qlnsat_domaininfo_t)));
    // Either allocation may have failed while the other succeeded; both are freed, which does
    // nothing for the null one.
    if (record == nullptr || served == nullptr) {
        std::free(record);
        std::free(served);
        std::printf("malloc function call failed\n");
        return -1;
    }
    parseAndAssignDomain(served, domain);
    // The library path and name are borrowed from the local strings, which therefore have to
    // outlive the call; freeing the record later must not free these two fields.
    record->shared_lib = file.data();
    record->plugin_name = name.data();
    // Only a 0 in enabled switches the plug-in on. Without the option the variable keeps its -1
    // and the plug-in is added disabled.
    record->enabled = enabled == 0 ? 1 : 0;
    record->domain_infos = served;
    // Has to agree with the single domain record allocated above.
    record->num_domain_infos = 1;
    // The library takes the new plug-in's record through its plug-in context type.
    int status = qlnsAtAddPluginInfo(at_handle, reinterpret_cast<qlnsat_plugininfo_t *>(record));
    // Both blocks are released before the status is examined, so success and failure need no
    // cleanup of their own. They came from calloc and go back through free, not through the
    // library's release.
    std::free(served);
    std::free(record);
    if (status != 0) {
        PrintI18NSimpleStringMessage(0xc0000029, "Failed To Add Plugin.", 1);
        if (status == QLNSAT_ERR_NOTSUPPORTED)
            std::printf("%s\n", kNotSupported);
        return -1;
    }
    printHeader("addplugin");
    printFooter();
    return 0;
}

int fndeleteplugin(int, const char **)
{
    std::string name;
    int rc = unlistedFrame("deleteplugin -p <plugin name>",
                           "\nParameters\n-p,--pluginname Plugin Name",
                           [&] { takeOption("--pluginname", "-p", true, name); });
    if (rc != -2)
        return rc;
    PluginList plugins;
    if (qlnsAtGetPluginInfos(at_handle, &plugins.list, &plugins.count) != 0) {
        PrintI18NSimpleStringMessage(0xc0000026, "Error Getting All Installed Plugins.", 1);
        return 7091;
    }
    for (int i = 0; plugins.list != nullptr && i < plugins.count; i++) {
        LibraryMemory<qlnsat_plugin_attribs_t> attribs;
        // The search stops at the first record that cannot be read, so nothing is removed in that
        // case.
        if (qlnsAtGetPluginAttribs(plugins.list[i], attribs.out()) != 0 || attribs.get() == nullptr) {
            PrintI18NSimpleStringMessage(0xc0000027, "Failed To Get Plugin Attributes.", 1);
            return 7092;
        }
        if (attribs->plugin_name == nullptr ||
            std::strncmp(attribs->plugin_name, name.c_str(), name.size()) != 0)
            continue;
        // The list entry itself is the handle for the removal, so index i must refer to the same
        // plug-in whose record was just compared.
        int status = qlnsAtRemovePluginInfo(at_handle, plugins.list[i]);
        if (status != 0) {
            PrintI18NSimpleStringMessage(0xc000002a, "Failed To Remove Plugin.", 1);
            if (status == QLNSAT_ERR_NOTSUPPORTED)
                std::printf("%s\n", kNotSupported);
        }
        return 0;
    }
    return 0;
}

int fnsetglobalplugininfo(int, const char **)
{
    static const char kCommand[] = "setglobalplugininfo";
    const CommandTexts t("setglobalplugininfo -p <default,user,service> -e <expiry period>",
                         "\nParameters\n-p,--prpltype Principal Type\n-e,--credexpiry Credential "
                         "Expiry");
    std::string type, expiryText;
    // Here -p is the principal type, not a plug-in name as in the other commands: the setting
    // applies to no single plug-in.
    int rc = runFrame(kCommand, t, [&] {
        takeOption("--prpltype", "-p", true, type);
        takeOption("--credexpiry", "-e", true, expiryText);
    });
    if (rc != -1)
        return rc;
    int expiry = 0;
    if (expiryFromText(expiryText, kCommand, &expiry) != 0)
        return 7058;
    // Starts with every interval pointer null, and exactly one is set below. For "user" only
    // user_cred_expiry points at expiry, which tells the library which interval is meant.
    qlnsat_plugins_attribs_t record{};
    // Pointers to the local expiry are enough because the record is used just for the one call
    // below. The types are matched exactly, and "webcredential", known to setexpiryintervals, is
    // refused here with 7099.
    if (type == "default")
        record.cred_expiry = &expiry;
    else if (type == "user")
        record.user_cred_expiry = &expiry;
    else if (type == "service")
        record.service_cred_expiry = &expiry;
    else {
        PrintI18NSimpleStringUMIMessage(
            0xc000002c, 7099, kCommand,
            "Invalid Principal type, valid ones are <user | service | default>.", 1);
        return 7099;
    }
    int status = qlnsAtSetPluginsAttribs(at_handle, &record);
    if (status != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000028, 7088, kCommand,
                                        "Failed To Set Plugin Attributes.", 1);
        // The general failure message comes first, and this line adds the reason when the library
        // does not offer the operation; the status is 7088 either way.
        if (status == QLNSAT_ERR_NOTSUPPORTED)
            std::printf("%s\n", kNotSupported);
        return 7088;
    }
    PrintI18NSimpleStringMessage(0xc0000096, "Changed Global Plugin Attributes", 1);
    return 0;
}
