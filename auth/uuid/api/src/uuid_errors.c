/*
 * The texts of the host UUID codes, as the host UUID tool prints them. Kept alone in its unit
 * so that a program that links a host UUID core of its own still takes the texts from here.
 */
#include "uuid/api/include/os_uuid.h"

const char *const hostuuid_err_msgs[UUID_ERR_LAST + 1] = {
    "Success",
    "Generic failure",
    "Internal error",
    "Out of memory",
    "UUID already exists",
    "UUID generation failed",
    "Error creating directiory",
    "Error creating/opening file",
    "Error writing to file",
    "Error reading file",
    "Error reading environment variable SystemRoot",
    "UUID hash mismatch",
    "Error positioning file stream",
    "Nothing to read",
    "Error setting file permissions",
    "Invalid hash length",
    "Symbol not found",
    "Invalid argument",
    "Operation not supported",
    "Unable to open library",
    "Symbol not found",
    "Invalid usage",
    "No space left",
    "Error accessing UUID directory",
    "Error accessing xen store",
    "Error reading xen UUID",
    "This must always be last error",
};
