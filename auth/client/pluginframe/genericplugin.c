/*
 * The built-in generic authentication object.
 */
#define AT_ERR_SOURCE "genericplugin"

#include "client/pluginframe/genericplugin.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_errors.h"

static int auth_is_null(void)
{
    return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_INVALIDARG, "auth is null");
}

int generic_initialize(authenticate_t *auth, void *arg)
{
    if (auth == NULL)
        return auth_is_null();
    auth->authinfo = (qlnsat_authinfo1_t *)arg;
    auth->id = -1;
    return 0;
}

int generic_finalize(authenticate_t *auth)
{
    if (auth == NULL)
        return auth_is_null();
    at_strfini(&auth->user_name);
    at_strfini(&auth->domain_name);
    at_free(auth->private_data);
    auth->private_data = NULL;
    return 0;
}

int generic_get_max_token_size(authenticate_t *auth, int *size)
{
    (void)auth;
    if (size == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *size = GENERIC_MAX_TOKEN_SIZE;
    return 0;
}

/* The caller's token, produced by its token callback from the peer's last token. */
static int client_step_from_callback(authenticate_t *auth, at_msgpacket_t *in,
                                     at_msgpacket_t *out)
{
    qlnsat_authinfo1_t *info = auth->authinfo;
    char *token = NULL;
    int len = 0;
    int rc;

    rc = info->prompt_cb(info->cb_data, in->methods->get_data(in), in->methods->get_size(in),
                         &token, &len);
    if (rc != 0)
        return rc;
    /* A token the callback handed over goes back to it on every path, so that nothing it
     * allocated is lost; a negative length or a missing token of some length cannot be sent. */
    if (len < 0 || (len > 0 && token == NULL)) {
        rc = QLNSAT_ERR_INVALIDARG;
    } else {
        rc = out->methods->set_size(out, len);
        if (rc == 0 && len > 0)
            rc = out->methods->set_data(out, token, len);
    }
    if (token != NULL && info->release_cb != NULL)
        info->release_cb(info->cb_data, token);
    return rc;
}

int generic_generate_client_context(authenticate_t *auth, at_msgpacket_t *in,
                                    at_msgpacket_t *out)
{
    int rc;

    if (auth == NULL)
        return auth_is_null();
    if (out == NULL || out->methods == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* A token already waiting in the output is sent as it is; a renewal's first turn has one
     * and no input. */
    if (out->methods->get_size(out) > 0)
        return 0;
    if (in == NULL || in->methods == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (auth->authinfo != NULL && auth->authinfo->prompt_cb != NULL)
        return client_step_from_callback(auth, in, out);
    rc = out->methods->copy(out, in);
    if (rc == 0)
        auth->complete = 1;
    return rc;
}

/* Copies one of the object's names; an empty name is "not found". */
static int copy_name(authenticate_t *auth, const at_string_t *name, at_string_t *out,
                     const char *null_text)
{
    if (auth == NULL)
        return auth_is_null();
    if (out == NULL)
        return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_INVALIDARG, null_text);
    if (at_strlen(name) == 0 || at_conststr(name) == NULL)
        return QLNSAT_ERR_NOTFOUND;
    return at_strcpy(out, name);
}

int generic_get_user_information(authenticate_t *auth, at_string_t *user)
{
    return copy_name(auth, auth != NULL ? &auth->user_name : NULL, user, "user_name is null");
}

int generic_get_domain_information(authenticate_t *auth, at_string_t *domain)
{
    return copy_name(auth, auth != NULL ? &auth->domain_name : NULL, domain, "domain is null");
}

int generic_get_supported_domains(authenticate_t *auth, at_string_t *domains)
{
    if (auth == NULL)
        return auth_is_null();
    if (domains == NULL)
        return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_INVALIDARG, "domains is null");
    at_strfini(domains);
    /* Without the host's name there is no domain to offer: the caller hears why rather than
     * getting an empty list as a success. */
    return at_get_fqhostname(domains);
}

int generic_get_displayable_name(authenticate_t *auth, const at_string_t *name,
                                 at_string_t *out)
{
    (void)auth;
    if (out == NULL || at_strlen(name) == 0 || at_conststr(name) == NULL)
        return QLNSAT_ERR_INVALIDARG;
    return at_strcpy(out, name);
}

static const at_auth_methods_t generic_methods = {
    generic_initialize,
    generic_finalize,
    generic_get_max_token_size,
    generic_generate_client_context,
    NULL, /* no server step */
    NULL, /* no principal of the current process */
    generic_get_user_information,
    NULL, /* no groups */
    generic_get_domain_information,
    NULL, /* reached through its dispatcher */
    generic_get_displayable_name,
};

const at_auth_methods_t *get_generic_auth_methods(void)
{
    return &generic_methods;
}

authenticate_t *get_authentication(void *handle)
{
    authenticate_t *auth = at_alloc((int)sizeof(*auth));

    if (auth == NULL) {
        AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_NOMEM, "Unable to alloc auth");
        return NULL;
    }
    memset(auth, 0, sizeof(*auth));
    auth->context = handle;
    auth->methods = &generic_methods;
    auth->name = GENERIC_PLUGIN_NAME;
    return auth;
}
