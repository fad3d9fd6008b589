// The Application event log on Windows: the process's event source, the logger's reports and
// the system-log lines, which Windows keeps in the same log.
#include <cstdarg>
#include <cstdio>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/HXCSafeSyslog.h"
#include "lib/primitives/MsgStruct.h"

namespace {

HANDLE g_source = nullptr;

// Message categories and the event-log categories they are reported under; first match wins,
// a category without an entry is kept.
constexpr u16 kCategoryMap[][2] = {
    {1, 1501},     {2, 1502},     {3, 0},        {4, 0},        {5, 0},        {6, 0},
    {7, 1507},     {10, 0},       {11, 0},       {13, 0},       {14, 0},       {15, 0},
    {19, 1503},    {20, 0},       {30, 1508},    {31, 1509},    {10041, 1513}, {10051, 1514},
    {20013, 0},    {20017, 0},    {20020, 1517}, {20021, 1518}, {20022, 1519}, {20023, 1520},
    {20024, 1521}, {20025, 1522}, {20026, 0},    {20027, 1524}, {20031, 1525}, {20032, 0},
    {20033, 0},    {20034, 0},    {20036, 0},    {20037, 0},    {20039, 0},    {20040, 0},
    {20041, 0},    {20042, 0},    {20043, 0},    {20044, 0},    {20046, 1537}, {20047, 1538},
    {60003, 0},    {20050, 1540}, {20051, 1541}, {20052, 1542}};
static_assert(sizeof kCategoryMap / sizeof kCategoryMap[0] == 46);

constexpr int kMaxStrings = 100;

int report_to_source(HANDLE source, u16 type, u32 id, u16 category, const char* const* strings,
                     int count) {
  return ReportEventA(source, type, category, id, nullptr, static_cast<WORD>(count), 0,
                      const_cast<const char**>(strings), nullptr)
             ? 1
             : 0;
}

HXCEventSink g_sink = report_to_source;

}  // namespace

HXCEventSink HXCSetEventSink(HXCEventSink sink) {
  HXCEventSink old = g_sink;
  g_sink = sink != nullptr ? sink : report_to_source;
  return old;
}

void HXCInitEventLog(const char* source) {
  HANDLE old = g_source;
  g_source = source != nullptr ? RegisterEventSourceA(nullptr, source) : nullptr;
  if (old != nullptr) DeregisterEventSource(old);
}

u32 HXCEventLogId(u32 event) {
  u32 category = event >> 16;
  for (const auto& pair : kCategoryMap) {
    if (pair[0] == category) {
      category = pair[1];
      break;
    }
  }
  return category << 16 | (event & 0xFFFFu);
}

int HXCReportEvent(u32 sev, u32 event, const MsgStruct* msg) {
  if (g_source == nullptr || msg == nullptr) return 0;
  if (sev != 0 && sev != 1 && sev != 41) return 0;
  const u16 type = sev == 41 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE;
  const char* strings[kMaxStrings];
  int count = 0;
  for (const MsgElem* e = msg->find(MSGID_ARGS); e != nullptr && count < kMaxStrings; e = e->next()) {
    strings[count++] = e->getstr() != nullptr ? e->getstr() : "";
  }
  if (count == 0) {
    const MsgElem* text = msg->find(MSGID_TEXT);
    if (text != nullptr && text->getstr() != nullptr) strings[count++] = text->getstr();
  }
  return g_sink(g_source, type, HXCEventLogId(event), 0, strings, count);
}

void HXCSyslog(u32 severity, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  MsgStruct record;
  record.add_elem(MSGID_TEXT, "%s", 0);
  record.append_elem(MSGID_ARGS, text, 0);
  HXCReportEvent(severity, 0x10000, &record);
}

// Windows has no signal handlers that the event log's calls could break into: the crash path
// reports like any other code.
void HXCSafeSyslog(u32 severity, const char* text) { HXCSyslog(severity, "%s", text); }
