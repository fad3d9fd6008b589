// The tzqgetcf application: the banner and help, the work folder "<base>\tzqgetcf\MMDD_HHMM"
// (base: "-o", else "TZQ_HOME", else "C:"), its collectors in their fixed orders, and the
// summary at the end of every run, also of one that a collector ended by giving up.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/tzqgetcf/Collectors.h"
#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/DSSConf.h"

namespace tzqgetcf {

// The collectors by their member order.
enum CollectorSlot { kEvt, kLog, kLock, kHa, kConf, kState, kHaver, kCollectorCount };

// The banner as printed: a "©" after the first character becomes "(C)".
std::wstring ConsoleBanner(std::wstring banner);

class App : public DApp {
 public:
  explicit App(GetcfHost& host);

  void Init(const std::vector<std::wstring>& args) override;
  void Run() override;
  [[noreturn]] void Exit() override;

  DSS& Collector(CollectorSlot slot) { return *collectors_[slot]; }
  // Puts `dss` in the place of a member collector (tests); the caller keeps it alive.
  void ReplaceCollector(CollectorSlot slot, DSS* dss) { collectors_[slot] = dss; }

 private:
  void Note(const std::wstring& message) { log_.Write(message, GetName(), true); }

  DSSEvt evt_;
  DSSLog log_collector_;
  DSSLock lock_;
  DSSHa ha_;
  DSSConf conf_;
  DSSState state_;
  DSSHaver haver_;
  std::array<DSS*, kCollectorCount> collectors_;
};

}  // namespace tzqgetcf
