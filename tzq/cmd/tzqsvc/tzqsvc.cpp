/*
 * Turns the tool's command line into at most one call through `tzqsvc_ops` and hands back that
 * call's result. `tzqsvc_process_args` runs an ArgScan over the arguments, lets it end the run
 * early, then picks the operation from the option at position 1 and, for several operations, the
 * argument count. Helpers check the remaining positions, gather the names and make the call. Name
 * lists live only until the operation returns, while their texts stay in `argv`. The operation
 * bits tie `kOptions` to the lines of `kUsage`.
 */
#include "cmd/tzqsvc/tzqsvc.h"

#include "lib/cmdframe/ArgScan.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/primitives/VList.h"

namespace {

// Operation bits of the mask.
constexpr u32 kDisplay = 0x1;
// No line of `kUsage` carries this bit, nor those of `kSend`, `kAddr` and `kDump`: a mask made
// only of them selects no operation line, just the help line.
constexpr u32 kList = 0x2;
constexpr u32 kState = 0x4;
constexpr u32 kGrpdep = 0x8;
constexpr u32 kSend = 0x10;
constexpr u32 kStart = 0x20;
constexpr u32 kStop = 0x40;
constexpr u32 kShowplan = 0x80;
constexpr u32 kGrpstate = 0x100;
constexpr u32 kAddr = 0x200;
constexpr u32 kFlush = 0x400;
constexpr u32 kVminfo = 0x800;
constexpr u32 kShowsla = 0x1000;
constexpr u32 kDump = 0x2000;

const ToolOption kOptions[] = {
    {ARG_DISPLAY, kDisplay, true},
    {ARG_LIST, kList, true},
    {ARG_STATE, kState, true},
    {ARG_GRPDEP, kGrpdep, true},
    {ARG_SEND, kSend, true},
    {ARG_START, kStart, true},
    {ARG_STOP, kStop, true},
    {ARG_SHOWPLAN, kShowplan, true},
    {ARG_GRPSTATE, kGrpstate, true},
    {ARG_ADDR, kAddr, true},
    {ARG_FLUSH, kFlush, true},
    {ARG_VMINFO, kVminfo, true},
    {ARG_SHOWSLA, kShowsla, true},
    {ARG_DUMP, kDump, true},
    {ARG_ALL, 0, true},
    {ARG_DETAILS, 0, false},
    {ARG_VMSTATE, 0, true},
    {ARG_FORCE, 0, true},
    {ARG_PROPAGATE, 0, true},
    {ARG_NOPROMPT, 0, true},
    {ARG_IGNORE_UNKNOWN, 0, true},
    {ARG_IGNORE_SHARED, 0, true},
    {ARG_JSON, 0, true},
    {ARG_TAG, 0, true},
    {ARG_HELP, 0, true},
};

// The usage lines in the order of the full usage; the short usage keeps the order.
struct UsageLine {
  u32 bit;
  const char* full;
  const char* brief;
};
const UsageLine kUsage[] = {
    {kDisplay, "%s\t%s -display [<tzq>(s)]\n", "%s\t%s -display [<tzq>(s)]\n"},
    {kShowplan, "%s\t%s -showplan <tzq>\n", "%s\t%s -showplan <tzq>\n"},
    {kState, "%s\t%s -state [<tzq>(s)]\n", "%s\t%s -state [<tzq>(s)]\n"},
    {kGrpdep, "%s\t%s -grpdep [<tzq>(s)]\n", "%s\t%s -grpdep [<tzq>(s)]\n"},
    {kGrpstate, "%s\t%s -grpstate [-vmstate] <tzq>\n", "%s\t%s -grpstate [-vmstate] <tzq>\n"},
    {kVminfo, "%s\t%s -vminfo [<tzq>(s)]\n", "%s\t%s -vminfo [<tzq(s)>]\n"},
    {kStart, "%s\t%s -start <tzq> [-tag <tag>]\n", "%s\t%s -start <tzq> [-tag <tag>]\n"},
    {kStop, "%s\t%s -stop [-force] <tzq> [-tag <tag>]\n",
     "%s\t%s -stop [-force] <tzq> [-tag <tag>]\n"},
    {kShowsla, "%s\t%s -showsla <tzq>\n", "%s\t%s -showsla <tzq>\n"},
    {kFlush, "%s\t%s -flush <tzq>\n", "%s\t%s -flush <tzq>\n"},
};

// The names from position `from` to the end, each a word, as a new list of borrowed texts
// (null when there are none); 1 after the message when one is not.
int collect_names(const ArgScan& scan, int from, const char* op, VList** names) {
  *names = nullptr;
  // Every name is checked before the list is made, so a bad one leaves the caller nothing to free.
  for (int i = from; i < scan.argc(); ++i) {
    if (scan.check_value(i, "tzq", op) != 0) {
      delete *names;
      *names = nullptr;
      return 1;
    }
  }
  // No names is a success with a null list, which the operations take as all Tessarines: "-state"
  // alone has argc 2 and `from` 2.
  if (from >= scan.argc()) return 0;
  *names = new VList();
  for (int i = from; i < scan.argc(); ++i) (*names)->append(scan.argv()[i], 1);
  return 0;
}

// Needs one of the five options at position 1, which the dispatcher has checked; otherwise `op`
// would stay ARG_ERROR and reach the vminfo branch.
int listing(const ArgScan& scan) {
  argvalue_t op = ARG_ERROR;
  for (argvalue_t a : {ARG_DISPLAY, ARG_GRPDEP, ARG_STATE, ARG_GRPSTATE, ARG_VMINFO}) {
    if (scan.at(a, 1)) op = a;
  }
  // A modifier takes position 2 and pushes the names to 3. "-display -all" has argc 3, so no names
  // remain and the list is null; without the shift "-all" itself would be checked as a name.
  bool shifted = (op == ARG_GRPSTATE && scan.given(ARG_VMSTATE)) ||
                 (op == ARG_VMINFO && scan.given(ARG_DETAILS)) ||
                 (op == ARG_DISPLAY && scan.given(ARG_ALL));
  VList* names = nullptr;
  if (collect_names(scan, shifted ? 3 : 2, argname(op), &names) != 0) return 1;
  int result = 1;
  switch (op) {
    case ARG_DISPLAY:
      result = tzqsvc_ops.display(names, scan.given(ARG_ALL) ? ARG_ALL : -1);
      break;
    case ARG_GRPDEP:
      result = tzqsvc_ops.grpdep(names);
      break;
    case ARG_STATE:
      result = tzqsvc_ops.state(names);
      break;
    case ARG_GRPSTATE:
      result = tzqsvc_ops.grpstate(names, scan.given(ARG_VMSTATE) ? ARG_VMSTATE : -1);
      break;
    default:
      result = tzqsvc_ops.vminfo(names, scan.given(ARG_DETAILS) ? ARG_DETAILS : -1);
      break;
  }
  delete names;
  return result;
}

// "-send <text>" or "-send <text> -addr <addresses>"; no message for any other shape.
int send_or_probe(const ArgScan& scan) {
  if (scan.argc() == 3 && scan.is_word(2)) return tzqsvc_ops.send(scan.argv()[2], "127.0.0.1");
  // This form sends no text: the word at position 2 is required but unused, and the addresses, one
  // argument, are only probed.
  if (scan.argc() == 5 && scan.at(ARG_ADDR, 3) && scan.is_word(2) && scan.is_word(4)) {
    return tzqsvc_ops.check_conn(scan.argv()[4]);
  }
  return 1;
}

// "-start" and "-stop": the trailing tag, the Tessarine last, one modifier before it.
int start_stop(const ArgScan& scan, argvalue_t op, argvalue_t modifier) {
  int argc = scan.argc();
  char* tag = nullptr;
  // `argc` is a local copy that loses the tag pair: "-start t1 -tag night" goes from 5 to 3, which
  // puts the name last, at position 2.
  if (scan.take_tag(&argc, argname(op), &tag) != 0) return 1;
  int last = argc - 1;
  if (!scan.is_word(last)) return scan.invalid_value(scan.argv()[last], "tzq", argname(op));
  int option = -1;
  // Positions before the name are modifiers here. "-start t1 t2" takes t2 as the name and finds a
  // plain word at 2, so it is refused; "-stop -ignore -force tq" finds "-force" at 3.
  if (argc == 4 || argc == 5) {
    if (scan.at(modifier, 2) || scan.at(modifier, 3)) {
      option = modifier;
    } else if (!scan.at(ARG_NOPROMPT, 2) && !scan.at(ARG_IGNORE_UNKNOWN, 2)) {
      return scan.invalid_arguments();
    }
  }
  int prompt = scan.count(ARG_NOPROMPT) + 2 * scan.count(ARG_IGNORE_UNKNOWN);
  return tzqsvc_ops.start_stop(scan.argv()[last], op, option, prompt, tag);
}

// "-showplan" and "-showsla": the Tessarine, then "-json" or nothing.
int plan_or_sla(const ArgScan& scan, argvalue_t op) {
  if (!scan.is_word(2)) return scan.invalid_value(scan.argv()[2], "tzq", argname(op));
  int option = -1;
  if (scan.argc() == 4) {
    if (!scan.at(ARG_JSON, 3)) return scan.invalid_arguments();
    option = ARG_JSON;
  }
  return op == ARG_SHOWPLAN ? tzqsvc_ops.showplan(scan.argv()[2], option)
                            : tzqsvc_ops.showsla(scan.argv()[2], option);
}

int dump(const ArgScan& scan) {
  if (scan.argc() == 2) return tzqsvc_ops.dump(nullptr);
  VList* names = nullptr;
  if (collect_names(scan, 2, argname(ARG_DUMP), &names) != 0) return 1;
  int result = tzqsvc_ops.dump(names);
  delete names;
  return result;
}

}  // namespace

// A copy, so tests replace entries without touching the defaults. Those are function addresses,
// set before any dynamic initialization, so the order of the two source files does not matter.
TzqsvcOperations tzqsvc_ops = tzqsvc_default_ops;

int usage() {
  UsageText text;
  for (const UsageLine& line : kUsage) text.add(line.full);
  text.add_help();
  text.print();
  return 1;
}

int tzqsvc_cs_usage(u32 mask) {
  if (mask == 0) return usage();
  UsageText text;
  // The lines keep the table's order whatever the bits: mask 0x60 prints "-start", then "-stop".
  for (const UsageLine& line : kUsage) {
    if (mask & line.bit) text.add(line.brief);
  }
  text.add_help();
  text.print();
  return 1;
}

int tzqsvc_process_args(int argc, char** argv, const char* file, int line) {
  (void)file;
  (void)line;
  ArgScan scan(kOptions, sizeof kOptions / sizeof kOptions[0], usage, tzqsvc_cs_usage);
  int result = scan.scan(argc, argv);
  if (result != ArgScan::kGoOn) return result;
  // "-list" ends the run with 0 ahead of the unknown-option and help checks, and calls no
  // operation.
  if (scan.given(ARG_LIST)) return 0;
  result = scan.unknown_or_help();
  if (result != ArgScan::kGoOn) return result;

  // "-grpstate" takes exactly one name: argc 3, or 4 with "-vmstate". Any other count falls
  // through to the invalid-arguments end.
  if (scan.at(ARG_DISPLAY, 1) || scan.at(ARG_GRPDEP, 1) || scan.at(ARG_STATE, 1) ||
      (scan.at(ARG_GRPSTATE, 1) && argc == (scan.given(ARG_VMSTATE) ? 4 : 3)) ||
      scan.at(ARG_VMINFO, 1)) {
    return listing(scan);
  }
  if (scan.at(ARG_SEND, 1)) return send_or_probe(scan);
  // The longest line is the operation, two modifiers, the name and "-tag" with its value: argc 7.
  // The modifier is "-propagate" here and "-force" for "-stop", so "-start -force t1" is refused.
  if (scan.at(ARG_START, 1) && argc >= 3 && argc <= 7) {
    return start_stop(scan, ARG_START, ARG_PROPAGATE);
  }
  if (scan.at(ARG_FLUSH, 1) && argc == 3) {
    if (!scan.is_word(2)) return scan.invalid_value(argv[2], "tzq", argname(ARG_FLUSH));
    return tzqsvc_ops.flush(argv[2], ARG_FLUSH, -1);
  }
  if (scan.at(ARG_SHOWPLAN, 1) && (argc == 3 || argc == 4)) return plan_or_sla(scan, ARG_SHOWPLAN);
  if (scan.at(ARG_SHOWSLA, 1) && (argc == 3 || argc == 4)) return plan_or_sla(scan, ARG_SHOWSLA);
  if (scan.at(ARG_STOP, 1) && argc >= 3 && argc <= 7) {
    return start_stop(scan, ARG_STOP, ARG_FORCE);
  }
  if (scan.at(ARG_DUMP, 1) && (argc == 2 || argc == 3)) return dump(scan);
  return scan.invalid_arguments();
}
