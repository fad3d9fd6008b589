// The peer transport: which address it picks, what it logs, and a peer exchange through the
// queue against a daemon that presents another cluster's credential. Each case runs in a
// child with a network of its own, so that port 2410 is free for the test.
#include "lib/httpc/HTTPTransport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/httpc/HTTPClientQueue.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using namespace ehttpd_test;
using cmd_testing::in_own_network;

HTTPClientQueue* queue() { return HTTPClientQueue::instance(); }

// Cluster UUIDs of the address cases.
const char* const kVip1 = "0000a001-0000-4000-8000-000000000001";
// Registered with two addresses, so `send_message` cannot take its single-address branch and must
// use the last working one.
const char* const kVip2 = "0000a002-0000-4000-8000-000000000002";
// Registered with two addresses and no last working one, which leaves `send_message` without a
// target.
const char* const kNoVip = "0000a003-0000-4000-8000-000000000003";

// Registers a cluster as a snapshot record would.
Cluster* cluster(const char* uuid, std::initializer_list<const char*> addresses,
                 const char* last_working) {
  NVList record;
  record.append("ClusterUUID", text_dup(uuid), 0);
  record.append("Name", text_dup(uuid), 0);
  VList* list = new VList();
  for (const char* a : addresses) list->append(text_dup(a), 0);
  record.append("ClusterAddresses", list, 0);
  Cluster* c = Cluster::create_from_json_data(&record, nullptr);
  if (c == nullptr) return nullptr;
  // The last working address is not part of the record and is set afterwards; null stands for a
  // cluster that has none.
  c->set_lastworking_ipaddr(last_working);
  return c;
}

// The host the last queued client was made for.
std::string last_host() {
  // Looks at the tail of the queue, so it must be called after a send and before `drain` empties
  // the queue. An empty queue gives "(none)", which fails the comparison instead of following a
  // null pointer.
  VElem* v = queue()->get_queue()->tail();
  if (v == nullptr) return "(none)";
  auto* e = static_cast<HTTPClientQueueEntry*>(v->getptr());
  return std::string(e->hc->get_addr()) + ":" + std::to_string(e->hc->get_port());
}

// Runs the queue the way a daemon loop would: prepare the poll set, wait, then do the I/O. Both
// limits keep a stuck client from hanging the test: 100 rounds of at most 1000 ms each. Reaching
// the limit is not reported, so callers check the queue count themselves.
void drain() {
  for (int i = 0; i < 100 && queue()->get_queue()->count() > 0; ++i) {
    queue()->setup_for_poll();
    poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), 1000);
    queue()->do_io();
  }
}

TEST(HTTPTransport, PicksTheAddressOfTheCluster) {
  ASSERT_TRUE(profiles().made);
  TempDir home;
  int status = in_own_network([&] {
    // All of this must precede the first send: the client takes the host's credential, `drain`
    // polls the shared poll set, and `send_message` looks up the registered clusters.
    CHECK_OR(2, host_credential(profiles(), home));
    create_poll_set();
    Cluster::init();
    CHECK_OR(1, cluster(kVip1, {"127.0.0.1"}, "127.0.0.2") != nullptr &&
                    cluster(kVip2, {"127.0.0.3", "127.0.0.4"}, "127.0.0.5") != nullptr &&
                    cluster(kNoVip, {"127.0.0.6", "127.0.0.7"}, nullptr) != nullptr);
    // This text is 26 characters long, the number expected in brackets in the 32001 message below.
    TZQMsgStruct msg(text_dup("{\"OperationType\": \"-ping\"}"), false);
    CapturingLogSink sink;
    const char* part = "/agent/cgi-bin/tzqpost.pl";
    CHECK_OR(3, !HTTPTransport::send_message(&msg, PROTO_HTTPS, part, "unknown", nullptr, true));
    // The lookup fails before a client is made, so the queue must still be empty.
    CHECK_OR(4, sink.take().empty() && queue()->get_queue()->count() == 0);
    CHECK_OR(5, HTTPTransport::send_message(&msg, PROTO_HTTPS, part, kVip1, nullptr, true));
    CHECK_OR(6, last_host() == "127.0.0.1:2410");
    CHECK_OR(7, HTTPTransport::send_message(&msg, PROTO_HTTPS, part, kVip2, nullptr, true));
    CHECK_OR(8, last_host() == "127.0.0.5:2410");
    // The explicit address wins although this cluster has a usable single address; the port still
    // comes from the cluster.
    CHECK_OR(9, HTTPTransport::send_message(&msg, PROTO_HTTPS, part, kVip1, "127.0.0.9", true));
    CHECK_OR(10, last_host() == "127.0.0.9:2410");
    CHECK_OR(11, !HTTPTransport::send_message(&msg, PROTO_HTTPS, part, kNoVip, nullptr, true));
    auto unsent = sink.app(32001);
    CHECK_OR(12, unsent.size() == 1 && unsent[0].text.find("[26]") != std::string::npos);
    // Nothing listens: each send was still queued, each refusal is logged and ends its client.
    drain();
    // Three refusals match the three queued sends of checks 5, 7 and 9; the two sends that
    // returned false never reached the queue.
    CHECK_OR(13, queue()->get_queue()->count() == 0 && sink.app(32220).size() == 3);
    // `sink.app` leaves the entries in place, so a logged refusal here would raise the count to 4.
    CHECK_OR(14, HTTPTransport::send_message(&msg, PROTO_HTTPS, part, kVip1, nullptr, false));
    drain();
    CHECK_OR(15, sink.app(32220).size() == 3);  // not verbose: not logged
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

// Both clusters are registered at the same address, where one daemon listens. Only the UUID that
// `send_message` passes to the client differs, so the different outcomes come from the identity
// check and not from the connection.
TEST(HTTPTransport, APeerOfAnotherClusterIsRefused) {
  ASSERT_TRUE(profiles().made);
  TempDir home;
  int status = in_own_network([&] {
    ServerChild server;
    // Must equal the clusters' bind port, which `send_message` puts into the URL.
    server.tls = 2410;
    TempDir server_home;
    CHECK_OR(2, server.start(profiles(), server_home));
    CHECK_OR(3, host_credential(profiles(), home));
    create_poll_set();
    Cluster::init();
    cluster(kClusterUuid, {"127.0.0.1"}, nullptr);
    cluster("11111111-2222-3333-4444-555555555555", {"127.0.0.1"}, nullptr);
    TZQMsgStruct msg(text_dup("{}"), false);
    CapturingLogSink sink;
    // The send itself succeeds, because it only queues the client; the mismatch shows up later,
    // while `drain` runs the exchange.
    CHECK_OR(4, HTTPTransport::send_message(&msg, PROTO_HTTPS, "/x",
                                            "11111111-2222-3333-4444-555555555555", nullptr,
                                            true));
    drain();
    CHECK_OR(5, queue()->get_queue()->count() == 0 && sink.app(32224).size() == 1);
    // The cluster the daemon belongs to is served.
    CHECK_OR(6, HTTPTransport::send_message(&msg, PROTO_HTTPS, "/x", kClusterUuid, nullptr,
                                            true));
    // Fetched straight after the send, while the new entry is the only one in the queue.
    auto* e = static_cast<HTTPClientQueueEntry*>(queue()->get_queue()->tail()->getptr());
    e->ref = 1;  // kept, so that its end can be looked at
    // `drain` would not do here: it waits for an empty queue, but the held entry stays in it. The
    // loop watches the client's state instead, with the same limits.
    for (int i = 0; i < 100 && e->hc->get_state() != HTTPClient::DONE; ++i) {
      queue()->setup_for_poll();
      poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), 1000);
      queue()->do_io();
    }
    // The count is still the 1 left by the first send, so this exchange added no identity error.
    CHECK_OR(7, e->hc->get_state() == HTTPClient::DONE && sink.app(32224).size() == 1);
    // The entry was held by its `ref`, so it has to be taken out by hand.
    queue()->del_httpc(e->hc, 0);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

// Runs in a child because `init` changes static members that would otherwise carry over into other
// tests.
TEST(HTTPTransport, WritesTheMessageToItsFile) {
  TempDir dir;
  int status = run_in_child([&] {
    std::string path = dir / "send_file";
    HTTPTransport::init(path.c_str(), 5634);
    TZQMsgStruct msg(text_dup("{\"a\": 1}"), false);
    CHECK_OR(2, HTTPTransport::write_msg_to_file(&msg));
    CHECK_OR(3, read_text(path) == "{\"a\": 1}");
    struct stat st;
    // The mask drops the file type bits of `st_mode` and leaves the permissions.
    CHECK_OR(4, stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
    // A second `init` replaces the file name. The directories in this path do not exist, so the
    // write fails at opening the file.
    HTTPTransport::init((dir / "missing/dir/file").c_str(), 5634);
    CHECK_OR(5, !HTTPTransport::write_msg_to_file(&msg));
    // The division is by whole hundreds: 299 / 100 is 2 and passes, 300 / 100 is 3 and does not.
    CHECK_OR(6, HTTPTransport::get_status(299) && !HTTPTransport::get_status(300));
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

}  // namespace
