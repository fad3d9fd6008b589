/*
 * Holds the option texts and converts between text and number both ways. The array index is the
 * option number, so argname is a bounds-checked lookup and argvalue a linear walk that yields the
 * index of the single match. Both read the same constant array.
 */
#include "lib/primitives/ArgNames.h"

#include <cstring>

// A new text goes in at the same place as its enumerator, and a name that begins another must come
// before it: with -listapp ahead of -list, the word -list would match both and give ARG_ERROR.
const char* const arguments[ARG_ERROR] = {
    "-ack", "-add", "-addr", "-addtags", "-alive", "-all", "-any", "-assoc", "-authority",
    "-category", "-clear", "-cluster-reachability-query", "-cluster-reachability-response",
    "-controller-hb", "-controller-notification", "-controller-notification-response",
    "-controller-query", "-controller-response", "-configurator", "-dbg", "-deltags", "-dep",
    "-details", "-disable", "-display", "-donot-redirect", "-donot-use-vip", "-dump", "-enable",
    "-encoding", "-execute-child-action", "-flush", "-force", "-foreground", "-globalclus",
    "-globalsgstate", "-globalsgstate-ack", "-grpdep", "-grpstate", "-gui", "-help", "-ignore",
    "-ignore-shared", "-info", "-install", "-integer", "-ipaddrs", "-json", "-keylist", "-lang",
    "-list", "-listapp", "-msgid", "-noprompt", "-notify-config-update", "-offline", "-oname",
    "-online", "-otype", "-parameters", "-path", "-ping", "-port", "-progress", "-propagate",
    "-reject-subtasks", "-request-snapshot", "-request-state-update", "-run-as-service", "-scalar",
    "-send", "-sev", "-showplan", "-showsla", "-snapshot", "-snapshot-ack", "-start", "-state",
    "-stop", "-string", "-subtasks", "-switch", "-tag", "-tail", "-takeover", "-trace",
    "-uninstall", "-update", "-update-subtasks", "-value", "-tzq", "-vector", "-verify", "-version",
    "-vminfo", "-vmstate", "-wait",
};

const char* argname(s32 arg) {
  if (arg < 0 || arg >= ARG_ERROR) return "unknown argument";
  return arguments[arg];
}

// -sta fits -start and -state, so two matches give ARG_ERROR; an empty word has length 0 and fits
// all 97 entries.
argvalue_t argvalue(const char* arg) {
  if (arg == nullptr) return ARG_ERROR;
  size_t len = strlen(arg);
  int matches = 0;
  int found = ARG_ERROR;
  for (int i = 0; i < ARG_ERROR; ++i) {
    if (strncmp(arguments[i], arg, len) != 0) continue;
    ++matches;
    found = i;
    // A full name settles the walk, but an earlier entry it abbreviates still makes it
    // ambiguous.
    if (strlen(arguments[i]) == len) break;
  }
  return matches == 1 ? static_cast<argvalue_t>(found) : ARG_ERROR;
}

s32 is_blank(const char* arg) {
  if (arg == nullptr) return 1;
  // Only the space character counts as blank; a tab gives 0.
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p != ' ') return 0;
  }
  return 1;
}
