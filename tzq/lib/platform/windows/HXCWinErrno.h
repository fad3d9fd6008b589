// The errno value that stands for a Win32 error code where the platform layer reports errno
// (as the Unix layer does): the codes a caller tells apart, EIO for the rest.
#pragma once

int HXCErrnoOfWin32Error(unsigned long code);
