// The queue of asynchronous HTTP clients that the daemon's loop drives around the embedded
// server's poll: `setup_for_poll` gives each active client a slot of the shared poll set and
// sets what it waits for, the server's single poll covers them, `do_io` runs the ready
// clients' read and write steps and removes the clients that have ended.
//
// The queue owns its clients from `add_httpc` on. A queued client that has not ended by the
// exchange deadline (HTTPClient::kDeadlineSeconds after it was queued) is given up, which
// frees its socket and slot. An entry may carry a failure hook: when its exchange fails (no
// connection, a TLS failure, no whole answer, the deadline) or the peer answers with an error
// status, the hook is called once with the reason, after the turn's clients were driven.
// One instance; used only on the daemon's loop thread, unlocked.
#pragma once

#include <ctime>
#include <functional>

class HTTPClient;
class VList;

// The reason a queued exchange failed, for its sender.
using HTTPFailureHook = std::function<void(const char* why)>;

struct HTTPClientQueueEntry {
  int ref;         // 0: deleted with its client once the exchange has ended
  HTTPClient* hc;  // owned
  int poll_index;  // slot in the shared poll set, -1 while it has none
  time_t deadline;
  HTTPFailureHook on_failure;  // empty: nobody asked
};

class HTTPClientQueue {
 public:
  static HTTPClientQueue* instance() { return &hcq_instance; }

  // Runs the client's first connect step and appends it; always true.
  bool add_httpc(HTTPClient* client, int ref, HTTPFailureHook on_failure = {});
  // Before the server's poll.
  void setup_for_poll();
  // After the server's poll.
  void do_io();
  // Removes the first entry holding `client`: its slot goes back to the poll set, the client
  // and the entry are deleted. Always true.
  bool del_httpc(HTTPClient* client, int unused);

  // Entries in queue order (for the loop's own checks and for tests).
  VList* get_queue() { return queue(); }

 private:
  HTTPClientQueue();
  ~HTTPClientQueue();
  HTTPClientQueue(const HTTPClientQueue&) = delete;
  HTTPClientQueue& operator=(const HTTPClientQueue&) = delete;

  static void release(HTTPClientQueueEntry* entry);
  VList* queue();

  VList* m_q;
  static HTTPClientQueue hcq_instance;
};
