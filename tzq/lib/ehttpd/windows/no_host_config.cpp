// The daemon's own credential for the TLS class while the host configuration (HostConfig,
// which stands on the object model and the command runner) is not part of the Windows tree:
// there is none, as on a host whose library is not installed, so the library refuses every
// TLS handshake and the connection is closed. This file goes when HostConfig.cpp is built
// here.
#include "lib/commoncmd/HostConfig.h"

qlnsat_credential_t get_tzq_cred() { return nullptr; }
