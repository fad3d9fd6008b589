#include "lib/httpc/HTTPClientQueue.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/ehttpd/pollset.h"
#include "lib/httpc/HTTPClient.h"
#include "lib/primitives/VList.h"

HTTPClientQueue HTTPClientQueue::hcq_instance;

namespace {

bool active(const HTTPClient* hc) {
  HTTPClient::ST st = hc->get_state();
  return st != HTTPClient::INIT && st != HTTPClient::DONE && st != HTTPClient::FAILED;
}

bool ended(const HTTPClient* hc) {
  return hc->get_state() == HTTPClient::DONE || hc->get_state() == HTTPClient::FAILED;
}

HTTPClientQueueEntry* entry_of(VElem* v) { return static_cast<HTTPClientQueueEntry*>(v->getptr()); }

// Why an ended exchange did not deliver its request, or "" when it did: a failed one by the
// client's own reason, a whole answer by its status when that is an error.
std::string failure_of(HTTPClient* hc) {
  if (hc->get_state() == HTTPClient::FAILED) {
    if (!hc->failure().empty()) return hc->failure();
    return std::string("The request to ") + hc->get_addr() + " could not be sent";
  }
  const int status = hc->get_response_status();
  if (status >= 100 && status < 300) return std::string();
  if (status == 0) return std::string("The daemon on ") + hc->get_addr() + " gave no answer with a status";
  return std::string("The daemon on ") + hc->get_addr() + " answered with status " + std::to_string(status);
}

}  // namespace

// The list is made on first use, so that the instance needs nothing at static start-up, and
// is left at exit with the clients still queued, neither closed nor deleted.
HTTPClientQueue::HTTPClientQueue() : m_q(nullptr) {}

HTTPClientQueue::~HTTPClientQueue() {}

VList* HTTPClientQueue::queue() {
  if (m_q == nullptr) m_q = new VList();
  return m_q;
}

void HTTPClientQueue::release(HTTPClientQueueEntry* entry) {
  if (entry->poll_index >= 0) put_poll_index(entry->poll_index);
  delete entry->hc;
  delete entry;
}

bool HTTPClientQueue::add_httpc(HTTPClient* client, int ref, HTTPFailureHook on_failure) {
  HTTPClientQueueEntry* entry = new HTTPClientQueueEntry{
      ref, client, -1, HTTPClient::clock() + HTTPClient::kDeadlineSeconds, std::move(on_failure)};
  client->do_connect();
  queue()->append(static_cast<void*>(entry), 1);
  return true;
}

void HTTPClientQueue::setup_for_poll() {
  for (VElem* v = queue()->head(); v != nullptr; v = v->next()) {
    HTTPClientQueueEntry* e = entry_of(v);
    if (!active(e->hc)) continue;
    if (e->poll_index < 0) {
      e->poll_index = get_poll_index(e->hc->get_fd());
      if (e->poll_index < 0) continue;  // the set is full: asked again next turn
    }
    poll_reset(e->poll_index);
    if (e->hc->write_needed()) {
      poll_rw(e->poll_index);
    } else {
      poll_r(e->poll_index);
    }
  }
}

void HTTPClientQueue::do_io() {
  time_t now = HTTPClient::clock();
  // The hooks run once the list is walked: what they send joins the queue for the next turn.
  std::vector<std::pair<HTTPFailureHook, std::string>> failed;
  for (VElem* v = queue()->head(); v != nullptr; v = v->next()) {
    HTTPClientQueueEntry* e = entry_of(v);
    if (!active(e->hc)) continue;
    if (e->poll_index >= 0) {
      if (sock_ready_r(e->poll_index)) e->hc->do_read();
      if (sock_ready_w(e->poll_index)) e->hc->do_write();
    }
    if (active(e->hc) && now >= e->deadline) {
      e->hc->give_up();
      if (e->on_failure) {
        failed.emplace_back(std::move(e->on_failure), std::string("No answer from ") + e->hc->get_addr() +
                                                          " within " +
                                                          std::to_string(HTTPClient::kDeadlineSeconds) + " seconds");
        e->on_failure = nullptr;
      }
    }
  }
  VElem* v = queue()->head();
  while (v != nullptr) {
    VElem* next = v->next();
    HTTPClientQueueEntry* e = entry_of(v);
    if (ended(e->hc) && e->on_failure) {
      std::string why = failure_of(e->hc);
      if (!why.empty()) failed.emplace_back(std::move(e->on_failure), std::move(why));
      e->on_failure = nullptr;
    }
    if (ended(e->hc) && e->ref == 0) {
      release(e);
      delete v;
    } else if (ended(e->hc) && e->poll_index >= 0) {
      // A kept entry no longer polls: its slot may serve others.
      put_poll_index(e->poll_index);
      e->poll_index = -1;
    }
    v = next;
  }
  for (auto& [hook, why] : failed) hook(why.c_str());
}

bool HTTPClientQueue::del_httpc(HTTPClient* client, int) {
  for (VElem* v = queue()->head(); v != nullptr; v = v->next()) {
    HTTPClientQueueEntry* e = entry_of(v);
    if (e->hc != client) continue;
    release(e);
    delete v;
    break;
  }
  return true;
}
