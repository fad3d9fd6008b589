// tzqd: the business-services daemon.
#include "cmd/tzqd/tzqd.h"

int main(int argc, char** argv) { tzqd::MAIN(argc, argv); }
