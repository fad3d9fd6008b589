/*
 * Questions about credentials and principals: the details of a credential's leaf certificate,
 * the UUID and the exported name written into a credential, a principal's displayable name and
 * the check that a web credential may be accepted from a web server, all without a broker; and,
 * asking a broker, whether a principal or a group exists and what the broker knows of it, the
 * broker's UUID and whether the local clock is close enough to the broker's.
 *
 * These are slots 5 to 8, 10, 11 and 13 to 15 of the protocol object. Each call makes its own
 * proxy and records and keeps nothing, so calls may run on any thread at once. Every record
 * handed out is one block of the chained allocator with its texts and arrays chained to it:
 * one at_free (qlnsAtFree) releases it all; on failure nothing is handed out. Failures push
 * records under library 14, source "at_client_protocol".
 */
#ifndef AT_PROTOCOL_DETAILS_H
#define AT_PROTOCOL_DETAILS_H

#include "client/api/at_protocol_iface.h"
#include "client/common/at_string.h"
#include "qlnsat_details.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest clock difference to a broker, in seconds, that is accepted. */
#define AT_MAX_CLOCK_SKEW 4500

/* Flag of extract_info: a leaf without the certificate-type extension is accepted. */
#define AT_EXTRACT_NO_TYPE_OK 0x1

/* Id types of principal and group details. */
enum { AT_ID_TYPE_NUMBER = QLNSAT_ID_TYPE_NUMBER, AT_ID_TYPE_TEXT = QLNSAT_ID_TYPE_TEXT };

/* Slot 5: the details of the credential's leaf; the certificate-type text goes to *cert_type
 * as a new block when cert_type is not null. 0x6002 no credential or no certificate in it;
 * 0x6062 "missing cert type extension" (unless AT_EXTRACT_NO_TYPE_OK); 0x6003. h is ignored. */
int at_protocol_extract_info(at_protocol_handle_t *h, const char *cred,
                             qlnsat_credential_detials_t **details, char **cert_type, int flags);

/* Slot 6: 0 when the web credential may be accepted from the web server whose credential is
 * given: the server may act for others (0x6034 otherwise), the web credential is one (or the
 * profile's "AllowVerifyRegularCredentials" is set; 0x6033 otherwise) and it verifies against
 * the trust stores (0x6033). */
int at_protocol_web_credential_verify(at_protocol_handle_t *h, const char *web_cred,
                                      const char *server_cred);

/* Slot 7: asks the user's broker (broker, else the domain's mapped one) about the principal.
 * 0x603B when the broker does not know it. */
int at_protocol_validate_prpl(at_protocol_handle_t *h, const qlnsat_userinfo_t *user,
                              const qlnsat_brokerinfo_t *broker, qlnsat_prpl_details_t **details);

/* Slot 8: the same for a group. 0x6002 "Invalid domaintype or group name", "Invalid
 * domainname" (types "qx" and "nt" need one) before any broker is asked. */
int at_protocol_validate_group(at_protocol_handle_t *h, const qlnsat_groupinfo_t *group,
                               const qlnsat_brokerinfo_t *broker,
                               qlnsat_group_details_t **details);

/* Slot 10: the displayable form of an exported name, by the plug-in of the user record's
 * domain type, as a new block. */
int at_protocol_get_display_name(at_protocol_handle_t *h, const qlnsat_userinfo_t *user,
                                 const char *exported_name, char **display_name);

/* Slot 11: the GSS-API exported name written into the credential as a new block; 0 and null
 * when it carries none. */
int at_protocol_get_exported_name(at_protocol_handle_t *h, const char *cred, char **name);

/* Slot 13: 0 when the broker's clock is within AT_MAX_CLOCK_SKEW seconds of this host's;
 * 0x605B when not; 0x6064 when the broker's answer holds no time, or one outside what a
 * calendar date can stand for. */
int at_protocol_checkclockskew(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker);

/* Slot 14: the broker's UUID text into uuid (an initialised string the caller finishes). */
int at_protocol_get_uuid_info(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                              at_string_t *uuid);

/* Slot 15: the UUID written into the credential's leaf into uuid. h is ignored. */
int at_protocol_extract_uuid_info(at_protocol_handle_t *h, const char *cred, at_string_t *uuid);

/* The readers of the broker's answers to slots 7, 8, 13 and 14, which those slots run on what
 * their exchange brought. */

/* A principal's details from the key-value answer to ValidatePrpl (keys in any order; the
 * groups value split at every comma). 0 with *out (one at_free); 0x6002 for a null answer;
 * 0x6003. */
int parse_validate_prpl(const char *answer, qlnsat_prpl_details_t **out);

/* A group's details from the answer to ValidateGroup: its "fullname" value is the group's name.
 * The codes of parse_validate_prpl. */
int parse_validate_group(const char *answer, qlnsat_group_details_t **out);

/* The broker's time from the clock answer: decimal seconds since 1970, the whole text with
 * blanks around it allowed, a time a calendar date can stand for. 0 with *broker_time, else
 * 0x6064 (pushed) and *broker_time as it was. */
int read_clock_answer(const char *answer, long long *broker_time);

/* The UUID answer's text into uuid (an initialised string; null answer: empty). 0 or 0x6003. */
int read_uuid_answer(const char *answer, at_string_t *uuid);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_DETAILS_H */
