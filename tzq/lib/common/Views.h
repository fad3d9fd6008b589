// What the display views of service groups and Tessarines share: the records of an answer's
// "ErrorMessages", the refusal that is a single error record with "ExitCode", the check of a
// view defined for exactly one name, and the answer object written as JSON text.
//
// Every text returned is new[] and the caller's. Used by the daemon's loop thread only.
#pragma once

#include <initializer_list>
#include <vector>

#include "lib/platform/HXCTypes.h"

class HXCStrBuffer;
class NVList;
class VList;

namespace views {

// Appends the attribute record of an error (success) message of category 25 to `records`.
void add_error(VList* records, int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
void add_success(VList* records, int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The answer that is one error record with "ExitCode" 1.
char* error_answer(int number, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The refusal of a view defined for one name that got none or several (30067).
char* one_name_refusal();
// The name of a view defined for exactly one name; null when `names` holds none or several.
const char* single_name(const NVList* names);
// Whether the operation named any object.
bool has_names(const NVList* names);
// A new list of the static texts (borrowed).
VList* static_texts(std::initializer_list<const char*> texts);
// The answer object as JSON text, in a builder of the answers' ceiling (HXCStrBuffer.h); past
// it, as finish_answer.
char* write_answer(const NVList& answer);
// The text of an answer written into `text` (taken out of it); when an append reached the
// buffer's ceiling, the error record 40129 (logged), marked as an answer that could not be
// built (AnswerStatus.h).
char* finish_answer(HXCStrBuffer& text);
// The answer {`member`: entries, "ErrorMessages", "ExitCode"} (1 when there is no entry); the
// lists are taken over.
char* list_answer(const char* member, VList* entries, VList* errors);
// The texts of a "-value" object's "AttributeNames" (a key list or an array of texts) into
// `out`; false when the object has no such list.
bool attribute_names(const NVList* object, std::vector<const char*>* out);

}  // namespace views
