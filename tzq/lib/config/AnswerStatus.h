// Whether the answer a handler just gave is one it could not build: the handler answers with
// an error record and marks it here, and the daemon's intake sends that answer with a failure
// status (500) in place of 200, so that a failure never reads as a success on the wire.
//
// One mark per thread: handlers and intake run on the daemon's loop thread.
#pragma once

namespace answer_status {

inline thread_local bool unbuilt = false;

// The answer being made could not be built (it passed its builder's ceiling).
inline void mark_unbuilt() { unbuilt = true; }
// Whether it was marked since the last call; clears the mark.
inline bool take_unbuilt() {
  const bool was = unbuilt;
  unbuilt = false;
  return was;
}

}  // namespace answer_status
