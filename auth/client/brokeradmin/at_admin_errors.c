/* Uses each small administration code as an index into a constant table to find its API code and
   log text. Internal operations end in errhandler_end, which logs and keeps the raw code, so a
   later errhandler_atend can still find the row; exports end in errhandler_atend, directly or
   through at_admin_export_fail, and the translation happens there. The rest is small helpers: a
   lock made and freed as a pair, integers that live as long as the block they are chained to, and
   a check of the process's effective user. */
#define AT_ERR_SOURCE "at_admin"
/*
 * The administration codes' translation table and the small services every administration
 * unit uses: the "ADMIN_TLOCK" thread lock, chained expiry integers and the privilege test.
 */
#include "client/brokeradmin/at_admin.h"

#include <string.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* {API code, administration code, text}; the row index is the administration code. */
const admin_error_t ADMIN_errors[ADMIN_ERR_COUNT] = {
    {0, 0, "Operation completed."},
    {0x6003, 1, "Unable to allocate memory."},
    {0x6002, 2, "Invalid input parameters"},
    {0x603C, 3, "Admin permission required"},
    {0x6014, 4, "Invalid operation"},
    {0x6017, 5, "Unable to get fully qualified hostname"},
    {-1, 6, "Lock failed to initialize"},
    {0x6038, 7, "Unable to open registry"},
    {0x6038, 8, "Unable to close registry"},
    {0x600E, 9, "Invalid local configuration"},
    {0x6038, 10, "Unable to retrieve the configuration"},
    {0x6038, 11, "Unable to set value for the configuration"},
    {0x600E, 12, "Unable to remove section"},
    {0x600E, 13, "Unable to open section"},
    {0x6057, 14, "Section existed"},
    {0x6016, 15, "Section not found"},
    {0x604F, 16, "No more data"},
    {0x6050, 17, "There is more data"},
    {0x6016, 18, "Unable to find data"},
    {0x6049, 19, "Unable to get broker admin handle"},
    {0x6077, 20, "Unable to get UUID"},
    {0x6036, 21, "Unable to open the local configuration"},
    {0x600E, 22, "Unable to close the local configuration"},
    {0x600E, 23, "Unable to open the broker's section"},
    {0x6016, 24, "Broker's version not found"},
    {0x6016, 25, "Broker's mode not found"},
    {0x6016, 26, "Failed to open Domain Broker Map section"},
    {0x6016, 27, "Failed to create plugin admin handle"},
    {0x6039, 28, "PDR is not accessible"},
    {0x6039, 29, "PDR is not available"},
    {0x600E, 30, "Unable to open PDR"},
    {0x600E, 31, "Unable to close PDR"},
    {0x6011, 32, "Invalid PDR tag"},
    {0x6051, 33, "Domain not found"},
    {0x6023, 34, "Domain exists"},
    {0x6052, 35, "Unable to add the specified domain"},
    {0x6054, 36, "Unable to delete the specified domain"},
    {0x6008, 37, "Invalid domaintype"},
    {0x6029, 38, "Principal not found"},
    {0x6024, 39, "Principal exists"},
    {0x6053, 40, "Unable to add prpl"},
    {0x6055, 41, "Unable to delete prpl"},
    {0x601A, 42, "Unable to set password"},
    {0x6016, 43, "Unable to retrieve the principal's password hex from the pdr handle"},
    {0x6012, 44, "Unable to list the pdr domains from the given the pdr handle"},
    {0x6013, 45, "Unable to list the pdr principals from the given pdr handle"},
    {0x601A, 46, "Unable to set the principal type"},
    {0x6016, 47, "Unable to get prpltype from the given qlnsat_pd_prpl_t"},
    {0x601A, 48, "Unable to set the principal attribute CanProxyFlag"},
    {0x6016, 49, "Unable to retrieve the principal attribute CanProxyFlag"},
    {0x601A, 50, "Unable to set the principal attribute CanAcceptProxyFlag"},
    {0x6016, 51, "Unable to retrieve the principal attribute CanAcceptProxyFlag"},
    {0x601A, 52, "Unable to set the principal attribute IsBrokerAdmin"},
    {0x6016, 53, "Unable to retrieve the principal attribute IsBrokerAdmin"},
    {0x601A, 54, "Unable to set the principal IsDomainAdmin attribute"},
    {0x6016, 55, "Unable to get the principal IsDomainAdmin attribute"},
    {0x601A, 56, "Unable to set the credential expiry policy in the user section"},
    {0x6016, 57, "Unable to get the credential expiry policy from the user section"},
    {0x6052, 58, "Unable to set domain state"},
    {0x602B, 59, "Failed password validation (too short)"},
    {0x602A, 60, "User name is too short"},
    {0x6015, 61, "Unable to generate password hash from the given password"},
    {0x6002, 62, "Invalid Domain name from the given pdr handle"},
    {0x6015, 63, "Mismatched passwords, failed qx authentication"},
    {0x6015, 64, "The new password and the repeated password do not match"},
    {0x6016, 65, "Unable to list the plugin infos from the admin plugin"},
    {0x6016, 66, "Unable to get plugin expiry interval from the given plugin info"},
    {0x600E, 67, "Unable to set plugin expiry interval from the given plugin info"},
};

/* The range test comes before the index, so -1 and an API code such as 0x6003 give "Unknown"
   instead of reading outside the table. */
const char *admin_error_text(int code)
{
    return code >= 0 && code < ADMIN_ERR_COUNT ? ADMIN_errors[code].text : "Unknown";
}

/* Several rows share one API code: 7, 8, 10 and 11 all become 0x6038, so the log line is where the
   exact cause survives. Code 38 returns 0x6029 and code 6 returns -1. Translating a result twice
   does no harm, because the non-zero API codes in the table are -1 or at least 0x6002 and so fall
   outside the row range. */
int errhandler_atend(int func_id, const char *reason, int code)
{
    int api;

    if (code == 0)
        return 0;
    api = code > 0 && code < ADMIN_ERR_COUNT ? ADMIN_errors[code].api_code : code;
    /* Logs the code as it came in, not its translation, since the text lookup needs the row
       number. */
    kqrlog_msg(3, "Admin function ID %d exited, Err = %d, Reason=%s; debugMsg=%s\n", func_id,
               code, reason, admin_error_text(code));
    return api;
}

/* Handing the code back lets a caller log and return in one statement, and a zero passes through
   without a log line. */
int errhandler_end(int func_id, const char *reason, int code)
{
    if (code != 0)
        kqrlog_msg(3, "Admin function ID %d exited, Err = %d, Reason=%s", func_id, code, reason);
    return code;
}

/* A null out gives 6 as well, not the usual 2 for bad arguments, so callers have one failure code
   to handle. */
int at_admin_new_tlock(qlnsat_lock_t **out)
{
    qlnsat_lock_args_t args;

    if (out == NULL)
        return ADMIN_ERR_LOCK_INIT;
    /* Zeroing first gives the argument fields that are not set below a defined value. */
    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_TLOCK;
    args.name = at_admin_cstr("ADMIN_TLOCK");
    *out = lock_new(&args);
    return *out == NULL ? ADMIN_ERR_LOCK_INIT : 0;
}

/* The caller's pointer is cleared at the end, so a second call with the same variable does
   nothing. */
void at_admin_free_tlock(qlnsat_lock_t **lock)
{
    if (lock == NULL || *lock == NULL)
        return;
    /* The lock must be finalised while its memory is still valid, so this comes before the free. */
    QLNSAT_LOCK_FINI(*lock);
    at_free(*lock);
    *lock = NULL;
}

/* The integer starts at 0 and belongs to the root block, so it is released with the root and not
   by itself. With a null argument, out is left untouched. */
int chain_alloc_expiry_pol(void *root, int32_t **out)
{
    if (root == NULL || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = (int32_t *)at_calloc((int)sizeof(int32_t), root);
    return *out == NULL ? ADMIN_ERR_NOMEM : 0;
}

int chain_alloc_expiry_policy_copy(void *root, int32_t **out, int32_t value)
{
    int rc = chain_alloc_expiry_pol(root, out);

    /* Only a successful allocation leaves a pointer that may be written through. */
    if (rc == 0)
        **out = value;
    return rc;
}

/* The pushed record keeps the raw code while the caller gets the translated one: code 2 is
   recorded as 2 and returned as 0x6002. The record has to be pushed before the report, which also
   clears the stack. */
int at_admin_export_fail(const char *source, int func_id, int code, int line, const char *text)
{
    at_err_put(AT_LIB_ADMIN, func_id, code, source, line, text);
    utils_report_sslerr1(1);
    return errhandler_atend(func_id, NULL, code);
}

/* Tests the effective user id, not the real one, so a set-user-id root program counts as
   privileged whoever started it. */
int at_admin_is_privileged(void)
{
    return geteuid() == 0;
}
