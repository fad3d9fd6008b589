// The daemon's log writer thread: producers append copies of their messages to one queue
// under a lock and signal a condition once per batch; the thread takes the whole queue at once
// and writes it, so that no producer waits for the disk and the lock is held only to append
// or to swap lists.
//
// Only one thread ever writes the logs: producers queue from a successful `start_logger`
// until the writer, after a stop, has found the queue empty at the end of a timed wait and
// closed it under the lock. A record that reaches `enq` after that (its producer looked
// before the close) is written on the producer's thread, after everything queued before it.
#include <atomic>
#include <ctime>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCThread.h"
#include "lib/primitives/DList.h"
#include "lib/primitives/FFDC.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgStruct.h"

DList* Log::_queuep = nullptr;
HXCLockStruct* Log::_q_lock = nullptr;
HXCCond* Log::_q_cond = nullptr;
HXCThreadId Log::_tid{};
HXCThreadAttr* Log::_thread_attrp = nullptr;
u8 Log::_sig = 0;
std::atomic<u8> Log::_mt{0};
std::atomic<u8> Log::_run_thread{1};
std::atomic<bool> Log::_accepting{false};

namespace {

// How long one wait of the writer lasts, and so how long it takes to notice a stop.
constexpr s32 kWaitMs = 1000;
// The writer yields the processor after every so many records of one batch.
constexpr u32 kYieldEvery = 1000;

HXCExitHook g_previous_exit_hook = nullptr;

// A process leaving through HXCExit writes what is queued first.
void stop_at_exit() {
  Log::stop_logger();
  if (g_previous_exit_hook != nullptr) g_previous_exit_hook();
}

// Writes one record as the writer thread does and frees it with everything it owns.
void write_record(vlog_msg_t* m) {
  if (m->logp != nullptr) {
    m->logp->write_log(m->timet, m->sev, m->whop, m->filep, m->line, m->flags, m->cat, m->id,
                       m->en_msgp, m->msg_structp);
    // Under LOGF_TAKE write_log has freed the record.
    if (!(m->flags & LOGF_TAKE)) delete m->msg_structp;
  } else {
    Log::write_admin(m->timet, m->sev, m->whop, m->filep, m->line, m->cat, m->id,
                     m->msg_structp);
    delete m->msg_structp;
  }
  delete[] m->en_msgp;
  delete m;
}

// Writes and frees every record of a taken list, then the list.
void write_batch(DList* batch) {
  u32 n = 0;
  while (DLink* link = batch->head()) {
    vlog_msg_t* m = static_cast<vlog_msg_t*>(link->object());
    delete link;  // unlinks itself
    write_record(m);
    if (++n % kYieldEvery == 0) HXCThreadYield();
  }
  delete batch;
}

// The queue's lock and condition, made on first use and kept for the process's life.
void make_sync(HXCLockStruct*& lockp, HXCCond*& condp) {
  if (lockp == nullptr) {
    lockp = new HXCLockStruct;
    HXCLockInit(lockp);
  }
  if (condp == nullptr) {
    condp = new HXCCond;
    HXCCondCvinit(condp);
  }
}

}  // namespace

int Log::writer_accepts() { return _accepting.load(std::memory_order_acquire) ? 1 : 0; }

void Log::enq(vlog_msg_t* record) {
  if (record == nullptr) return;
  bool queued = false;
  if (_q_lock != nullptr) {
    // The link is made before the lock is taken, so that the lock is held only to link it.
    DLink* link = new DLink(static_cast<void*>(record));
    HXCLockAcquire(_q_lock);
    if (_accepting.load(std::memory_order_relaxed) && _queuep != nullptr) {
      _queuep->append(link);
      link = nullptr;
      if (_sig == 0) {
        HXCCondCvsignal(_q_cond);
        _sig = 1;
      }
      queued = true;
    }
    HXCLockRelease(_q_lock);
    delete link;  // not queued
  }
  if (!queued) write_record(record);
}

DList* Log::deq(s32 mSec) {
  if (_q_lock == nullptr) return nullptr;
  HXCLockAcquire(_q_lock);
  if (mSec < 0) {
    while (_queuep == nullptr || _queuep->count() == 0) HXCCondCvwait(_q_cond, _q_lock, -1);
  } else if (_queuep == nullptr || _queuep->count() == 0) {
    HXCCondCvwait(_q_cond, _q_lock, mSec);
  }
  DList* taken = nullptr;
  if (_queuep != nullptr && _queuep->count() > 0) {
    taken = _queuep;
    _queuep = new DList;
    _sig = 0;
  }
  HXCLockRelease(_q_lock);
  return taken;
}

bool Log::close_queue() {
  HXCLockAcquire(_q_lock);
  const bool empty = _queuep == nullptr || _queuep->count() == 0;
  if (empty) _accepting.store(false, std::memory_order_release);
  HXCLockRelease(_q_lock);
  return empty;
}

void* logger_threadx_func(void*) {
  Log::register_for_ffdc(FFDC_ROLE_PEL, nullptr, nullptr, 0);
  for (;;) {
    bool drain = true;
    DList* batch = nullptr;
    for (;;) {
      // Stopped, and the last wait brought nothing: end unless something arrived since.
      if (Log::run_thread() == 0 && !drain && Log::close_queue()) {
        Log::unregister_for_ffdc();
        HXCThreadExit(nullptr);
      }
      batch = Log::deq(kWaitMs);
      if (batch != nullptr) break;
      drain = false;
    }
    write_batch(batch);
  }
}

int Log::start_logger() {
  // A second writer would share the queue and the logs with the first.
  if (_mt.load(std::memory_order_acquire) != 0) return 0;
  _mt.store(1, std::memory_order_release);
  make_sync(_q_lock, _q_cond);
  HXCLockAcquire(_q_lock);
  _queuep = new DList;
  _sig = 0;
  HXCLockRelease(_q_lock);
  if (_thread_attrp == nullptr) HXCThreadInit(&_thread_attrp);
  static const LogQueueHook hook{&writer_accepts, &enq};
  set_queue_hook(&hook);

  const int rc = HXCThreadCreate(_thread_attrp, &_tid, &logger_threadx_func, nullptr);
  if (rc != 0) {
    // Without a writer the producers keep writing on their own threads. The attribute block
    // stays for a later start.
    HXCLockAcquire(_q_lock);
    DList* q = _queuep;
    _queuep = nullptr;
    HXCLockRelease(_q_lock);
    delete q;
    _mt.store(0, std::memory_order_release);
    return rc;
  }
  static bool exit_hooked = false;
  if (!exit_hooked) {
    g_previous_exit_hook = HXCSetExitHook(&stop_at_exit);
    exit_hooked = true;
  }
  // After a stop the flag stays clear: the new thread finds nothing and ends, and producers
  // keep writing at once.
  if (_run_thread.load(std::memory_order_acquire) != 0) {
    HXCLockAcquire(_q_lock);
    _accepting.store(true, std::memory_order_release);
    HXCLockRelease(_q_lock);
  }
  return rc;
}

int Log::stop_logger() {
  if (_mt.load(std::memory_order_acquire) == 0) return 0;
  _run_thread.store(0, std::memory_order_release);
  const int rc = HXCThreadJoin(_tid, nullptr);
  if (rc != 0) return rc;
  // The writer closed the queue empty; whatever is left would have been written at once.
  HXCLockAcquire(_q_lock);
  DList* q = _queuep;
  _queuep = nullptr;
  _accepting.store(false, std::memory_order_release);
  HXCLockRelease(_q_lock);
  if (q != nullptr) write_batch(q);
  HXCThreadDeinit(&_thread_attrp);
  _mt.store(0, std::memory_order_release);
  return 0;
}
