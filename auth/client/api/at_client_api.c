/* Turns the library's exported C calls into calls on its inner handle, allocator, logging,
   configuration and scrambling code. The two opening calls gather directories from the caller's
   profile and the environment into a local profile, and each successful open must be matched by
   one qlnsAtTerminate, which also gives up a library reference. The supported calls that take a
   handle send their failures through report(), while the memory and scrambling calls do not go
   through it. Seeded scrambling in both directions shares one helper, which derives a key, uses it
   and wipes it. */
#define _GNU_SOURCE 1 /* secure_getenv */
#define AT_ERR_SOURCE "at_client_api"
/*
 * The exported entry points of this unit: opening and closing handles, the allocator, log
 * attributes, the configuration file's name, a thread's state, scrambling, and the entry points
 * this build does not support. Each export that reports clears the calling thread's error stack
 * on entry and, before returning a failure, writes it to the log and empties it.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/crypto/at_crypt.h"
#include "client/logging/at_log.h"
#include "qlnsat_api.h"
#include "qlnsat_library.h"

enum {
    /* These codes go into the error record through report(), so a log entry tells which export
       failed. */
    FN_GET_CONFIG_FILE = 0,
    FN_INIT = 203,
    FN_TERMINATE = 204,
    FN_SET_LOG_ATTRIBS = 236,
    FN_INIT_EX = 240
};

/* Pushes the export's record, writes the stack to the log and empties it. */
static int report(int fn, int rc, const char *text)
{
    /* The export's record is added after those the inner calls left, and the log is written before
       the clearing, since nothing would remain to write after it. */
    AT_ERR_PUT(AT_LIB_API, fn, rc, text);
    utils_report_sslerr1(1);
    at_err_clear();
    return rc;
}

static char *env(const char *name)
{
    /* secure_getenv gives NULL in a program that runs with raised privileges, such as a
       set-user-ID one, so there the variables count as unset. The result points into the
       environment itself and must not be freed. */
    char *v = secure_getenv(name);
    return v != NULL && *v != '\0' ? v : NULL;
}

static char *member_or_env(const char *member, const char *name)
{
    /* An empty member counts as missing: "" falls back to the variable, and if that is unset or
       empty too, the result is NULL. */
    return member != NULL && *member != '\0' ? (char *)member : env(name);
}

/* Handles */

int qlnsAtInit(qlnsat_version_t *version, void **handle)
{
    qlnsat_profile_t profile;
    int rc;

    (void)version;
    at_err_clear();
    if (handle == NULL)
        return report(FN_INIT, QLNSAT_ERR_INVALIDARG, "handle NULL");
    /* Members that are not filled below, such as kqr_catalog_dir, reach the inner call as NULL. */
    memset(&profile, 0, sizeof profile);
    profile.kqr_data_dir = env("KQR_DATA_DIR");
    profile.kqr_use_libpath = env("KQR_USE_LIBPATH");
    profile.kqr_home_dir = env("KQR_HOME_DIR");
    rc = at_client_api_init((at_client_handle_t **)handle, &profile, 0);
    return rc != 0 ? report(FN_INIT, rc, "qlnsAtInit") : 0;
}

int qlnsAtInitEx(qlnsat_version_t *version, void **handle, const qlnsat_profile_t *profile,
                 unsigned int flags, unsigned int reserved1, unsigned int reserved2)
{
    qlnsat_profile_t work;
    int rc;

    (void)version;
    (void)reserved1;
    (void)reserved2;
    at_err_clear();
    if (handle == NULL)
        return report(FN_INIT_EX, QLNSAT_ERR_INVALIDARG, "handle NULL");
    memset(&work, 0, sizeof work);
    /* The flag wins over the profile: the data directory and the library path stay NULL here even
       if the profile or the environment names them. */
    if (flags & AT_INIT_HOME_ONLY) {
        work.kqr_home_dir =
            member_or_env(profile != NULL ? profile->kqr_home_dir : NULL, "KQR_HOME_DIR");
    } else if (profile != NULL) {
        /* Each member falls back by itself, so a profile that sets only the data directory still
           takes the other two from the environment. */
        work.kqr_data_dir = member_or_env(profile->kqr_data_dir, "KQR_DATA_DIR");
        work.kqr_home_dir = member_or_env(profile->kqr_home_dir, "KQR_HOME_DIR");
        work.kqr_use_libpath = member_or_env(profile->kqr_use_libpath, "KQR_USE_LIBPATH");
    } else {
        /* With no profile passed, kqr_use_libpath stays NULL, which differs from qlnsAtInit. */
        work.kqr_home_dir = env("KQR_HOME_DIR");
        work.kqr_data_dir = env("KQR_DATA_DIR");
    }
    rc = at_client_api_init((at_client_handle_t **)handle, &work, flags);
    return rc != 0 ? report(FN_INIT_EX, rc, "qlnsAtInitEx") : 0;
}

int qlnsAtTerminate(void *handle)
{
    int rc;

    at_err_clear();
    if (handle == NULL)
        return report(FN_TERMINATE, QLNSAT_ERR_INVALIDARG, "handle NULL");
    /* The handle is ended while the library reference is still held; that reference goes last and
       its release decides the result. */
    at_client_api_terminate(handle, 0);
    rc = library_fini(NULL);
    return rc != 0 ? report(FN_TERMINATE, rc, "qlnsAtTerminate") : 0;
}

/* Memory */

void *qlnsAtAlloc(int size)
{
    return at_alloc(size);
}

/* The new block belongs to root and is freed with it, unless qlnsAtUnlinkMemory takes it out
   first. */
void *qlnsAtChainAlloc(void *root, int size)
{
    return at_chain_alloc(root, size);
}

void *qlnsAtRealloc(void *block, int size)
{
    return at_realloc(block, size);
}

int qlnsAtFree(void *block)
{
    at_free(block);
    return 0;
}

int qlnsAtLinkMemory(void *root, void *block)
{
    return at_link_memory(root, block);
}

/* After this the block is no longer freed with its root, so the caller has to free it. */
int qlnsAtUnlinkMemory(void *block)
{
    return at_unlink_memory(block);
}

/* Log and configuration */

int qlnsAtSetLogAttribs(void *handle, qlnsat_log_attrib_t *attribs, int count,
                        qlnsat_log_callback_t callback)
{
    int rc;

    at_err_clear();
    if (handle == NULL)
        return report(FN_SET_LOG_ATTRIBS, QLNSAT_ERR_INVALIDARG, "handle is NULL");
    /* The handle's configuration goes along because the attributes are stored there as well as
       applied to the log. */
    rc = set_log_attribs(handle, at_client_get_config(handle), attribs, count, callback, 1);
    return rc != 0 ? report(FN_SET_LOG_ATTRIBS, rc, "qlnsAtSetLogAttribs") : 0;
}

int qlnsAtGetLocalConfigFileName(void *handle, char **name)
{
    /* Starting empty lets the failure path below release the string whether or not the inner call
       filled it. */
    at_string_t source = {NULL, 0};
    int rc;

    at_err_clear();
    /* A null handle is refused before *name is touched; once both arguments are present, a failure
       leaves *name NULL. */
    if (handle == NULL || name == NULL)
        return report(FN_GET_CONFIG_FILE, QLNSAT_ERR_INVALIDARG, "handle or filename NULL");
    *name = NULL;
    rc = atconfig_get_source_name(at_client_get_config(handle), &source);
    if (rc != 0) {
        at_strfini(&source);
        return report(FN_GET_CONFIG_FILE, rc, "qlnsAtGetLocalConfigFileName");
    }
    *name = source.str; /* a library block of its own */
    /* Ownership of the string has passed to the caller, who frees it with qlnsAtFree, so it is not
       released here. */
    return 0;
}

int qlnsAtRemoveThreadState(void)
{
    sslRemoveState(NULL);
    return 0;
}

/* Scrambling */

int qlnsAtOb(const unsigned char *data, int len, unsigned char **out, int *out_len)
{
    /* The scrambling exports neither clear nor log the error stack, so records pushed beneath them
       are left for the caller. */
    return encsu(data, len, out, out_len);
}

int qlnsAtUnOb(const unsigned char *text, int len, unsigned char **out, int *out_len)
{
    return decsu(text, len, out, out_len);
}

int qlnsAtObInCtx(const unsigned char *data, int len, unsigned char **out, int *out_len)
{
    return encryptInContext(NULL, data, len, out, out_len);
}

int qlnsAtUnObInCtx(const unsigned char *text, int len, unsigned char **out, int *out_len)
{
    return decryptInContext(NULL, text, len, out, out_len);
}

static int seeded(const unsigned char *in, int len, const unsigned char *seed, int seed_len,
                  unsigned char **out, int *out_len, int enc)
{
    unsigned char key[AT_CRYPT_CALLER_KEY_LEN];
    int written = 0, rc;

    if (out != NULL)
        *out = NULL;
    if (out_len != NULL)
        *out_len = 0;
    /* The outputs were reset above, so a caller sees NULL and 0 when no key can be made. A
       derivation that reports success but writes no bytes is refused as well. */
    if (gen_key_material(seed, seed_len, key, (int)sizeof key, &written) != 0 || written == 0) {
        OPENSSL_cleanse(key, sizeof key);
        return QLNSAT_ERR_SCRAMBLEKEY;
    }
    rc = enc ? encryptWithSeed(NULL, in, len, out, out_len, key, (int)sizeof key,
                               AT_CRYPT_KEY_ACCUMULATE)
             : decryptWithSeed(NULL, in, len, out, out_len, key, (int)sizeof key,
                               AT_CRYPT_KEY_ACCUMULATE);
    /* The key is wiped on both ways out. OPENSSL_cleanse is used because a plain memset of a local
       about to go out of scope may be optimised away. */
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

int qlnsAtObSeed(const unsigned char *data, int len, const unsigned char *seed, int seed_len,
                 unsigned char **out, int *out_len)
{
    return seeded(data, len, seed, seed_len, out, out_len, 1);
}

int qlnsAtUnObSeed(const unsigned char *text, int len, const unsigned char *seed, int seed_len,
                   unsigned char **out, int *out_len)
{
    return seeded(text, len, seed, seed_len, out, out_len, 0);
}

/* Not supported in this build: 0x6001 whatever the arguments, the error stack untouched. */

int qlnsAtAddPrplInfoToGlobalConfig(void *handle, void *info)
{
    (void)handle;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtDeletePrplInfoFromGlobalConfig(void *handle, void *info)
{
    (void)handle;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtCredMgrGetUpdateInfo(void *handle, void *info)
{
    (void)handle;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtCredMgrSetUpdateInfo(void *handle, void *info)
{
    (void)handle;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtAcquireAndSendImpersonationContext(void *handle, void *context)
{
    (void)handle;
    (void)context;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtReceiveAndAcceptImpersonationContext(void *handle, void *context)
{
    (void)handle;
    (void)context;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtRevertContext(void *handle)
{
    (void)handle;
    return QLNSAT_ERR_NOTSUPPORTED;
}
