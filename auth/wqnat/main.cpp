// wqnat: the administration tool of the authentication side; one command per call.
#include "wqnatmain.h"

int main(int argc, char **argv)
{
    return wqnatFinishOutput(wqnatMain(argc, argv));
}
