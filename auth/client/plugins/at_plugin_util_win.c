/*
 * The Windows form of the plug-in utilities' current-user answer.
 */
#include "client/plugins/at_plugin_util.h"

#include <string.h>
#include <windows.h>

/* Asks Windows for the current user's wide name and copies it out as UTF-8; a null buffer or a
   failed step returns 1 with the caller's buffer untouched. */
#define AT_PLUGIN_USER_MAX 257

int get_current_user_name(char *out)
{
    wchar_t name[AT_PLUGIN_USER_MAX + 1];
    DWORD len = AT_PLUGIN_USER_MAX + 1;
    char narrow[4 * AT_PLUGIN_USER_MAX + 1];

    if (out == NULL || !GetUserNameW(name, &len))
        return 1;
    /* The length -1 converts the terminating NUL too, which strcpy needs. */
    if (WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow, (int)sizeof narrow, NULL, NULL) <= 0)
        return 1;
    strcpy(out, narrow);
    return 0;
}
