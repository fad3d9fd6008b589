// The plug-in commands of wqnat: "updateplugin" writes one value of a plug-in's section,
// "setexpiryintervals" and "showexpiryintervals" set and show a plug-in's credential expiry
// intervals, "showplugininfo" shows its attributes, "showdomains" the domains a plug-in (or the
// local host) serves, "showglobalplugininfo" the intervals of all plug-ins. The five handlers
// after them have no row in the command table and are reached only by a direct call.
#ifndef WQNAT_WQNAT_PLUGINCMDS_H
#define WQNAT_WQNAT_PLUGINCMDS_H

int fnupdateplugin(int argc, const char **argv);
int fnsetexpiryintervals(int argc, const char **argv);
int fnshowexpiryintervals(int argc, const char **argv);
int fnshowplugininfo(int argc, const char **argv);
int fnshowdomain(int argc, const char **argv);
int fnshowglobalplugininfo(int argc, const char **argv);

int fnenableplugin(int argc, const char **argv);
int fndisableplugin(int argc, const char **argv);
int fnaddplugin(int argc, const char **argv);
int fndeleteplugin(int argc, const char **argv);
int fnsetglobalplugininfo(int argc, const char **argv);

#endif  // WQNAT_WQNAT_PLUGINCMDS_H
