// The road of every request from the bytes on a "/TZQ" connection to its answer: the handler
// that gathers each body and later writes its answer, the intake step of the main loop that
// cuts the operation out of the body, the rules on who may send what, the dispatch by object
// type, and the queue of peer operations performed on the next loop turn.
//
// A command-line operation ("CLIOperation" set) is performed at once and its result is the
// answer. A peer operation is acknowledged at once by its handler (`is_cli_op` false), queued,
// and performed on the next turn (`is_cli_op` true).
//
// Everything runs on the main loop's thread (the handler inside the server's poll); the lists
// are touched by that thread only and nothing is locked.
#pragma once

#include <stddef.h>

#include "lib/platform/HXCTypes.h"

struct shttpd_arg;
class DList;
class TZQOperation;

namespace tzqd {

// A received request waiting for its answer. `in_json_str` is the connection buffer's body.
struct JSON_EXT {
  char* remote_user = nullptr;    // owned copy of REMOTE_USER
  char* remote_ipaddr = nullptr;  // owned copy of REMOTE_ADDR
  char* in_json_str = nullptr;    // borrowed: the body
  char* out_json_str = nullptr;   // owned (new[]); null until answered
  int ret_code = 0;               // 0: the status line goes before the answer
  bool unbuilt = false;           // the answer is the error record of one that could not be built
};

// One connection that is sending its body or waiting for its answer to be written.
struct ConnBuffer {
  void* conn = nullptr;  // the server's connection, the key
  char* buff = nullptr;  // `cap` bytes, zero-terminated; owned
  size_t cap = 0;        // grows with what arrives, up to the declared length + 1
  size_t size = 0;       // the declared length
  size_t ptr = 0;        // body bytes received, later answer bytes written
  JSON_EXT* j = nullptr;  // owned, once the body is complete
};

// Bodies longer than this are refused (413) before anything is buffered. A peer's snapshot
// grows with the model: the limit is that of the answers about a model (64 MiB), and the
// buffer grows with the bytes that arrive rather than with the length a sender declares.
constexpr size_t kMaxBody = 64u << 20;

// The handler of "/TZQ".
void process_tzq(shttpd_arg* arg);
// Frees the buffer with its body and record (unlinked from the received list).
void clean_connbuffer_fully(ConnBuffer* cb);
// The intake step of a loop turn: every received request without an answer gets one.
void answer_requests();
// The request text of a body: from its first "{" to its last "}" when both are there in
// that order, else the whole body; a new[] text.
char* cut_request(const char* body);
// Parses, checks the sender and dispatches; a new[] answer or null.
char* process_message_internal(const char* text, const char* cluster_id, const char* address);
// Performs and frees every queued peer operation, in order.
void process_message_queue();
// The number of queued operations (for the loop's bookkeeping and tests).
size_t queued_operations();
// Frees what is queued and every connection buffer (shut-down).
void release_intake();

// A handler of one object type: the acknowledgement (`is_cli_op` false) or the result.
using ObjectHandler = char* (*)(TZQOperation* op, bool is_cli_op);
// The handler of the object type, or null when the type is not in the dispatch table.
ObjectHandler find_handler(const char* object_type);

}  // namespace tzqd
