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

#ifdef __cplusplus
extern "C" {
#endif

#define AT_TRUST_REFRESH_PATH "Security\\Authentication\\Client\\TrustRefresh"
#define AT_TRUST_REFRESH_DEFAULT_INTERVAL 1800

/* The parameters; the first two fields have the layout of a broker record. */
typedef struct qlnsat_trust_refresh_params_s {
    char *broker; /* host, or host!port!service-id through the port exchange */
    int32_t port;
    int32_t auto_refresh;
    int32_t refresh_interval;
} qlnsat_trust_refresh_params_t;

/* What one refresh did. */
typedef struct qlnsat_trust_refresh_result_s {
    char *primary;
    char **added;   /* broker names of roots trusted now and not before */
    char **removed; /* broker names of recorded roots no longer sent (withdrawn) */
    int32_t added_count;
    int32_t removed_count;
    char **failed;  /* one text per root that could not be taken or withdrawn */
    int32_t failed_count;
} qlnsat_trust_refresh_result_t;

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

/* The configuration forms of slots 16 and 17. */
int set_refresh(atconfig_t *cfg, const qlnsat_trust_refresh_params_t *params);
int get_refresh(atconfig_t *cfg, qlnsat_trust_refresh_params_t **params);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_TRUSTREFRESH_H */
