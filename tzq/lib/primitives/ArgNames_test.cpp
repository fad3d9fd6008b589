/*
 * Pins the option table and the lookups over it. kAllOptions repeats the enumerators and texts as
 * a second list, so a change to the enum or the array alone shows up as a mismatch. The first two
 * tests walk that list, one from number to text and one back; the later ones use small row tables
 * or loops for fixed numbers, abbreviations, numbers outside the table and blank texts.
 */
#include "lib/primitives/ArgNames.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// An enumerator added or removed shifts ARG_WAIT or ARG_ERROR and stops the build.
static_assert(ARG_ACK == 0 && ARG_WAIT == 96 && ARG_ERROR == 97);
// This proves only the declared size. An initializer with fewer texts would still compile and
// leave null pointers at the end, which the text comparisons below catch.
static_assert(sizeof(arguments) / sizeof(arguments[0]) == 97);

struct NamedOption {
  argvalue_t value;
  const char* text;
};

// Every option in table order; the row index must equal the enumerator.
const NamedOption kAllOptions[] = {
    {ARG_ACK, "-ack"},
    {ARG_ADD, "-add"},
    {ARG_ADDR, "-addr"},
    {ARG_ADDTAGS, "-addtags"},
    {ARG_ALIVE, "-alive"},
    {ARG_ALL, "-all"},
    {ARG_ANY, "-any"},
    {ARG_ASSOC, "-assoc"},
    {ARG_AUTHORITY, "-authority"},
    {ARG_CATEGORY, "-category"},
    {ARG_CLEAR, "-clear"},
    {ARG_CLUSTER_REACHABILITY_QUERY, "-cluster-reachability-query"},
    {ARG_CLUSTER_REACHABILITY_RESPONSE, "-cluster-reachability-response"},
    {ARG_CONTROLLER_HB, "-controller-hb"},
    {ARG_CONTROLLER_NOTIFICATION, "-controller-notification"},
    {ARG_CONTROLLER_NOTIFICATION_RESPONSE, "-controller-notification-response"},
    {ARG_CONTROLLER_QUERY, "-controller-query"},
    {ARG_CONTROLLER_RESPONSE, "-controller-response"},
    {ARG_CONFIGURATOR, "-configurator"},
    {ARG_DBG, "-dbg"},
    {ARG_DELTAGS, "-deltags"},
    {ARG_DEP, "-dep"},
    {ARG_DETAILS, "-details"},
    {ARG_DISABLE, "-disable"},
    {ARG_DISPLAY, "-display"},
    {ARG_DONOT_REDIRECT, "-donot-redirect"},
    {ARG_DONOT_USE_VIP, "-donot-use-vip"},
    {ARG_DUMP, "-dump"},
    {ARG_ENABLE, "-enable"},
    {ARG_ENCODING, "-encoding"},
    {ARG_EXEC_CHILD_ACTION, "-execute-child-action"},
    {ARG_FLUSH, "-flush"},
    {ARG_FORCE, "-force"},
    {ARG_FOREGROUND, "-foreground"},
    {ARG_GLOBALCLUS, "-globalclus"},
    {ARG_GLOBALSGSTATE, "-globalsgstate"},
    {ARG_GLOBALSGSTATE_ACK, "-globalsgstate-ack"},
    {ARG_GRPDEP, "-grpdep"},
    {ARG_GRPSTATE, "-grpstate"},
    {ARG_GUI, "-gui"},
    {ARG_HELP, "-help"},
    {ARG_IGNORE_UNKNOWN, "-ignore"},
    {ARG_IGNORE_SHARED, "-ignore-shared"},
    {ARG_INFO, "-info"},
    {ARG_INSTALL, "-install"},
    {ARG_INTEGER, "-integer"},
    {ARG_IPADDRS, "-ipaddrs"},
    {ARG_JSON, "-json"},
    {ARG_KEYLIST, "-keylist"},
    {ARG_LANG, "-lang"},
    {ARG_LIST, "-list"},
    {ARG_LISTAPP, "-listapp"},
    {ARG_MSGID, "-msgid"},
    {ARG_NOPROMPT, "-noprompt"},
    {ARG_NOTIFY_CONFIG_UPDATE, "-notify-config-update"},
    {ARG_OFFLINE, "-offline"},
    {ARG_ONAME, "-oname"},
    {ARG_ONLINE, "-online"},
    {ARG_OTYPE, "-otype"},
    {ARG_PARAMETERS, "-parameters"},
    {ARG_PATH, "-path"},
    {ARG_PING, "-ping"},
    {ARG_PORT, "-port"},
    {ARG_PROGRESS, "-progress"},
    {ARG_PROPAGATE, "-propagate"},
    {ARG_REJECT_SUBTASKS, "-reject-subtasks"},
    {ARG_REQUEST_SNAPSHOT, "-request-snapshot"},
    {ARG_REQUEST_STATE_UPDATE, "-request-state-update"},
    {ARG_RUN_AS_SERVICE, "-run-as-service"},
    {ARG_SCALAR, "-scalar"},
    {ARG_SEND, "-send"},
    {ARG_SEV, "-sev"},
    {ARG_SHOWPLAN, "-showplan"},
    {ARG_SHOWSLA, "-showsla"},
    {ARG_SNAPSHOT, "-snapshot"},
    {ARG_SNAPSHOT_ACK, "-snapshot-ack"},
    {ARG_START, "-start"},
    {ARG_STATE, "-state"},
    {ARG_STOP, "-stop"},
    {ARG_STRING, "-string"},
    {ARG_SUBTASKS, "-subtasks"},
    {ARG_SWITCH, "-switch"},
    {ARG_TAG, "-tag"},
    {ARG_TAIL, "-tail"},
    {ARG_TAKEOVER, "-takeover"},
    {ARG_TRACE, "-trace"},
    {ARG_UNINSTALL, "-uninstall"},
    {ARG_UPDATE, "-update"},
    {ARG_UPDATE_SUBTASKS, "-update-subtasks"},
    {ARG_VALUE, "-value"},
    {ARG_TZQ, "-tzq"},
    {ARG_VECTOR, "-vector"},
    {ARG_VERIFY, "-verify"},
    {ARG_VERSION, "-version"},
    {ARG_VMINFO, "-vminfo"},
    {ARG_VMSTATE, "-vmstate"},
    {ARG_WAIT, "-wait"},
};

TEST(ArgNames, EveryEnumeratorNamesItsTextInTableOrder) {
  // A wrong row count ends the test here, since the loop below would index past the end of a
  // shorter kAllOptions.
  ASSERT_EQ(sizeof(kAllOptions) / sizeof(kAllOptions[0]), 97u);
  for (size_t i = 0; i < 97; ++i) {
    const NamedOption& row = kAllOptions[i];
    SCOPED_TRACE(row.text);
    // Row index, enumerator and text have to agree: two texts swapped in the array keep the count
    // at 97 but fail at both rows.
    EXPECT_EQ(static_cast<size_t>(row.value), i);
    EXPECT_STREQ(arguments[row.value], row.text);
    EXPECT_STREQ(argname(row.value), row.text);
  }
}

// Full names have to survive the abbreviation rule as well. -add also begins -addr and -addtags,
// yet gives 1 because the walk ends at the exact match; moving -addr ahead of -add would make this
// fail.
TEST(ArgNames, EveryFullNameResolvesToItsOwnNumber) {
  for (const NamedOption& row : kAllOptions) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(argvalue(row.text), row.value);
  }
}

// The numbers are literals, so renumbering the enum, the array and kAllOptions together still
// fails here.
TEST(ArgNames, NumbersTheToolsRelyOn) {
  const struct {
    const char* text;
    int number;
  } rows[] = {
      {"-any", 6},   {"-category", 9}, {"-configurator", 18}, {"-dbg", 19},
      {"-execute-child-action", 30},   {"-help", 40},         {"-ignore", 41},
      {"-info", 43}, {"-lang", 49},    {"-list", 50},         {"-msgid", 52},
      {"-oname", 56}, {"-otype", 58},  {"-path", 60},         {"-sev", 71},
      {"-start", 76}, {"-tail", 83},   {"-trace", 85},        {"-tzq", 90},
      {"-wait", 96},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(static_cast<int>(argvalue(row.text)), row.number);
  }
  // These two enumerators are spelled differently from their texts, -execute-child-action and
  // -ignore.
  EXPECT_EQ(ARG_EXEC_CHILD_ACTION, 30);
  EXPECT_EQ(ARG_IGNORE_UNKNOWN, 41);
}

// ARG_ERROR has two causes here: no match at all, as for -START, start or -listapps, and more than
// one, as for -con, which fits five controller names and -configurator. -ignore- gives 42 because
// its last hyphen no longer fits -ignore, which leaves -ignore-shared as the only match.
TEST(ArgNames, LooksUpAbbreviations) {
  const struct {
    const char* name;
    const char* word;
    int expected;
  } rows[] = {
      {"unique abbreviation", "-star", 76},
      {"shared by -start/-state", "-sta", ARG_ERROR},
      {"shared by many", "-st", ARG_ERROR},
      {"shared by controller/configurator", "-con", ARG_ERROR},
      {"unique after the controller names", "-conf", 18},
      {"full name shorter than the next", "-ignore", 41},
      {"trailing hyphen abbreviation", "-ignore-", 42},
      {"empty matches everything", "", ARG_ERROR},
      {"matching is case-sensitive", "-START", ARG_ERROR},
      {"full name wins over a longer one after it", "-list", 50},
      {"shared by -list/-listapp", "-lis", ARG_ERROR},
      {"unique by one more letter", "-lista", 51},
      {"longer than any name", "-listapps", ARG_ERROR},
      {"no leading dash", "start", ARG_ERROR},
      {"lone dash", "-", ARG_ERROR},
      {"unknown word", "-bogus", ARG_ERROR},
      {"abbreviation of a long name", "-cluster-reachability-r", 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<int>(argvalue(row.word)), row.expected) << row.word;
  }
  EXPECT_EQ(argvalue(nullptr), ARG_ERROR);
}

// 97 and -1 are the nearest numbers outside the table and the INT limits the farthest; 0 and 96
// then confirm that both edges are still inside.
TEST(ArgNames, UnknownNumbersHaveAFixedName) {
  for (int n : {97, -1, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(argname(n), "unknown argument");
  }
  EXPECT_STREQ(argname(0), "-ack");
  EXPECT_STREQ(argname(96), "-wait");
}

// One other character makes a text not blank, whether it leads, trails or sits between spaces. The
// empty text counts as blank because the scan finds nothing to reject.
TEST(ArgNames, BlankTexts) {
  const struct {
    const char* text;
    int expected;
  } rows[] = {
      {"   ", 1}, {" a", 0}, {"", 1}, {" ", 1}, {"a ", 0}, {"  x  ", 0},
  };
  for (const auto& row : rows) {
    // The quotes keep rows of nothing but spaces apart in a failure message.
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    std::string copy(row.text);
    EXPECT_EQ(is_blank(copy.data()), row.expected);
  }
  EXPECT_EQ(is_blank(nullptr), 1);
}

}  // namespace
