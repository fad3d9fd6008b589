// tzqmsg: the viewer of the daemon's binary log files on this host.
#include "cmd/tzqmsg/tzqmsg_lib.h"

int main(int argc, char** argv) { return tzqmsg_main(argc, argv); }
