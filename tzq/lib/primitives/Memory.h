// The typed allocator behind every allocation of the business-services side.
//
// One process-wide instance, `tzq_mem`, is usable from the first allocation of the process
// (it needs no dynamic initialisation). Every block carries the guard words "BOK" before and
// "EOKEOKE" after its payload; release checks both and stops the process on a damaged or
// already released block. Per-type counters and high-water marks feed `dist` and `print`.
// `get` and `release` are thread-safe; the counters are updated atomically.
#pragma once

#include <cstddef>
#include <new>

#include "lib/platform/HXCTypes.h"

class NVList;

#define MEMORY_MAX_TYPES 67

// Allocation type numbers, in the order of `Mem_names`.
enum MemType : s32 {
  MEM_ARC = 0, MEM_BUSINESS_OBJECT, MEM_CELEM, MEM_CLIST, MEM_CLUSTER, MEM_DEPENDENCY,
  MEM_DLIST, MEM_DLINK, MEM_EXPR, MEM_FFDC, MEM_HASH, MEM_INTHASH, MEM_IPM_COMM_HANDLER,
  MEM_IPM_COMM_SERVER, MEM_IPM_COMM_THREAD, MEM_IPM_FDSET, MEM_IPMHANDLE, MEM_IPMSERVER,
  MEM_LDF_READER, MEM_LDF_WRITER, MEM_LOG, MEM_MISC, MEM_MSGELEM, MEM_MSGELEMLIST,
  MEM_MSGSTRUCT, MEM_NET_CTRL_MSG, MEM_NET_QUEUE_MSG, MEM_NET_TRAFFIC_MSG, MEM_NODE,
  MEM_NVELEM, MEM_NVLIST, MEM_PLAT_COL, MEM_PLAT_COL_ENTRY, MEM_REGDB, MEM_REGREF, MEM_SELEM,
  MEM_SERVICE_GROUP, MEM_SLIST, MEM_SUBTASK, MEM_SWITCHOUT, MEM_TAB, MEM_TASK, MEM_TOKEN,
  MEM_PELOBSERVER, MEM_VALUEELEM, MEM_VALUEARRAY, MEM_VATTR_DESC_T, MEM_VATTR_ELEM,
  MEM_VATTR_ITER, MEM_VATTR_LIST, MEM_VATTR_TABLE, MEM_VATTR_VALIDATE, MEM_VATTR_VALUE,
  MEM_VATTR_VALUE_SCOPED_T, MEM_VATTR_VALUE_T, MEM_TZQMSGSTRUCT, MEM_TZQOPERATION,
  MEM_HXCVARIABLE, MEM_HXCVARIABLEFACTORY, MEM_HXCVARTOKENIZE, MEM_HXCVARSTRTOKENIZE,
  MEM_VELEM, MEM_VIEW, MEM_TESSARINE, MEM_VIRTUAL_MACHINE, MEM_VLIST, MEM_VTYPE
};

extern const char* const Mem_names[MEMORY_MAX_TYPES];

// Fill bytes of fresh and released payloads while `mem_clobber` is on (always, in practice).
extern s8 mem_clobber;

class Memory {
 public:
  typedef void (*block_func)(s32);

  constexpr Memory() = default;

  // A payload of `size` bytes under `type`. `align` is 0, 4 or 8 (any other value stops the
  // process, as do a bad type and exhausted memory). Payloads are 16-byte aligned.
  void* get(size_t align, size_t size, s32 type);
  // Checks the guards and frees a block from `get`; null does nothing but count for the hook.
  void release(void* p, s32 type);

  // A new report list owned by the caller (totals, then one entry per type in use, or all).
  NVList* dist(s8 show_all);
  // The same figures as text on standard output.
  void print();

  // Installs the hook called with HXC_BLOCK_TIME once the calls exceed HXC_BLOCK_THRESHOLD.
  static void block(block_func f);

  s32 total_bytes() const;
  s32 total_bytes_high() const;
  s32 overage() const;
  s32 overage_high() const;
  s32 count(s32 type) const;       // live blocks of a type
  s32 type_bytes(s32 type) const;  // live payload bytes of a type
  static s32 blocks();             // hook calls so far
};

extern Memory tzq_mem;

NVList* Mem_dist(s8 show_all);

// Declares a class's allocation operators under one allocation type.
#define TZQ_MEM_OPERATORS(type)                                                     \
  static void* operator new(size_t sz) { return tzq_mem.get(0, sz, (type)); }     \
  static void* operator new[](size_t sz) { return tzq_mem.get(0, sz, (type)); }   \
  static void operator delete(void* p) { tzq_mem.release(p, (type)); }            \
  static void operator delete[](void* p) { tzq_mem.release(p, (type)); }
