/*
 * A C program of the library's users, built with the public headers alone (auth/include and
 * the generated API header) and linked against the shared library: it reads the records the
 * exports hand out through their public declarations and prints what it read, one "key=value"
 * line each, for the end-to-end test to compare.
 *
 *   public_records <data directory> <broker host> <broker port>
 *
 * The profile must trust the broker already. Steps: the session cache is switched on for the
 * handle (memory only), alice authenticates, the credential's details are read, trust is
 * refreshed from the broker, and the session cache's statistics are read. Exit status 0, or
 * the number of the step that failed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlnsat_api.h"
#include "qlnsat_details.h"
#include "qlnsat_init.h"
#include "qlnsat_records.h"
#include "qlnsat_scache.h"
#include "qlnsat_trust.h"

static int fail(int step, const char *what, int rc)
{
    fprintf(stderr, "step %d: %s gave %#x\n", step, what, rc);
    return step;
}

static const char *text(const char *s)
{
    return s != NULL ? s : "(null)";
}

int main(int argc, char **argv)
{
    qlnsat_profile_t profile;
    qlnsat_brokerinfo_t broker;
    qlnsat_userinfo_t user;
    qlnsat_scache_params_t cache;
    qlnsat_scache_stats_t stats;
    qlnsat_trust_refresh_params_t params, *read_back = NULL;
    qlnsat_trust_refresh_result_t *result = NULL;
    qlnsat_credential_detials_t *details = NULL;
    qlnsat_credential_t credential = NULL;
    char type[] = "unixpwd", domain[] = "dom", name[] = "alice", password[] = "secret";
    char cache_name[] = "records";
    void *h = NULL;
    int rc, i;

    if (argc != 4)
        return 100;
    memset(&profile, 0, sizeof profile);
    profile.kqr_data_dir = argv[1];
    if ((rc = qlnsAtInitEx(NULL, &h, &profile, 0, 0, 0)) != 0)
        return fail(1, "qlnsAtInitEx", rc);

    cache.cache_name = cache_name;
    cache.in_use = 1;
    cache.max_size = -1;
    cache.storage = QLNSAT_SCACHE_MEMORY;
    /* Flag 1: for this handle only, nothing written to the profile. */
    if ((rc = qlnsAtSessionCacheInit(h, &cache, 1)) != 0)
        return fail(2, "qlnsAtSessionCacheInit", rc);

    broker.host = argv[2];
    broker.port = atoi(argv[3]);
    memset(&user, 0, sizeof user);
    user.domain.domaintype = type;
    user.domain.domainname = domain;
    user.name = name;
    user.password = password;
    if ((rc = qlnsAtAuthenticate(h, &user, &broker, &credential)) != 0)
        return fail(3, "qlnsAtAuthenticate", rc);

    if ((rc = qlnsAtExtractInfo(h, credential, &details)) != 0 || details == NULL)
        return fail(4, "qlnsAtExtractInfo", rc);
    printf("details.user=%s\n", text(details->userinfo->name));
    printf("details.domain=%s\n", text(details->userinfo->domain.domainname));
    printf("details.domaintype=%s\n", text(details->userinfo->domain.domaintype));
    printf("details.subject=%s\n", text(details->subject));
    printf("details.expiry_length=%d\n", (int)strlen(text(details->expiry)));
    printf("details.hash=");
    for (i = 0; i < (int)sizeof details->hash; i++)
        printf("%02x", details->hash[i]);
    printf("\n");
    printf("details.root_broker=%d\n", details->is_root_broker);
    qlnsAtFree(details);

    params.broker = argv[2];
    params.port = broker.port;
    params.auto_refresh = 0;
    params.refresh_interval = 0;
    if ((rc = qlnsAtSetTrustRefreshParams(h, &params)) != 0)
        return fail(5, "qlnsAtSetTrustRefreshParams", rc);
    if ((rc = qlnsAtGetTrustRefreshParams(h, &read_back)) != 0 || read_back == NULL)
        return fail(6, "qlnsAtGetTrustRefreshParams", rc);
    printf("refresh.broker=%s\n", text(read_back->broker));
    printf("refresh.port=%d\n", (int)read_back->port);
    printf("refresh.interval=%d\n", (int)read_back->refresh_interval);
    qlnsAtFree(read_back);
    if ((rc = qlnsAtRefreshTrust(h, &result)) != 0 || result == NULL)
        return fail(7, "qlnsAtRefreshTrust", rc);
    printf("result.primary=%s\n", text(result->primary));
    printf("result.added_count=%d\n", (int)result->added_count);
    for (i = 0; i < result->added_count; i++)
        printf("result.added=%s\n", text(result->added[i]));
    printf("result.removed_count=%d\n", (int)result->removed_count);
    printf("result.failed_count=%d\n", (int)result->failed_count);
    qlnsAtFree(result);

    memset(&stats, 0xff, sizeof stats);
    if ((rc = qlnsAtSessionCacheGetStats(h, &stats)) != 0)
        return fail(8, "qlnsAtSessionCacheGetStats", rc);
    printf("stats.cache_size=%d\n", stats.cache_size);
    printf("stats.num_sessions=%d\n", stats.num_sessions);
    printf("stats.connect=%d\n", stats.connect);
    printf("stats.connect_good=%d\n", stats.connect_good);
    printf("stats.accept=%d\n", stats.accept);
    printf("stats.hits=%d\n", stats.hits);
    printf("stats.misses=%d\n", stats.misses);

    qlnsAtFree(credential);
    if ((rc = qlnsAtTerminate(h)) != 0)
        return fail(9, "qlnsAtTerminate", rc);
    return 0;
}
