/*
 * Typed access to the client section "Security\Authentication\Client" of a handle's local
 * configuration (the FIPS setting among its values), the directory of a local configuration
 * file, and whether a configuration belongs to a broker profile.
 */
#ifndef AT_CLIENT_CONFIG_H
#define AT_CLIENT_CONFIG_H

#include <stdint.h>

#include "client/api/at_client_handle.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_CLIENT_SECTION_PATH "Security\\Authentication\\Client"
#define AT_BROKER_SECTION_PATH "Security\\Authentication\\Authentication Broker"

/* The client section (or its named subsection), created when missing; the caller releases it.
 * 0x6002 without a record for a null configuration or output. */
int at_client_config_get_client_section(atconfig_t *c, const char *subsection,
                                        atconfig_section_t *out);
/* A value of the handle's client section: type 0 text (value an at_string_t *), 1 integer
 * (an int32_t *). 0x6016 when absent; 0x6002 bad arguments or no configuration. */
int at_client_config_getval(at_client_handle_t *h, const char *subsection, const char *key,
                            int type, void *value);
/* Writes one (the file is written): type 0 value a const at_string_t *, 1 an int32_t *. */
int at_client_config_setval(at_client_handle_t *h, const char *subsection, const char *key,
                            int type, const void *value);
/* Removes the named section below the client section with everything in it; 0 when there is
 * no client section to remove it from. */
int at_client_config_remove_section(at_client_handle_t *h, const char *subsection,
                                    const char *name);
/* The directory of a local configuration file (the configuration's, else the handle's own data
 * object's) into out. */
int at_client_get_config_dir(at_client_handle_t *h, atconfig_t *c, at_string_t *out);
/* 1 when the configuration has the broker section, else 0. */
int is_broker_config(atconfig_t *c);
atconfig_t *at_client_get_broker_config(at_client_handle_t *h);

/* The integer "FipsMode" of the client section. */
int get_fips_mode(at_client_handle_t *h, int32_t *mode);
int set_fips_mode(at_client_handle_t *h, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* AT_CLIENT_CONFIG_H */
