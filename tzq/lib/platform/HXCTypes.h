// Fixed-width integer names used throughout the business-services side.
#pragma once

#include <cstdint>

typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
typedef uint64_t u64;

// What the platform layer hands out for an open file, pipe end or process: a descriptor on
// Unix, an object handle on Windows (error out-parameters then hold the last-error code).
// HXC_NO_HANDLE is what a failed open gives.
#ifdef _WIN32
typedef void* HXCHandle;
inline const HXCHandle HXC_NO_HANDLE = reinterpret_cast<HXCHandle>(static_cast<intptr_t>(-1));
#else
typedef int HXCHandle;
constexpr HXCHandle HXC_NO_HANDLE = -1;
#endif
