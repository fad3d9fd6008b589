// The collectors of tzqgetcf besides the configuration collector, with the identity and output
// folder each one has in the bundle. The system state collector's own steps are not part of
// this build yet: its `Collect` is the base's, so it stays disabled and writes no line.
#pragma once

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/DSSEvt.h"
#include "tools/tzqgetcf/DSSHa.h"
#include "tools/tzqgetcf/DSSLog.h"
#include "tools/tzqgetcf/VersionInfo.h"

namespace tzqgetcf {

#define TZQGETCF_COLLECTOR(cls)            \
  class cls : public DSS {                 \
   public:                                 \
    void InitComp(DApp* parent) override;  \
    void Finish() override { WriteCompleted(); } \
  };

TZQGETCF_COLLECTOR(DSSState)

#undef TZQGETCF_COLLECTOR

}  // namespace tzqgetcf
