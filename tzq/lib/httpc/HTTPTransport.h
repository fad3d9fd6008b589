// How one daemon sends an operation to the daemon of another cluster: picks an address of the
// target cluster, forms the URL of its "/TZQ" endpoint on the cluster's bind port, and queues
// a TLS client with the process's own credential that expects the target cluster's UUID as
// the server's identity. Sends are one-way: `send_message` returns once the client is queued
// and the answer is not passed back; a sender that must know when its message is lost gives a
// failure hook, which the queue calls with the reason. Static members only; used on the
// daemon's loop thread.
#pragma once

#include "lib/httpc/HTTPClient.h"
#include "lib/httpc/HTTPClientQueue.h"
#include "lib/platform/HXCTypes.h"

class TZQMsgStruct;

enum http_protocol { PROTO_HTTP = 0, PROTO_HTTPS = 1 };

class HTTPTransport {
 public:
  HTTPTransport() = delete;

  // Keeps a copy of the file name and the port; a null name or port 0 stops the process.
  static void init(const char* filename, u16 port);
  // Sends `msg` to the daemon of the cluster `cluster_id`: at `address` when given, else at
  // the cluster's single virtual address, else at its last working address. False for an
  // unknown cluster (nothing logged) or one without a usable address (32001).
  static bool send_message(TZQMsgStruct* msg, http_protocol protocol, const char* part_url,
                           const char* cluster_id, const char* address, bool verbose,
                           HTTPFailureHook on_failure = {});
  // Queues one client for `url`; always true. With a cluster UUID the server must present it.
  static bool send_message(TZQMsgStruct* msg, const char* url, HTTPClient::METHOD method,
                           bool verbose, const char* cluster_uuid = nullptr,
                           HTTPFailureHook on_failure = {});
  // True for a status below 300.
  static bool get_status(int status) { return status / 100 < 3; }
  // Writes the message's text to the transport file (mode 0600); false, with 32000 logged on
  // a short or failed write.
  static bool write_msg_to_file(TZQMsgStruct* msg);

 private:
  static const char* _filename;
  static u16 _port;
};
