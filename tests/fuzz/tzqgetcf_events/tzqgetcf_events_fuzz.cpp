// Feeds arbitrary read buffers of the event log to tzqgetcf's event collector: the input up to
// the first "\x01\x01" is the buffer, what follows is the raw "EventMessageFile" value of the
// records' source. Every record taken must lie inside the buffer, its texts inside the record,
// and a run on a host made of memory must end with status 0 or 1 and a text file for the log.
#include <cstdint>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/DSSConf.h"
#include "tools/tzqgetcf/DSSEvt.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tzqgetcf::testing::CollectorHost;
  std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find("\x01\x01");
  std::vector<uint8_t> buffer(in.begin(), cut == std::string::npos ? in.end() : in.begin() + cut);
  std::vector<uint8_t> value;
  if (cut != std::string::npos) value.assign(in.begin() + cut + 2, in.end());

  size_t total = 0;
  for (const tzqgetcf::EventRecord& r : tzqgetcf::ParseEventRecords(buffer)) {
    total += r.length;
    // The strings may overlap the source name (their offset is the record's word), but each
    // text lies inside the record.
    fuzz_support::check(r.source.size() * 2 <= r.length, "a source longer than its record");
    for (const auto& s : r.strings)
      fuzz_support::check(s.size() * 2 <= r.length, "a string longer than its record");
    fuzz_support::check(r.strings.size() * 2 <= r.length, "more strings than the record holds");
    fuzz_support::check(tzqgetcf::EventInserts(r).size() == 99, "an insertion array not of 99");
    tzqgetcf::EventHeader(r, {});
  }
  fuzz_support::check(total <= buffer.size(), "records past the buffer");

  std::wstring text;
  if (tzqgetcf::DecodeRegistryString(tzqgetcf::kRegSz, value, 260, &text) == 0) {
    size_t pieces = 0, chars = 0;
    for (const auto& p : tzqgetcf::SplitMessageFiles(text)) {
      ++pieces;
      chars += p.size();
    }
    fuzz_support::check(chars + pieces - 1 == text.size(), "message-file pieces lost a text");
  }

  CollectorHost host;
  tzqgetcf::testing::ProductInstalled(host);
  host.event_logs[L"Application"] = {buffer};
  const std::wstring source = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\application\\";
  for (const auto& r : tzqgetcf::ParseEventRecords(buffer)) {
    host.registry[source + r.source][L"EventMessageFile"] = {tzqgetcf::kRegExpandSz, value};
  }
  host.message_files[L"C:\\m.dll"][0] = L"%1 %2 %17 %99";
  const int status = tzqgetcf::TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\d", L"-app"});
  fuzz_support::check(status == 0 || status == 1, "a status outside 0 and 1");
  fuzz_support::check(
      host.Text(L"D:\\d\\tzqgetcf\\0609_2131\\evt\\Application.txt") != L"<missing>",
      "no text file for the log");
  return 0;
}
