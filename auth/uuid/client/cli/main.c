/*
 * hostuuid: the host UUID tool's program.
 */
#include "uuid/client/cli/hostuuid.h"

int main(int argc, char **argv)
{
    return hostuuid_main(argc, argv);
}
