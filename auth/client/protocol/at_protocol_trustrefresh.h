/*
 * Trust refresh: the roots a configured primary broker vouches for are trusted, recorded per
 * root broker below "Security\Authentication\Client\TrustRefresh\<primary host>", and roots
 * recorded by an earlier refresh that the broker no longer sends are withdrawn. Protocol slots
 * 16 (set the parameters), 17 (read them) and 18 (one refresh).
 *
 * A root is trusted only when it is a self-signed certificate of the library's root type and
 * came over a connection that verified the broker. Roots trusted by other means are never
 * withdrawn. A refresh goes on past a root it cannot take or withdraw and reports each such
 * failure in its result.
 *
 * Results are library blocks with everything chained to them (one at_free). Failures push
 * records under library 14.
 */
#ifndef AT_PROTOCOL_TRUSTREFRESH_H
#define AT_PROTOCOL_TRUSTREFRESH_H

#include <stdint.h>

#include "client/api/at_protocol_iface.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_vector.h"
#include "qlnsat_trust.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_TRUST_REFRESH_PATH "Security\\Authentication\\Client\\TrustRefresh"
#define AT_TRUST_REFRESH_DEFAULT_INTERVAL 1800

/* Slot 16: stores the parameters (every earlier recorded root of the section goes). */
int at_protocol_set_trust_refresh(at_protocol_handle_t *h,
                                  const qlnsat_trust_refresh_params_t *params);
/* Slot 17: 0 with *params, or 0 with null when no refresh is configured. */
int at_protocol_get_trust_refresh(at_protocol_handle_t *h,
                                  qlnsat_trust_refresh_params_t **params);
/* Slot 18: one refresh. 0 with *result when every root was taken and every withdrawal done;
 * the first such failure's code with *result still describing the refresh; another code with
 * no result when the refresh could not run (0x6078 not configured, exchange codes, 0x6066 a
 * reply that does not parse, 0x6016 nothing trusted before or after). */
int at_protocol_refresh_trust(at_protocol_handle_t *h, qlnsat_trust_refresh_result_t **result);

/* The roots a trust-refresh reply sends, in order: the values of its "_trusted_certs" pairs,
 * read from the whole reply ("<" name="value" ... ">", other pairs passed over) before anything
 * is taken. 0 with *roots (at_vector_fini(*roots, 1)); 0x6002 a null reply; 0x6066 a reply that
 * does not parse (with its syntax record before); 0x6003. On failure *roots is null. */
int read_refresh_reply(const char *reply, at_vector_t **roots);

/* The configuration forms of slots 16 and 17. */
int set_refresh(atconfig_t *cfg, const qlnsat_trust_refresh_params_t *params);
int get_refresh(atconfig_t *cfg, qlnsat_trust_refresh_params_t **params);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_TRUSTREFRESH_H */
