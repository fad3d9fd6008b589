// Finding an authentication plug-in of the broker by name and printing its attributes, credential
// expiry intervals and domains, for the plug-in commands and "setpdr".
//
// The finders print their own failure messages and give the message number; the caller adds
// its own. What a finder hands out on success is the caller's: the one-slot handle array of
// getPluginHandle goes back through releasePluginHandle (it also ends the plug-in list the
// handle lives in), the list of getPluginHandleEx through qlnsAtFreePluginInfos and the records
// through qlnsAtFree. Single-threaded, as the tool is.
#ifndef WQNAT_WQNAT_PLUGIN_H
#define WQNAT_WQNAT_PLUGIN_H

#include <string>

#include "qlnsat_pluginadm.h"

// The plug-in whose name (match non-zero) or shared-library path (match zero) equals name
// exactly: 0 with *handle a one-slot array holding it and, when attribs is not null, its
// attribute record; -1 when no plug-in matches or there is none; 7140 (not an administrator),
// 7084 (no plug-in list) or 7085 (a record cannot be read) after their messages.
int getPluginHandle(std::string name, qlnsat_plugininfo_t ***handle, int match,
                    qlnsat_plugin_attribs_t **attribs);
// Releases the array of getPluginHandle and the plug-in list behind it; null does nothing.
void releasePluginHandle(qlnsat_plugininfo_t **handle);
// As getPluginHandle with the extended record and without administrator check: 0 with the
// whole list, its count and the index of the plug-in found; 7084, 7085 or 7162 ("Unsupported
// Plugin : " and the name) after their messages, nothing handed out.
int getPluginHandleEx(std::string name, qlnsat_plugininfo_t ***list, int *count, int *index,
                      int match, qlnsat_plugin_attribs_ex_t **attribs);
// The domain records between lines of asterisks; 0.
int printDomains(const qlnsat_plugin_attribs_t &attribs);
// The default, user, service and web credential expiry intervals; 0.
int printExpiryInfo(const qlnsat_plugin_attribs_t &attribs);
// The plug-in's name, its known named attributes, the domain count and the domains; 0.
int printPluginAttribs(const qlnsat_plugin_attribs_ex_t &attribs);

#endif  // WQNAT_WQNAT_PLUGIN_H
