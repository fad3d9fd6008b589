// The Windows system information of get_qxsysinfo, in the parts that come from the version
// queries (HXCWinSeam.h): what get_qxsysinfo computes once per process, here computed afresh
// on every call, for the tests that script the queries.
#pragma once

#include <stddef.h>

constexpr size_t kProductMax = 64;
constexpr size_t kEditionMax = 64;

// The product name and edition ("UNKNOWN" each when the tables have no row; an empty edition
// means none) from the extended version record, else the plain one.
void win_product_and_edition(char (&product)[kProductMax], char (&edition)[kEditionMax]);
// The release text of get_qxsysinfo: "<product>-<edition>", or the product alone without an
// edition.
void win_os_release(char* out, size_t size);
// "x86", "IA64" or "x64" for the processor architecture codes 0, 6 and 9, else "UNKNOWN".
const char* win_cpu_type(unsigned architecture);
