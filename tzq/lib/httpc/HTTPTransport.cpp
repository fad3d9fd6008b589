/*
 * Resolves a cluster id to a URL and the URL to a queued client. The first `send_message` picks
 * the target and passes on to the second, which builds the client and gives it to the queue. The
 * failure hook is moved along that path, so a send that returns false before queuing drops it
 * uncalled. `write_msg_to_file` stands apart from the sends and needs `init` first, since it
 * writes to the file named there.
 */
#include "lib/httpc/HTTPTransport.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/common/Cluster.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/httpc/HTTPClientQueue.h"
#include "lib/httpc/HTTPClientQxAT.h"
#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"

const char* HTTPTransport::_filename = nullptr;
u16 HTTPTransport::_port = 0;

namespace {

constexpr u32 kCategory = 25;
constexpr u32 kTag = 46;
constexpr unsigned kUrlSize = 4096;

}  // namespace

void HTTPTransport::init(const char* filename, u16 port) {
  HXC_ASSERT(filename != nullptr);
  HXC_ASSERT(port != 0);
  // On the first call the pointer is still null and the delete does nothing; a later call frees
  // the previous copy.
  delete[] const_cast<char*>(_filename);
  _filename = text_dup(filename);
  _port = port;
}

bool HTTPTransport::send_message(TZQMsgStruct* msg, http_protocol protocol, const char* part_url,
                                 const char* cluster_id, const char* address, bool verbose,
                                 HTTPFailureHook on_failure) {
  HXC_ASSERT(msg != nullptr);
  HXC_ASSERT(part_url != nullptr);
  HXC_ASSERT(protocol == PROTO_HTTP || protocol == PROTO_HTTPS);
  // The lookup is needed even when `address` is given, because the bind port and the expected UUID
  // come from the cluster.
  Cluster* cluster = Cluster::find(cluster_id);
  if (cluster == nullptr) return false;
  const char* target = address;
  if (target == nullptr) {
    NVList* addresses = cluster->get_cluster_addresses();
    // A cluster with two addresses fails the count test even when its virtual address is
    // available, and falls through to the last working address.
    if (cluster->is_cluster_vip_available() && addresses != nullptr && addresses->count() == 1) {
      target = cluster->get_first_ip();
      HXCLogDebug(kTag, "Sending to the virtual IP address %s of cluster %s", target, cluster_id);
    } else if (cluster->get_lastworking_ipaddr() != nullptr) {
      target = cluster->get_lastworking_ipaddr();
      HXCLogDebug(kTag, "Sending to the last working address %s of cluster %s", target,
                  cluster_id);
    }
  }
  if (target == nullptr) {
    // The brackets identify the unsent message by its length.
    HXCLogApp(SEV_ERR, kCategory, 32001,
              "Unable to send message [%d]. Cluster has no valid last working IP address or "
              "cluster Virtual IP address.\n",
              static_cast<int>(strlen(msg->getnwmessage())));
    return false;
  }
  char url[kUrlSize];
  hxcsnprintf(url, sizeof url, "%s://%s:%s/TZQ", protocol == PROTO_HTTPS ? "https" : "http",
              target, cluster->get_bind_port());
  return send_message(msg, url, HTTPClient::VERB_POST, verbose, cluster->get_uuid(),
                      std::move(on_failure));
}

bool HTTPTransport::send_message(TZQMsgStruct* msg, const char* url, HTTPClient::METHOD method,
                                 bool verbose, const char* cluster_uuid,
                                 HTTPFailureHook on_failure) {
  HTTPClientQxAT* client = new HTTPClientQxAT(url, &HostConfig::instance()->tzq_cred, cluster_uuid);
  client->set_log(verbose);
  // Only a POST reads `msg`; for another method it is not dereferenced.
  if (method == HTTPClient::VERB_POST) {
    HXCLogDebug(kTag, "Sending message to %s", url);
    client->set_post_data(msg->getnwmessage());
  }
  return HTTPClientQueue::instance()->add_httpc(client, 0, std::move(on_failure));
}

bool HTTPTransport::write_msg_to_file(TZQMsgStruct* msg) {
  // Without an earlier `init` there is no file name, and the call fails without logging.
  if (msg == nullptr || _filename == nullptr) return false;
  HXCHandle fd = HXC_NO_HANDLE;
  int err = 0;
  if (!HXCUtils::open_file(const_cast<char*>(_filename), &fd, &err)) return false;
  const char* text = msg->getnwmessage();
  size_t len = strlen(text);
  HXCIoCount written = 0;
  // A write that succeeds but stores fewer than `len` bytes counts as a failure too.
  bool ok = HXCWriteFile(fd, text, len, &written, nullptr, &err) == 1 &&
            written == static_cast<HXCIoCount>(len);
  if (!ok) {
    HXCLogApp(SEV_ERR, kCategory, 32000, "Cannot write to: %s errno: %d", _filename, err);
  }
  HXCCloseFile(fd);
  return ok;
}
