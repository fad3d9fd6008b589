/*
 * Gives the DSSState collector its log name and its "\state" output folder.
 */
#include "tools/tzqgetcf/Collectors.h"

namespace tzqgetcf {

void DSSState::InitComp(DApp* p) { InitCollector(p, L"DSS State ", 17, {4, 1, 0}, L"\\state"); }

}  // namespace tzqgetcf
