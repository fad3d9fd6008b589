// Message records that the platform layer hands back to callers as error texts with an
// identifier: the text (element 21), the catalog id of the product's category and the number
// (23), the error flag -1 (9) and the one argument as formatted (22). The record belongs to the
// caller.
#pragma once

#include "lib/platform/HXCTypes.h"

class MsgStruct;

// A new record for message `msgnum` with the formatted `text` and its one argument `arg`
// (formatted by its own conversion; null for none); null when it cannot be made.
MsgStruct* HXCMakeMsgRecord(u32 msgnum, const char* text, const char* arg);
