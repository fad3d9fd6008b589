// The exported connection-information functions: argument checks, the intermediate-state
// guard of serialisation, and the error report of every failure but a request to repeat.
#include <errno.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/conninfo/conninfo.h"
#include "qlnsat_api.h"
#include "qlnsat_log.h"

namespace {

// The report runs before at_err_clear, while the error state is still there to be reported. errno
// is put back afterwards, so the caller reads the value that stood when the clearing began. rc
// passes through unchanged, which lets the exported functions end with return finish(rc).
int finish(int rc)
{
    if (rc != 0 && rc != CONNINFO_ERR_RETRY)
        utils_report_sslerr();
    int saved = errno;
    at_err_clear();
    errno = saved;
    return rc;
}

// The document that conninfo_serialize writes has no element for any of these five fields, so a
// record caught in the middle of a packet could not be continued from it. One nonzero field is
// enough to refuse.
bool in_intermediate_state(const qlnsat_conn_info_t *ci)
{
    return ci->bytes_read != 0 || ci->read_packet_state != 0 || ci->bytes_sent != 0 ||
           ci->packets_written != 0 || ci->write_packet_state != 0;
}

}  // namespace

extern "C" {

QLNSAT_API int qlnsAtSecConnGetConnInfo(sslconn_t *conn, int mode, qlnsat_conn_info_t **info)
{
    at_err_clear();
    if (conn == nullptr || info == nullptr) {
        kqrlog_msg(1, "Invalid arguments passed to function qlnsAtSecConnGetConnInfo");
        return QLNSAT_ERR_INVALIDARG;
    }
    *info = nullptr;
    return finish(conninfo_new_using_sslconn(conn, mode, info));
}

QLNSAT_API int qlnsAtSecConnSerializeConnInfo(qlnsat_conn_info_t *info, int reserved,
                                              char **buffer, int *length)
{
    (void)reserved;
    at_err_clear();
    if (info == nullptr || buffer == nullptr || length == nullptr) {
        kqrlog_msg(1, "Invalid arguments passed to function SecConnSerializeConnInfo");
        return QLNSAT_ERR_INVALIDARG;
    }
    // This test has to come first, because conninfo_serialize does not look at the packet fields
    // itself. On this path *buffer and *length keep whatever the caller had in them.
    if (in_intermediate_state(info)) {
        kqrlog_msg(1, "ConnectionInfo is in intermediate state and cannot be serialized now.");
        kqrlog_msg(1, "This might happen, if ReadWithConnInfo or WriteWithConnInfo has returned "
                      "                                     AT_COMM_RETRY error prior to this call");
        dump_conninfo(info);
        return CONNINFO_ERR_INTERMEDIATE;
    }
    return finish(conninfo_serialize(info, buffer, length));
}

QLNSAT_API int qlnsAtSecConnDeserializeConnInfo(const char *buffer, int length, int reserved,
                                                qlnsat_conn_info_t **info)
{
    (void)reserved;
    at_err_clear();
    if (buffer == nullptr || info == nullptr || length <= 0) {
        kqrlog_msg(1, "Invalid arguments passed to function SecConnDeserializeConnInfo");
        return QLNSAT_ERR_INVALIDARG;
    }
    *info = nullptr;
    // The record is built behind a local pointer and handed over only when complete, so *info
    // stays null on every failure past the argument check.
    qlnsat_conn_info_t *ci = nullptr;
    int rc = conninfo_new(&ci);
    if (rc != 0)
        return finish(rc);
    rc = conninfo_deserialize(buffer, length, ci);
    if (rc != 0) {
        // A half-filled record is of no use to anyone: it goes, with the secrets it got.
        OPENSSL_cleanse(ci, sizeof *ci);
        at_free(ci);
        return finish(rc);
    }
    // The document carries no descriptor, so -1 marks the record as having no socket until
    // qlnsAtSecConnInfoSetSocket stores one.
    ci->socket = -1;
    *info = ci;
    return 0;
}

QLNSAT_API int qlnsAtSecConnInfoSetSocket(qlnsat_conn_info_t *info, int fd)
{
    if (info == nullptr) {
        kqrlog_msg(1, "connection info handle is NULL.");
        return QLNSAT_ERR_INVALIDARG;
    }
    // -1 is the mark that deserialisation leaves for no socket. It is refused here and the earlier
    // value stays.
    if (fd == -1) {
        kqrlog_msg(1, "Bad fd: %d being set to connectioninfo\n", fd);
        return CONNINFO_ERR_NOT_SOCKET;
    }
    info->socket = fd;
    return 0;
}

QLNSAT_API int qlnsAtSecConnWriteWithConnInfo(qlnsat_conn_info_t *info, const void *buffer, int n,
                                              int reserved, int *written)
{
    (void)reserved;
    at_err_clear();
    if (info == nullptr || buffer == nullptr || written == nullptr || n <= 0) {
        kqrlog_msg(1, "Invalid argument qlnsat_conn_info_t passed to function "
                      "qlnsAtSecConnWriteWithConnInfo");
        return QLNSAT_ERR_INVALIDARG;
    }
    *written = 0;
    int err = 0;
    int r = conninfo_send(info, buffer, n, 0, &err);
    // err decides before r does, so a code such as CONNINFO_ERR_RETRY reaches the caller as it is,
    // and *written stays 0.
    if (err != 0)
        return finish(err);
    // With no error set, a count of zero or less is a contradiction and becomes -1. A return of 0
    // therefore comes with at least one byte counted in *written.
    if (r <= 0) {
        kqrlog_msg(1, "SecConnInfoWrite: aterrno is not set, but ret is -1. Internal error");
        return finish(-1);
    }
    *written = r;
    return 0;
}

QLNSAT_API int qlnsAtSecConnReadWithConnInfo(qlnsat_conn_info_t *info, void *buffer, int n,
                                             int reserved, int *read)
{
    (void)reserved;
    at_err_clear();
    if (info == nullptr || buffer == nullptr || read == nullptr || n <= 0) {
        kqrlog_msg(1, "Invalid arguments passed to function qlnsAtSecConnReadWithConnInfo");
        return QLNSAT_ERR_INVALIDARG;
    }
    *read = 0;
    int err = 0;
    int r = conninfo_recv(info, buffer, n, 0, &err);
    if (err != 0)
        return finish(err);
    // A zero count without an error also ends here as -1, so the caller does not get success
    // together with an empty read.
    if (r <= 0) {
        kqrlog_msg(1, "SecConnInfoRead: aterrno is not set, but ret is -1. Internal error");
        return finish(-1);
    }
    *read = r;
    return 0;
}

}  // extern "C"
