// Shared routines of the repository, domain and principal commands.
#pragma once

#include <string>

// 0 when the password is longer than four bytes; otherwise prints error line 7076 and gives -1.
int checkPassStrength(const std::string &password);
