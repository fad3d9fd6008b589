/*
 * Checks the result record from formatting to JSON and back. Exact string comparisons pin the
 * layout of the answer, while the other cases parse the answer again through Answer and look at
 * single members. Text, arguments, numbers and exit code are checked separately because they
 * follow different rules: a new message replaces the first three but only adds to the last.
 */
#include "lib/config/HXCErrorMsg.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/JSONTestSupport.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using json_testing::Parsed;

// Copies the answer into a std::string and frees the new[] text at once, so the tests can compare
// without handling ownership.
std::string response(const HXCErrorMsg& m, bool exit_code) {
  char* text = m.to_response_JSON(exit_code);
  std::string s = text;
  delete[] text;
  return s;
}

// The one record of a parsed answer, and its "ExitCode" (-1 when absent).
struct Answer {
  // Each step down the parsed tree is checked, and an early return leaves record null and
  // exit_code at -1, so a malformed answer shows up as a failed expectation. The record points
  // into the tree held by parsed.
  explicit Answer(const std::string& text) : parsed(text) {
    if (!parsed.ok || parsed.data == nullptr || parsed.data->head() == nullptr) return;
    NVList* top = parsed.data->head()->getnvlist();
    if (top == nullptr) return;
    if (const NVElem* ec = top->inquire("ExitCode")) exit_code = ec->gets32();
    const NVElem* list = top->inquire("ErrorMessages");
    if (list != nullptr && list->vtype() == VTYPE_VLIST && list->getvlist()->head() != nullptr)
      record = list->getvlist()->head()->getnvlist();
  }
  Parsed parsed;
  NVList* record = nullptr;
  int exit_code = -1;
};

// A null list gives an empty vector. A value that is not a text still takes its place in the
// result, as a marker, so it can't go unnoticed in a comparison.
std::vector<std::string> arg_texts(const VList* args) {
  std::vector<std::string> out;
  for (const VElem* e = args != nullptr ? args->head() : nullptr; e != nullptr; e = e->next())
    out.push_back(e->vtype() == VTYPE_STR ? e->getstr() : "<not a text>");
  return out;
}

// The record has no variadic call for warnings, so this one builds the va_list and goes through
// format_msg directly.
int warn(HXCErrorMsg& m, int catid, int msgid, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = m.format_msg(0, sev_warning, catid, msgid, fmt, ap);
  va_end(ap);
  return n;
}

TEST(HXCErrorMsg, ErrorRecordWrittenWithItsExitCode) {
  HXCErrorMsg m;
  m.format_err_msg(25, 40241, "T");
  EXPECT_EQ(response(m, true),
            "[\n"
            "{\n"
            "\"ErrorMessages\" : [\n"
            "{\n"
            "\"Severity\" :1, \"Message\": \"T\", \"Errno\": 0, \"MessageId\": 40241, "
            "\"CategoryId\": 25}\n"
            "],\n"
            "\"ExitCode\" : 1\n"
            "}\n"
            "]\n");
  EXPECT_EQ(response(m, false),
            "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :1, \"Message\": \"T\", \"Errno\": 0, "
            "\"MessageId\": 40241, \"CategoryId\": 25}\n]\n}\n]\n");
}

TEST(HXCErrorMsg, EmptyRecordIsTheFixedTextWhateverIsAsked) {
  HXCErrorMsg m;
  // Bits are set on purpose: with no text the writer returns its fixed answer before it looks at
  // the exit code, so the 3 must not appear.
  m.set_exit_code(3);
  EXPECT_EQ(response(m, true), "[\n{\n\"ErrorMessages\" : [ ]\n}\n]\n");
  EXPECT_EQ(response(m, false), "[\n{\n\"ErrorMessages\" : [ ]\n}\n]\n");
  EXPECT_EQ(m.get_msg(), nullptr);
  EXPECT_EQ(m.attribute_list(), nullptr);
  EXPECT_TRUE(m.is_success());
}

TEST(HXCErrorMsg, ExitCodeAccumulatesAndASuccessRecordReportsZero) {
  struct Row {
    const char* name;
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*fill)(HXCErrorMsg&);
    int exit_code;  // as written with the record
  } rows[] = {
      {"error", [](HXCErrorMsg& m) { m.format_err_msg(25, 1, "e"); }, 1},
      {"error then bit 4",
       [](HXCErrorMsg& m) {
         m.format_err_msg(25, 1, "e");
         // The error sets bit 1 and this adds bit 4, giving 5. The next row swaps the order and
         // must give the same, since ORing doesn't depend on it.
         m.set_exit_code(4);
       },
       5},
      {"bit 4 then error",
       [](HXCErrorMsg& m) {
         m.set_exit_code(4);
         m.format_err_msg(25, 1, "e");
       },
       5},
      {"warning", [](HXCErrorMsg& m) { warn(m, 25, 3, "w"); }, 1},
      {"success after an error",
       [](HXCErrorMsg& m) {
         m.format_err_msg(25, 1, "e");
         // The stored code is still 1 here; the 0 expected comes from the writer, which reports 0
         // for any success record.
         m.format_success_msg(25, 2, "ok");
       },
       0},
      {"success with bits set",
       [](HXCErrorMsg& m) {
         m.set_exit_code(6);
         m.format_success_msg(25, 2, "ok");
       },
       0},
  };
  for (const Row& r : rows) {
    // A fresh record per row is needed because nothing clears the exit code.
    HXCErrorMsg m;
    r.fill(m);
    Answer a(response(m, true));
    ASSERT_TRUE(a.parsed.ok) << r.name;
    EXPECT_EQ(a.exit_code, r.exit_code) << r.name;
  }
}

TEST(HXCErrorMsg, ArgumentsAreTheFormattedConversions) {
  HXCErrorMsg m;
  // The %% prints a percent sign but takes no argument, so three texts are expected, not four. The
  // number arrives as the text "7".
  const int n = m.format_err_msg_with_errno(13, 25, 40100, "Group %s on node %s failed (%d%%)",
                                            "g1", "n1", 7);
  EXPECT_EQ(n, static_cast<int>(strlen("Group g1 on node n1 failed (7%)")));
  EXPECT_STREQ(m.get_msg(), "Group g1 on node n1 failed (7%)");
  EXPECT_EQ(arg_texts(m.get_args()), (std::vector<std::string>{"g1", "n1", "7"}));
  EXPECT_TRUE(m.is_error());
  EXPECT_EQ(m.get_errno(), 13);
  EXPECT_EQ(response(m, false),
            "[\n{\n\"ErrorMessages\" : [\n{\n\"Severity\" :1, \"Message\": "
            "\"Group g1 on node n1 failed (7%)\", \"Errno\": 13, \"MessageId\": 40100, "
            "\"CategoryId\": 25, \"Arguments\": [\n\"g1\",\n\"n1\",\n\"7\"\n]}\n]\n}\n]\n");
}

TEST(HXCErrorMsg, ASecondMessageReplacesTheFirst) {
  HXCErrorMsg m;
  m.format_err_msg(25, 1, "first %s %s", "a", "b");
  // Both calls set bit 1, so the code checked below is 1 | 1 = 1. The single argument "2" shows
  // that the first message's "a" and "b" are gone.
  warn(m, 26, 2, "second %d", 2);
  EXPECT_STREQ(m.get_msg(), "second 2");
  EXPECT_EQ(arg_texts(m.get_args()), (std::vector<std::string>{"2"}));
  EXPECT_EQ(m.get_msg_id(), 2);
  EXPECT_EQ(m.get_cat_id(), 26);
  EXPECT_TRUE(m.is_warning());
  EXPECT_EQ(m.get_exit_code(), 1);
  m.format_err_msg(25, 3, "no arguments");
  EXPECT_EQ(m.get_args(), nullptr);
}

TEST(HXCErrorMsg, TextIsCutAt4095Characters) {
  HXCErrorMsg m;
  const std::string big(5000, 'x');
  // The return value is the length the whole text would have had, 5000, while the buffer of 4096
  // bytes keeps 4095 characters and the terminator. A result of 4096 or more therefore tells a
  // caller that the text was cut.
  EXPECT_EQ(m.format_err_msg(25, 1, "%s", big.c_str()), 5000);
  EXPECT_EQ(strlen(m.get_msg()), 4095u);
}

TEST(HXCErrorMsg, QuotesAndControlCharactersStillMakeValidJSON) {
  // The space after \x01 matters: without it the "e" of "end" would be read as another hex digit.
  const std::string nasty = "say \"hi\"\n\tpath C:\\tmp\x01 end";
  HXCErrorMsg m;
  m.format_err_msg(25, 7, "%s", nasty.c_str());
  const std::string text = response(m, true);
  // The writer's own layout uses newlines but no tabs, so a raw tab could only come from the
  // message or its argument.
  EXPECT_EQ(text.find('\t'), std::string::npos);  // written escaped
  Answer a(text);
  ASSERT_TRUE(a.parsed.ok) << text;
  ASSERT_NE(a.record, nullptr);
  EXPECT_EQ(std::string(a.record->inquire("Message")->getstr()), nasty);
  const NVElem* args = a.record->inquire("Arguments");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(arg_texts(args->getvlist()), (std::vector<std::string>{nasty}));
  EXPECT_EQ(a.exit_code, 1);
}

TEST(HXCErrorMsg, NonTextArgumentsAreLeftOutWithoutADanglingSeparator) {
  struct Row {
    const char* name;
    std::vector<const char*> args;  // null stands for an integer value
    const char* written;
  } rows[] = {
      {"text, number", {"a", nullptr}, "[\n\"a\"\n]"},
      {"number, text", {nullptr, "b"}, "[\n\"b\"\n]"},
      {"text, number, text", {"a", nullptr, "c"}, "[\n\"a\",\n\"c\"\n]"},
      {"number only", {nullptr}, "[\n\n]"},
  };
  for (const Row& r : rows) {
    NVList data;
    VList* args = new VList();
    for (const char* t : r.args) {
      if (t != nullptr)
        args->append(const_cast<char*>(t), 1);
      else
        args->append(static_cast<s32>(5));
    }
    data.append("Message", const_cast<char*>("m"), 1);
    data.append("Arguments", args, 0);
    HXCErrorMsg m;
    m.update_from_JSON_data(&data);
    const std::string text = response(m, false);
    // The closing brace is part of the searched text, so nothing may stand between the end of the
    // array and the end of the record.
    EXPECT_NE(text.find(std::string("\"Arguments\": ") + r.written + "}"), std::string::npos)
        << r.name << ": " << text;
    Answer a(text);
    EXPECT_TRUE(a.parsed.ok) << r.name << ": " << text;
  }
}

TEST(HXCErrorMsg, AttributeListHoldsTheMembersInOrder) {
  HXCErrorMsg m;
  m.format_err_msg_with_errno(2, 25, 40241, "missing %s", "f");
  NVList* list = m.attribute_list();
  ASSERT_NE(list, nullptr);
  const char* names[] = {"Severity", "Message", "Errno", "MessageId", "CategoryId", "Arguments"};
  const s8 types[] = {VTYPE_S32, VTYPE_STR, VTYPE_S32, VTYPE_S32, VTYPE_S32, VTYPE_VLIST};
  ASSERT_EQ(list->count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(list->inquire(i)->name(), names[i]);
    EXPECT_EQ(list->inquire(i)->vtype(), types[i]) << names[i];
  }
  EXPECT_EQ(list->inquire("Severity")->gets32(), 1);
  EXPECT_STREQ(list->inquire("Message")->getstr(), "missing f");
  // Different pointers show that the list holds copies; the same check follows for the arguments.
  // The texts must still be equal.
  EXPECT_NE(list->inquire("Message")->getstr(), m.get_msg());
  EXPECT_EQ(list->inquire("Errno")->gets32(), 2);
  EXPECT_EQ(list->inquire("MessageId")->gets32(), 40241);
  EXPECT_EQ(list->inquire("CategoryId")->gets32(), 25);
  EXPECT_NE(list->inquire("Arguments")->getvlist(), m.get_args());
  EXPECT_EQ(arg_texts(list->inquire("Arguments")->getvlist()), (std::vector<std::string>{"f"}));
  delete list;

  HXCErrorMsg plain;
  plain.format_success_msg(25, 1, "done");
  list = plain.attribute_list();
  ASSERT_NE(list, nullptr);
  // Without arguments the sixth member is left out altogether, not added as an empty list.
  EXPECT_EQ(list->count(), 5);
  EXPECT_EQ(list->inquire("Arguments"), nullptr);
  delete list;
}

TEST(HXCErrorMsg, ReadsBackWhatItWrote) {
  HXCErrorMsg sent;
  // The quotes inside the last argument must be escaped in both the message and the argument list,
  // then decoded again on reading.
  sent.format_err_msg_with_errno(5, 25, 30012, "Cannot complete %s for '%s'", "the task", "g \"1\"");
  Answer a(response(sent, true));
  ASSERT_TRUE(a.parsed.ok);
  ASSERT_NE(a.record, nullptr);
  HXCErrorMsg got;
  got.update_from_JSON_data(a.record);
  EXPECT_STREQ(got.get_msg(), sent.get_msg());
  EXPECT_TRUE(got.is_error());
  EXPECT_EQ(got.get_errno(), 5);
  EXPECT_EQ(got.get_msg_id(), 30012);
  EXPECT_EQ(got.get_cat_id(), 25);
  EXPECT_EQ(arg_texts(got.get_args()), arg_texts(sent.get_args()));
  EXPECT_EQ(got.get_exit_code(), 0);  // not read back
  // Compared without "ExitCode", which would differ: sent holds 1 from its error, got still holds
  // 0.
  EXPECT_EQ(response(got, false), response(sent, false));
}

TEST(HXCErrorMsg, UpdateTakesOnlyWhatIsPresentAndValid) {
  HXCErrorMsg m;
  m.format_err_msg(25, 9, "kept %s", "arg");
  NVList data;
  // 7 is an S32 but no known severity, and the text below has the wrong type for "MessageId". Each
  // is turned down on its own, so the error severity and the id 9 stay.
  data.append("Severity", static_cast<s32>(7));
  data.append("MessageId", const_cast<char*>("not a number"), 1);
  m.update_from_JSON_data(&data);
  EXPECT_TRUE(m.is_error());
  EXPECT_EQ(m.get_msg_id(), 9);
  EXPECT_STREQ(m.get_msg(), "kept arg");
  EXPECT_EQ(arg_texts(m.get_args()), (std::vector<std::string>{"arg"}));
  m.update_from_JSON_data(nullptr);
  EXPECT_STREQ(m.get_msg(), "kept arg");

  NVList sev;
  // A lone valid member changes just that field, here from error to warning.
  sev.append("Severity", static_cast<s32>(2));
  m.update_from_JSON_data(&sev);
  EXPECT_TRUE(m.is_warning());
}

}  // namespace
