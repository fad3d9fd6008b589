#include "tools/tzqgetcf/Collectors.h"

namespace tzqgetcf {

void DSSEvt::InitComp(DApp* p) { InitCollector(p, L"DSS Evt   ", 6, {1, 0, 1}, L"\\evt"); }
void DSSLog::InitComp(DApp* p) { InitCollector(p, L"DSS Log   ", 7, {1, 0, 1}, L"\\log"); }
void DSSLock::InitComp(DApp* p) { InitCollector(p, L"DSS Lock  ", 8, {1, 0, 1}, L"\\lock"); }
void DSSHa::InitComp(DApp* p) { InitCollector(p, L"DSS HA    ", 9, {1, 0, 1}, L"\\tzq"); }
void DSSState::InitComp(DApp* p) { InitCollector(p, L"DSS State ", 17, {4, 1, 0}, L"\\state"); }
void DSSHaver::InitComp(DApp* p) { InitCollector(p, L"DSS Haver ", 20, {1, 0, 1}, L"\\haver"); }

}  // namespace tzqgetcf
