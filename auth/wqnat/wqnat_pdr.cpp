// Shared routines of the repository, domain and principal commands.
#include "wqnat_pdr.h"

#include "wqnclicommon.h"

int checkPassStrength(const std::string &password)
{
    if (password.size() > 4)
        return 0;
    PrintI18NFormattedStringUMIMessage(0xc0000090, 7076, "checkPassStrength",
                                       "Password is too short, should be atleast 5 characters.", 1);
    return -1;
}
