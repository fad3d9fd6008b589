// The collectors of tzqgetcf besides the configuration collector, with the identity and output
// folder each one has in the bundle. Their own steps (event logs, log and lock files, the
// product's commands, the system state, the file version inventory) are not part of this
// build yet: their `Collect` is the base's, so they stay disabled and write no line.
#pragma once

#include "tools/tzqgetcf/DSS.h"

namespace tzqgetcf {

#define TZQGETCF_COLLECTOR(cls)            \
  class cls : public DSS {                 \
   public:                                 \
    void InitComp(DApp* parent) override;  \
    void Finish() override { WriteCompleted(); } \
  };

TZQGETCF_COLLECTOR(DSSEvt)
TZQGETCF_COLLECTOR(DSSLog)
TZQGETCF_COLLECTOR(DSSLock)
TZQGETCF_COLLECTOR(DSSHa)
TZQGETCF_COLLECTOR(DSSState)
TZQGETCF_COLLECTOR(DSSHaver)

#undef TZQGETCF_COLLECTOR

}  // namespace tzqgetcf
