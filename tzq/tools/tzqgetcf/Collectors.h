// The collectors of tzqgetcf besides the configuration collector.
#pragma once

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/DSSEvt.h"
#include "tools/tzqgetcf/DSSHa.h"
#include "tools/tzqgetcf/DSSLog.h"
#include "tools/tzqgetcf/DSSState.h"
#include "tools/tzqgetcf/VersionInfo.h"
