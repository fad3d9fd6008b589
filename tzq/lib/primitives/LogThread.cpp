// The daemon's log writer thread: producers append copies of their messages to one queue
// under a lock and signal a condition only while the thread sleeps (at most once a sleep);
// the thread takes the whole queue at once and writes it, so that no producer waits for the
// disk and the lock is held only to append or to swap lists.
//
// Only one thread ever writes the logs: producers queue from a successful `start_logger`
// until the writer, after a stop, has found the queue empty at the end of a timed wait and
// closed it under the lock. A record that reaches `enq` after that (its producer looked
// before the close) is written on the producer's thread, after everything queued before it.
//
// A written batch is left for the producers to release: each `enq` takes a few written records
// off it under the lock it holds anyway and releases them on its own thread, whose allocator
// cache then gives the blocks of its next records, instead of the writer releasing every
// producer's blocks to the system allocator. A batch the producers have not taken when the
// writer has nothing to write (or when it stops) the writer releases itself.
//
// A producer keeps a few of the records it takes back, emptied, for its next lines (its
// spares), so that a queued line neither allocates nor frees its record, the record's
// chained buffer, its queue entry or its link while the writer keeps up. A spare is no
// record in flight: it holds no message, and a thread's spares are freed when the thread
// ends or the writer is stopped.

#include <atomic>
#include <ctime>
#include <mutex>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCThread.h"
#include "lib/primitives/DList.h"
#include "lib/primitives/FFDC.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgHeaders.h"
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
// Written records a producer releases per record it queues: more than one, so that the
// producers keep up with the writer.
constexpr int kReleasedPerEnq = 4;

// Written records waiting for a producer to release them; under the queue's lock.
DList* g_written = nullptr;
// Spare records a thread keeps: enough for the records one batch gives back to it, few
// enough that an idle thread holds little.
constexpr int kSparesPerThread = 32;
// Written records the producers may have waiting for them; the writer frees a batch that
// would make more.
constexpr s32 kWrittenMax = 1024;
// The writer hands written records to the producers after every so many.
constexpr s32 kHandBackEvery = 64;
// How often the writer slept, and how often it woke to records that had made no wake-up call.
std::atomic<u32> g_sleeps{0};
std::atomic<u32> g_unsignalled{0};

HXCExitHook g_previous_exit_hook = nullptr;

// A process leaving through HXCExit writes what is queued first.
void stop_at_exit() {
  Log::stop_logger();
  if (g_previous_exit_hook != nullptr) g_previous_exit_hook();
}

// Frees a record with everything it owns.
void release_record(vlog_msg_t* m) {
  delete m->msg_structp;
  delete[] m->en_msgp;
  delete m->linkp;
  delete m;
}

// Frees a chain of spares (linked through their links' `next`).
void free_spares(DLink* top) {
  while (top != nullptr) {
    DLink* next = top->next();
    top->set_next(nullptr);
    release_record(static_cast<vlog_msg_t*>(top->object()));  // the link with it
    top = next;
  }
}

// A thread's spare records, each an empty record whose `linkp` is its free link; chained
// through the links. Only the owner adds and takes spares, but a stop empties every thread's
// cache, hence the lock and the list of caches.
struct SpareCache {
  std::mutex lock;
  DLink* top = nullptr;
  std::atomic<int> count{0};
  bool listed = false;
  SpareCache* prev = nullptr;
  SpareCache* next = nullptr;
  ~SpareCache();
};

// The caches of threads that ever kept a spare; made once and kept, since threads may end
// while the process exits.
std::mutex& caches_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
SpareCache* g_caches = nullptr;

// Set once the thread's cache is gone (the thread is ending): a line it logs later takes and
// keeps no spare.
thread_local constinit bool t_spares_gone = false;

SpareCache::~SpareCache() {
  t_spares_gone = true;
  if (listed) {
    std::lock_guard<std::mutex> g(caches_lock());
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (g_caches == this) g_caches = next;
  }
  DLink* spares;
  {
    std::lock_guard<std::mutex> g(lock);
    spares = top;
    top = nullptr;
    count.store(0, std::memory_order_relaxed);
  }
  free_spares(spares);
}

thread_local SpareCache t_spares;

// mingw-w64 runs a thread's C++ thread_local destructors after the thread's emulated storage
// is gone, so a cache with a destructor would be used freed there: the Windows build keeps no
// spares, and every line there makes its record anew. Nothing touches `t_spares` then.
#ifdef _WIN32
constexpr bool kKeepsSpares = false;
#else
constexpr bool kKeepsSpares = true;
#endif

// How many more spares the calling thread keeps.
int spare_room() {
  if (!kKeepsSpares || t_spares_gone) return 0;
  return kSparesPerThread - t_spares.count.load(std::memory_order_relaxed);
}

// Keeps written records (taken off the written list, no longer linked, emptied by the writer)
// as the calling thread's spares while its cache has room; frees the others.
void keep_or_release(DLink* const* links, int n) {
  const int room = spare_room();
  DLink* kept = nullptr;
  DLink* kept_last = nullptr;
  int n_kept = 0;
  for (int i = 0; i < n; ++i) {
    DLink* link = links[i];
    vlog_msg_t* m = static_cast<vlog_msg_t*>(link->object());
    if (n_kept >= room || !m->reusable || m->msg_structp == nullptr) {
      release_record(m);
      delete link;
      continue;
    }
    m->linkp = link;  // emptied by the writer
    link->set_prev(nullptr);
    link->set_next(kept);
    if (kept == nullptr) kept_last = link;
    kept = link;
    ++n_kept;
  }
  if (kept == nullptr) return;
  SpareCache& c = t_spares;
  if (!c.listed) {
    std::lock_guard<std::mutex> g(caches_lock());
    c.next = g_caches;
    if (g_caches != nullptr) g_caches->prev = &c;
    g_caches = &c;
    c.listed = true;
  }
  std::lock_guard<std::mutex> g(c.lock);
  kept_last->set_next(c.top);
  c.top = kept;
  c.count.store(c.count.load(std::memory_order_relaxed) + n_kept, std::memory_order_relaxed);
}

// Frees every thread's spares.
void free_every_spare() {
  std::lock_guard<std::mutex> g(caches_lock());
  for (SpareCache* c = g_caches; c != nullptr; c = c->next) {
    DLink* spares;
    {
      std::lock_guard<std::mutex> own(c->lock);
      spares = c->top;
      c->top = nullptr;
      c->count.store(0, std::memory_order_relaxed);
    }
    free_spares(spares);
  }
}

// Writes one record as the writer thread does; the record stays the caller's.
void write_only(vlog_msg_t* m) {
  if (m->logp != nullptr) {
    m->logp->write_log(m->timet, m->sev, m->whop, m->filep, m->line, m->flags & ~LOGF_TAKE, m->cat,
                       m->id, m->en_msgp, m->msg_structp);
  } else {
    Log::write_admin(m->timet, m->sev, m->whop, m->filep, m->line, m->cat, m->id,
                     m->msg_structp);
  }
}

// Writes one record and frees it with everything it owns.
void write_record(vlog_msg_t* m) {
  write_only(m);
  release_record(m);
}

// Frees every record of a list of written records, then the list.
void release_batch(DList* batch) {
  while (DLink* link = batch->head()) {
    vlog_msg_t* m = static_cast<vlog_msg_t*>(link->object());
    delete link;  // unlinks itself
    release_record(m);
  }
  delete batch;
}

// Hands a written batch to the producers: as it is, or added to what they have not yet taken
// while that stays within kWrittenMax; beyond it the writer frees the batch itself. The lists
// are joined outside the lock (the smaller into the larger), so that the lock is held only to
// take and to put back: meanwhile the producers find no written records, and only the writer
// ever puts a list there.
void leave_written(HXCLockStruct* lock, DList* batch) {
  HXCLockAcquire(lock);
  DList* left = g_written;
  g_written = nullptr;
  HXCLockRelease(lock);
  if (left != nullptr && left->count() + batch->count() <= kWrittenMax) {
    DList* into = left->count() >= batch->count() ? left : batch;
    DList* from = into == left ? batch : left;
    while (DLink* link = from->head()) {
      link->unlink();
      link->set_prev(nullptr);
      link->set_next(nullptr);
      into->append(link);
    }
    delete from;
    batch = into;
  } else if (left != nullptr) {
    release_batch(batch);
    batch = left;
  }
  HXCLockAcquire(lock);
  g_written = batch;
  HXCLockRelease(lock);
}

// Written records the writer has not yet handed to the producers; the writer's own (and the
// stop's, once the writer has ended).
DList* g_done = nullptr;

// Hands the writer's written records to the producers.
void hand_back(HXCLockStruct* lock) {
  DList* done = g_done;
  g_done = nullptr;
  if (done == nullptr) return;
  if (done->count() == 0) {
    delete done;
    return;
  }
  leave_written(lock, done);
}

// Writes every record of a taken list, in order, and hands the written ones to the producers
// every kHandBackEvery records rather than at the batch's end, so that a producer logging while
// the writer works through a long batch (or pauses in it) finds emptied records to build its
// next lines in instead of making new ones. A short batch adds its records to the next one's
// (the writer hands them back before it sleeps): a writer that keeps up with its producers
// takes the lock once a batch, not three times. The emptied list is freed.
// A record its producer may build its next line in is emptied at once, while the writer has
// it at hand, rather than by the producer that takes it back.
void write_batch(HXCLockStruct* lock, DList* batch) {
  u32 n = 0;
  while (DLink* link = batch->head()) {
    vlog_msg_t* m = static_cast<vlog_msg_t*>(link->object());
    write_only(m);
    if (m->reusable && m->msg_structp != nullptr) {
      m->msg_structp->reset();
      initializeHeader(0, m->msg_structp->gethdr());
      delete[] m->en_msgp;
      m->en_msgp = nullptr;
    }
    link->unlink();
    link->set_prev(nullptr);
    link->set_next(nullptr);
    if (g_done == nullptr) g_done = new DList;
    g_done->append(link);
    if (g_done->count() >= kHandBackEvery) hand_back(lock);
    if (++n % kYieldEvery == 0) HXCThreadYield();
  }
  delete batch;
}

// Takes what the producers left of the written records (under no lock), for the caller to free.
DList* take_written(HXCLockStruct* lock) {
  HXCLockAcquire(lock);
  DList* left = g_written;
  g_written = nullptr;
  HXCLockRelease(lock);
  return left;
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

vlog_msg_t* Log::take_spare() {
  if (!kKeepsSpares || t_spares_gone) return nullptr;
  SpareCache& c = t_spares;
  if (c.count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> g(c.lock);
  DLink* top = c.top;
  if (top == nullptr) return nullptr;
  c.top = top->next();
  top->set_next(nullptr);
  c.count.store(c.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return static_cast<vlog_msg_t*>(top->object());
}

void Log::free_record(vlog_msg_t* record) { release_record(record); }

void Log::writer_sleeps(u32* sleeps, u32* unsignalled) {
  *sleeps = g_sleeps.load(std::memory_order_relaxed);
  *unsignalled = g_unsignalled.load(std::memory_order_relaxed);
}

void Log::enq(vlog_msg_t* record) {
  if (record == nullptr) return;
  bool queued = false;
  if (_q_lock != nullptr) {
    // The link is made before the lock is taken, so that the lock is held only to link it.
    DLink* link = record->linkp != nullptr ? record->linkp : new DLink(static_cast<void*>(record));
    record->linkp = nullptr;
    DLink* written[kReleasedPerEnq];
    int n_written = 0;
    // Only as many as the thread keeps: the others stay for other producers, or for the
    // writer to free.
    const int want = spare_room() < kReleasedPerEnq ? spare_room() : kReleasedPerEnq;
    DList* emptied = nullptr;
    HXCLockAcquire(_q_lock);
    if (g_written != nullptr) {
      while (n_written < want && g_written->head() != nullptr) {
        DLink* done = g_written->head();
        done->unlink();
        written[n_written++] = done;
      }
      if (g_written->head() == nullptr) {
        emptied = g_written;
        g_written = nullptr;
      }
    }
    bool wake = false;
    if (_accepting.load(std::memory_order_relaxed) && _queuep != nullptr) {
      _queuep->append(link);
      link = nullptr;
      // `_sig` is 0 only while the writer sleeps: it clears it under this lock once it has
      // found the queue empty, in the same hold that enters the wait, and sets it again when
      // it wakes. A writer that is awake, or about to look, takes this record without a call.
      if (_sig == 0) {
        wake = true;
        _sig = 1;
      }
      queued = true;
    }
    HXCLockRelease(_q_lock);
    // Signalled once the lock is free, so that the writer it wakes does not wait for it at
    // once. The writer was already waiting when this producer read `_sig` under the lock, and
    // the condition lives as long as the process: the signal is never lost.
    if (wake) HXCCondCvsignal(_q_cond);
    delete link;  // not queued
    delete emptied;
    keep_or_release(written, n_written);
  }
  if (!queued) write_record(record);
}

DList* Log::deq(s32 mSec) {
  if (_q_lock == nullptr) return nullptr;
  if (mSec < 0) hand_back(_q_lock);
  HXCLockAcquire(_q_lock);
  if (mSec < 0) {
    if ((_queuep == nullptr || _queuep->count() == 0) && g_written != nullptr) {
      DList* left = g_written;  // not held through a wait without end
      g_written = nullptr;
      HXCLockRelease(_q_lock);
      release_batch(left);
      HXCLockAcquire(_q_lock);
    }
    while (_queuep == nullptr || _queuep->count() == 0) {
      _sig = 0;
      HXCCondCvwait(_q_cond, _q_lock, -1);
      _sig = 1;
    }
  } else if (mSec > 0 && (_queuep == nullptr || _queuep->count() == 0)) {
    // A wait of 0 only looks, and leaves `_sig` to the writer. What the writer has written
    // goes to the producers before a wait that may end with freeing it.
    if (g_done != nullptr) {
      HXCLockRelease(_q_lock);
      hand_back(_q_lock);
      HXCLockAcquire(_q_lock);
    }
    if (_queuep == nullptr || _queuep->count() == 0) {
      _sig = 0;  // from here to the wake-up a producer signals
      const bool timed_out = HXCCondCvwait(_q_cond, _q_lock, mSec) != 0;
      g_sleeps.fetch_add(1, std::memory_order_relaxed);
      // A record queued while the writer slept found `_sig` 0, set it and signalled: a record
      // here with `_sig` still 0, or found only by the time-out, came without a wake-up.
      if ((_sig == 0 || timed_out) && _queuep != nullptr && _queuep->count() > 0)
        g_unsignalled.fetch_add(1, std::memory_order_relaxed);
      _sig = 1;
    }
  }
  DList* taken = nullptr;
  DList* left = nullptr;
  if (_queuep != nullptr && _queuep->count() > 0) {
    taken = _queuep;
    _queuep = new DList;
  } else {
    // A whole wait without a record: the producers are quiet and will not take these.
    left = g_written;
    g_written = nullptr;
  }
  HXCLockRelease(_q_lock);
  if (left != nullptr) release_batch(left);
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
        hand_back(Log::_q_lock);
        if (DList* left = take_written(Log::_q_lock)) release_batch(left);
        Log::unregister_for_ffdc();
        HXCThreadExit(nullptr);
      }
      batch = Log::deq(kWaitMs);
      if (batch != nullptr) break;
      drain = false;
    }
    write_batch(Log::_q_lock, batch);
  }
}

int Log::start_logger() {
  // A second writer would share the queue and the logs with the first.
  if (_mt.load(std::memory_order_acquire) != 0) return 0;
  _mt.store(1, std::memory_order_release);
  make_sync(_q_lock, _q_cond);
  HXCLockAcquire(_q_lock);
  _queuep = new DList;
  _sig = 1;  // the new writer looks at the queue before it first sleeps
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
  if (q != nullptr) write_batch(_q_lock, q);
  hand_back(_q_lock);
  if (DList* left = take_written(_q_lock)) release_batch(left);
  free_every_spare();
  HXCThreadDeinit(&_thread_attrp);
  _mt.store(0, std::memory_order_release);
  return 0;
}
