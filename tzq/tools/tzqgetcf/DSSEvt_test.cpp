#include "tools/tzqgetcf/DSSEvt.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;
using testing::EventRecordBytes;

const std::wstring kWork = L"D:\\diag\\tzqgetcf\\0609_2131";
const std::wstring kEvt = kWork + L"\\evt";
const std::wstring kT = L"06/09/2015 21:31:59 - DSS Evt   :  ";
const std::wstring kKey = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\application\\";
// 2015-06-09 21:31:59 UTC
constexpr uint32_t kTime = 1433885519;

std::vector<std::wstring> EvtLines(const CollectorHost& host) {
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    if (l.find(L"DSS Evt") != std::wstring::npos) out.push_back(l.substr(kT.size()));
  }
  return out;
}

int RunEvt(CollectorHost& host, std::vector<std::wstring> options) {
  testing::ProductInstalled(host);
  testing::ConfInstalled(host);
  std::vector<std::wstring> args{L"tzqgetcf.exe", L"-o", L"D:\\diag"};
  args.insert(args.end(), options.begin(), options.end());
  return TzqgetcfMain(host, args);
}

void RegisterSource(CollectorHost& host, const std::wstring& source, const std::wstring& files) {
  host.registry[kKey + source][L"EventMessageFile"] = {kRegExpandSz, CollectorHost::Utf16(files)};
}

const std::wstring kRule32(32, L'-');
const std::wstring kRule36(36, L'-');

TEST(DSSEvt, WritesEachRecordNewestFirstWithItsHeaderAndEveryMessageFileInListOrder) {
  CollectorHost host;
  host.utc_offset_minutes = 120;
  host.env[L"SystemRoot"] = L"C:\\windows";
  host.event_logs[L"Application"] = {
      EventRecordBytes(1, 0x40000017, kTime, L"TzqSrc", {L"disk", L"full"}),
      EventRecordBytes(7, 5, kTime - 3600 * 12, L"Other%1src", {}),
  };
  RegisterSource(host, L"TzqSrc", L"%SystemRoot%\\a.dll;;C:\\missing.dll;C:\\b.dll");
  host.message_files[L"C:\\windows\\a.dll"][0x40000017] = L"A: %1 is %2.%17|\r\n";
  host.message_files[L"C:\\b.dll"][0x40000017] = L"B: %2\r\n";
  EXPECT_EQ(RunEvt(host, {L"-app"}), 0);
  EXPECT_EQ(host.Text(kEvt + L"\\Application.txt"),
            L"\n" + kRule32 + L"ERROR" + kRule36 + L"\n06/09/2015\t11:31:59 PM\t23 (0x40000017)\tTzqSrc\n" +
                L"A: disk is full.|\r\nB: full\r\n" + L"\n" + kRule32 + L"NONE" + kRule36 +
                L"\n06/09/2015\t11:31:59 AM\t5 (0x00000005)\tOther%1src\n");
  // The empty piece between the ";"s is passed over; the missing file yields nothing.
  EXPECT_EQ(host.formatted, (std::vector<std::wstring>{L"C:\\windows\\a.dll", L"C:\\missing.dll",
                                                       L"C:\\b.dll"}));
  EXPECT_EQ(host.backups[kEvt + L"\\Application.Evt"], L"Application");
  EXPECT_EQ(EvtLines(host),
            (std::vector<std::wstring>{L"Executing\n", L"Dumping Application Log\n", L"Completed\n"}));
}

TEST(DSSEvt, TheSelectionChoosesTheLogsAndOnlyThoseFilesAreMade) {
  struct Row {
    std::vector<std::wstring> options;
    std::vector<std::wstring> logs;
  };
  const Row rows[] = {
      {{L"-sec"}, {L"Security"}},
      {{}, {L"Application", L"HardwareEvents", L"System"}},
      {{L"-allevt"}, {L"Application", L"HardwareEvents", L"Security", L"System"}},
  };
  for (const Row& row : rows) {
    CollectorHost host;
    for (const wchar_t* log : {L"Application", L"HardwareEvents", L"Security", L"System"})
      host.event_logs[log] = {};
    EXPECT_EQ(RunEvt(host, row.options), 0);
    for (const wchar_t* log : {L"Application", L"HardwareEvents", L"Security", L"System"}) {
      const bool wanted = std::find(row.logs.begin(), row.logs.end(), log) != row.logs.end();
      EXPECT_EQ(host.Has(kEvt + L"\\" + log + L".txt"), wanted) << log;
      EXPECT_EQ(host.Has(kEvt + L"\\" + log + L".Evt"), wanted) << log;
      // An empty log gives an empty text file.
      if (wanted) EXPECT_EQ(host.Text(kEvt + L"\\" + log + L".txt"), L"") << log;
    }
  }
}

TEST(DSSEvt, BeforeMajorVersionSixTheHardwareLogIsSkippedWithoutTheErrorFlag) {
  CollectorHost host;
  host.os_major = 5;
  host.event_logs[L"Application"] = {};
  host.event_logs[L"HardwareEvents"] = {};
  EXPECT_EQ(RunEvt(host, {L"-app", L"-hw"}), 0);
  EXPECT_EQ(EvtLines(host),
            (std::vector<std::wstring>{L"Executing\n", L"Dumping Application Log\n",
                                       L"Not Windows 2008 platform...Skipping Hardware Event log. \n",
                                       L"Completed\n"}));
  EXPECT_FALSE(host.Has(kEvt + L"\\HardwareEvents.txt"));
}

TEST(DSSEvt, ALogThatDoesNotOpenGivesItsLineAndTheErrorFlagAndTheOthersGoOn) {
  CollectorHost host;
  host.event_logs[L"System"] = {EventRecordBytes(4, 7, kTime, L"S", {})};
  EXPECT_EQ(RunEvt(host, {L"-app", L"-sys"}), 1);
  EXPECT_EQ(EvtLines(host),
            (std::vector<std::wstring>{
                L"Executing\n", L"Dumping Application Log\n",
                L"ERROR: Could not open application log. Skipping application log.\n",
                L"Dumping System Log\n", L"Completed\n"}));
  EXPECT_FALSE(host.Has(kEvt + L"\\Application.txt"));
  EXPECT_NE(host.Text(kEvt + L"\\System.txt").find(L"INFORMATION"), std::wstring::npos);
}

TEST(DSSEvt, ARecordOverTheReadBufferGrowsItAndTheDumpGoesOn) {
  CollectorHost host;
  host.event_logs[L"Application"] = {
      EventRecordBytes(2, 1, kTime, L"first", {}),
      EventRecordBytes(2, 2, kTime, L"big", {L"x"}, 200 * 1024),
      EventRecordBytes(2, 3, kTime, L"after", {}),
  };
  EXPECT_EQ(RunEvt(host, {L"-app"}), 0);
  const std::wstring text = host.Text(kEvt + L"\\Application.txt");
  const size_t first = text.find(L"\tfirst\n"), big = text.find(L"\tbig\n"),
               after = text.find(L"\tafter\n");
  ASSERT_NE(big, std::wstring::npos);
  EXPECT_LT(first, big);
  ASSERT_NE(after, std::wstring::npos);
  EXPECT_LT(big, after);
}

TEST(DSSEvt, AMessageFileValueThatIsNotATerminatedStringIsNotUsed) {
  struct Row {
    unsigned long type;
    std::vector<uint8_t> data;
  };
  const Row rows[] = {
      {kRegDword, CollectorHost::Utf16(L"C:\\a.dll")},
      {kRegSz, CollectorHost::Utf16(L"C:\\a.dll", false)},
      {kRegSz, {'C', 0, ':', 0, 'x'}},
  };
  for (const Row& row : rows) {
    CollectorHost host;
    host.event_logs[L"Application"] = {EventRecordBytes(1, 9, kTime, L"Src", {})};
    host.registry[kKey + L"Src"][L"EventMessageFile"] = {row.type, row.data};
    host.message_files[L"C:\\a.dll"][9] = L"text";
    EXPECT_EQ(RunEvt(host, {L"-app"}), 0);
    EXPECT_TRUE(host.formatted.empty());
    EXPECT_EQ(host.Text(kEvt + L"\\Application.txt").find(L"text"), std::wstring::npos);
  }
}

TEST(SplitMessageFiles, KeepsEveryPieceInOrderUntrimmed) {
  EXPECT_EQ(SplitMessageFiles(L"a;;b"), (std::vector<std::wstring>{L"a", L"", L"b"}));
  EXPECT_EQ(SplitMessageFiles(L" a ;"), (std::vector<std::wstring>{L" a ", L""}));
  EXPECT_EQ(SplitMessageFiles(L""), (std::vector<std::wstring>{L""}));
}

TEST(EventInserts, HoldTheFirstSixteenStringsThenEmptyTextsUpToNinetyNine) {
  EventRecord r;
  for (int i = 0; i < 20; ++i) r.strings.push_back(std::to_wstring(i));
  std::vector<std::wstring> in = EventInserts(r);
  ASSERT_EQ(in.size(), 99u);
  EXPECT_EQ(in[15], L"15");
  EXPECT_EQ(in[16], L"");
  EXPECT_EQ(in[98], L"");
}

TEST(ParseEventRecords, StopsAtARecordWhoseLengthDoesNotFit) {
  std::vector<uint8_t> b = EventRecordBytes(1, 1, kTime, L"one", {L"s1", L"s2"});
  std::vector<uint8_t> second = EventRecordBytes(1, 2, kTime, L"two", {});
  testing::Set32(&second, 0, static_cast<uint32_t>(second.size() + 8));  // past the buffer
  b.insert(b.end(), second.begin(), second.end());
  std::vector<EventRecord> r = ParseEventRecords(b);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].source, L"one");
  EXPECT_EQ(r[0].strings, (std::vector<std::wstring>{L"s1", L"s2"}));
  // Strings that claim more than the record holds end at the record.
  std::vector<uint8_t> c = EventRecordBytes(1, 1, kTime, L"x", {L"only"});
  testing::Set16(&c, 26, 500);
  std::vector<EventRecord> claimed = ParseEventRecords(c);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].strings.at(0), L"only");
  EXPECT_LE(claimed[0].strings.size(), (c.size() - 56) / 2);
}

TEST(EventTimeText, UsesTheTwelveHourDialWithTheHalfOfTheDay) {
  EXPECT_EQ(EventTimeText({2015, 6, 9, 0, 5, 0}), L"06/09/2015\t12:05:00 AM");
  EXPECT_EQ(EventTimeText({2015, 6, 9, 12, 30, 0}), L"06/09/2015\t12:30:00 PM");
  EXPECT_EQ(EventTimeText({2015, 6, 9, 21, 31, 59}), L"06/09/2015\t09:31:59 PM");
}

}  // namespace
}  // namespace tzqgetcf
