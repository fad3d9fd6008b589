// The layout of a binary log ("ldf") file, shared by its writer (LdfWriter.h) and its reader
// (LdfReader.h): the 117-byte file header, the 23-byte head of each record, the result codes
// of both, and the one encoder and decoder of the header through the shared big-endian codec.
//
// File: header at offset 0, then records back to back up to the header's `offset_end`; every
// integer is big-endian. A record is its head followed by `data_size` bytes of text: fields
// each ended by one byte 0xFF (source file, function, arguments), then a zero byte.
// Everything here is plain data and free functions without state: thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "lib/platform/HXCTypes.h"

constexpr size_t LDF_HEADER_SIZE = 117;
constexpr size_t LDF_MSG_HEADER_SIZE = 23;
// The longest record text, its terminating zero included.
constexpr size_t LDF_MAX_TEXT = 4096;
constexpr u32 LDF_SIGNATURE = 22900;  // 0x00005974
constexpr u32 LDF_VER_MAJOR = 3;
constexpr u32 LDF_VER_MINOR = 0;
constexpr u8 LDF_MSG_VERSION = 1;
constexpr unsigned char LDF_FIELD_END = 0xFF;
constexpr size_t LDF_SYSTEM_SIZE = 33;  // 32 characters and a zero
constexpr u32 LDF_NO_SEQUENCE = 0xFFFFFFFFu;

// Platform ids of the header.
enum ldf_platform_t : u32 {
  LDF_PLATFORM_UNKNOWN = 0,
  LDF_PLATFORM_WINNT = 1,
  LDF_PLATFORM_W2K = 2,
  LDF_PLATFORM_WINDOWS = 3,
  LDF_PLATFORM_SOLARIS = 4,
  LDF_PLATFORM_HP = 5,
  LDF_PLATFORM_LINUX = 6,
  LDF_PLATFORM_AIX = 7
};

// The id this build writes.
#if defined(_WIN32)
constexpr u32 LDF_THIS_PLATFORM = LDF_PLATFORM_WINDOWS;
#elif defined(__sun)
constexpr u32 LDF_THIS_PLATFORM = LDF_PLATFORM_SOLARIS;
#elif defined(__linux__)
constexpr u32 LDF_THIS_PLATFORM = LDF_PLATFORM_LINUX;
#else
constexpr u32 LDF_THIS_PLATFORM = LDF_PLATFORM_UNKNOWN;
#endif

// Results of the writer's and the reader's calls.
enum LdfResult : s32 {
  LDF_OK = 0,
  LDF_EXISTS = 1,    // the name is registered already
  LDF_NONAME = 2,
  LDF_NODIR = 5,     // the TZQ_LDF directory does not exist
  LDF_EFILE = 7,     // a directory or file cannot be used, a damaged file, a failed read or write
  LDF_ENOMEM = 8,
  LDF_NOINIT = 9,    // the registry was not created
  LDF_EVERSION = 10, // a header or record of another version
  LDF_END = 12       // no further record
};

// The file header in memory: the same fields in the same order as on disk.
struct ldf_header_t {
  u32 signature;
  u32 ver_major;
  u32 ver_minor;
  char system[LDF_SYSTEM_SIZE];
  u32 platform;
  u32 datetime_create;
  u32 datetime_modify;
  u32 total_msgs;
  u32 total_critical;  // severity 0
  u32 total_error;     // 1
  u32 total_warning;   // 2
  u32 total_notice;    // 3
  u32 total_info;      // 4
  u32 total_res_msg;   // object tag 6
  u32 total_agt_msg;   // 5
  u32 total_grp_msg;   // 3
  u32 total_sys_msg;   // 4
  u32 total_clu_msg;   // 2
  u32 total_kmb_msg;   // 1
  u32 total_hxc_msg;   // 0
  u32 flags;
  u32 offset_end;      // just after the last record
};

// The head of one record as the reader returns it.
struct ldf_msg_header_t {
  u32 data_size;  // text bytes, the terminating zero included
  s8 version;
  s8 sev;
  s32 timestamp;
  u32 msgcat_id;  // category << 16 | number
  s8 obj_type;
  u32 line_no;
  u32 seq;
};

// The source location of a record as the reader returns it.
struct ldf_dbg_info_t {
  u32 line_no;
  u32 seq;
  char filename[LDF_MAX_TEXT];
  char function[LDF_MAX_TEXT];
};

// The header's 117 bytes.
void ldf_encode_header(const ldf_header_t& h, unsigned char out[LDF_HEADER_SIZE]);
// The header from its 117 bytes (`system` always terminated): LDF_OK, LDF_EFILE for another
// signature, LDF_EVERSION for another version.
s32 ldf_decode_header(const unsigned char in[LDF_HEADER_SIZE], ldf_header_t* h);

// Reads and checks the header of an open file of `file_size` bytes: as ldf_decode_header,
// and LDF_EFILE when it cannot be read or when `offset_end` lies outside the file or inside
// the header itself.
s32 ldf_read_header(FILE* fp, off_t file_size, ldf_header_t* h);

// The record head's 23 bytes, and back.
void ldf_encode_msg_header(const ldf_msg_header_t& m, unsigned char out[LDF_MSG_HEADER_SIZE]);
void ldf_decode_msg_header(const unsigned char in[LDF_MSG_HEADER_SIZE], ldf_msg_header_t* m);
