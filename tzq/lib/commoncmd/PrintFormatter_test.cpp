/*
 * Checks the formatter's output text by text: each case parses a JSON answer, hands it to a
 * formatter and compares what reached two log files. The fixture installs those logs as the
 * process-wide pair the formatter writes through, so a case builds no output object of its own.
 * The parsed answer is declared before the formatter that borrows it and so outlives it. Expected
 * strings include the padding at line ends, which makes column widths part of what is checked.
 */
#include "lib/commoncmd/PrintFormatter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/common/ObjectCache.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

// The tools' two logs, each on a temporary file, as `initialization` opens them on the
// standard streams.
class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::init("HXC", "Q-16", "fmt_test");
    out_fp = tmpfile();
    err_fp = tmpfile();
    out = new Log();
    err = new Log();
    out->open("fmt", out_fp, 18, nullptr);
    err->open("fmt-err", err_fp, 131090, nullptr);
    // The globals are set last, when both logs are already open on their files.
    _unified_log_function__ = out;
    _unified_logerr_function__ = err;
  }
  void TearDown() override {
    // Cleared before the deletes, so that no global points to a destroyed log; the streams are
    // closed only after the logs that were opened on them are gone.
    _unified_log_function__ = nullptr;
    _unified_logerr_function__ = nullptr;
    delete out;
    delete err;
    fclose(out_fp);
    fclose(err_fp);
    Log::destroy();
  }
  std::string stdout_text() { return cmd_testing::read_stream(out_fp); }
  std::string stderr_text() { return cmd_testing::read_stream(err_fp); }

  FILE* out_fp = nullptr;
  FILE* err_fp = nullptr;
  Log* out = nullptr;
  Log* err = nullptr;
};

// The caller owns the returned list. A null result is reported with the JSON text, by a non-fatal
// check because gtest's fatal ones need a function returning void.
NVList* parse(const char* json) {
  bool bad = false;
  NVList* list = ObjectCache::extract_one_object(json, &bad);
  EXPECT_NE(list, nullptr) << json;
  return list;
}

// Names of 10 and 11 characters both get 12-wide columns, while 12 characters give 13. In the
// second row "z" is padded to 13, the width of its own attribute, so the values after it do not
// line up with the header.
TEST_F(Logs, TableColumnsAreAtLeastTwelveAndOneMoreThanTheirName) {
  std::unique_ptr<NVList> answer(parse(R"({"ServiceGroups": [
    {"Name": "g1", "abcdefghij": "x", "abcdefghijk": 1, "abcdefghijkl": "y"},
    {"abcdefghijkl": "z", "Name": "g2", "abcdefghij": "w", "abcdefghijk": -2147483648}]})"));
  PrintFormatter f(answer.get(), "ServiceGroups", "ErrorMessages", "Name");
  f.display_object(nullptr);
  EXPECT_EQ(stdout_text(),
            "Name        abcdefghij  abcdefghijk abcdefghijkl \n"
            "g1          x           1           y            \n"
            // Its own order under the first object's header; the longest integer whole.
            "g2          z            w           -2147483648 \n");
}

// "B" is not among the first object's attributes, and this suppresses the error record as well as
// the table.
TEST_F(Logs, AnAttributeTheFirstObjectLacksPrintsNothing) {
  std::unique_ptr<NVList> answer(parse(R"({"Tasks": [{"Name": "t1", "A": "x"},
    {"Name": "t2", "B": "y"}], "ErrorMessages": [{"Severity": 1, "Message": "bad",
    "MessageId": 5, "CategoryId": 25}]})"));
  PrintFormatter f(answer.get(), "Tasks", "ErrorMessages", "Name");
  f.display_object(nullptr);
  EXPECT_EQ(stdout_text(), "");
  EXPECT_EQ(stderr_text(), "");
}

// Severity 0 goes to the normal log, 1 and 2 to the error log. The "%s" in the first message must
// come out literally, not be taken as a format.
TEST_F(Logs, RecordsGoToTheirLogsWithTheirIdentifiers) {
  std::unique_ptr<NVList> answer(parse(R"({"Tasks": [], "ErrorMessages": [
    {"Severity": 0, "Message": "done 100%s", "MessageId": 301, "CategoryId": 25},
    {"Severity": 1, "Message": "failed", "MessageId": 302, "CategoryId": 25},
    {"Severity": 2, "Message": "warned %s", "MessageId": 303, "CategoryId": 25,
     "Arguments": ["x"]}]})"));
  PrintFormatter f(answer.get(), "Tasks", "ErrorMessages", "Name");
  f.display_object(nullptr);  // an empty object list prints only the records
  EXPECT_EQ(stdout_text(), "HXC NOTICE Q-16-25-301 done 100%s\n");
  std::string err_text = stderr_text();
  EXPECT_NE(err_text.find("HXC WARNING Q-16-25-302 failed\n"), std::string::npos) << err_text;
  EXPECT_NE(err_text.find("HXC WARNING Q-16-25-303 "), std::string::npos) << err_text;
}

// The 13-character name widens the name column to 14, for the header and "o2" too. List elements
// and nested pairs are each followed by two spaces, a plain value by none.
TEST_F(Logs, AttributeLinesWithSortingAndSeparators) {
  std::unique_ptr<NVList> answer(parse(R"({"Objs": [
    {"Name": "abcdefghijklm", "zeta": 1, "Alpha": ["a", "b"], "m": {"x": "1", "n": 7}},
    {"Name": "o2", "beta": "v"}]})"));
  PrintFormatter f(answer.get(), "Objs", "ErrorMessages", "Name");
  f.display_attribute_values(true, "Attribute", "Value");
  EXPECT_EQ(stdout_text(),
            "Name          Attribute    Value\n"
            "abcdefghijklm Alpha        a  b  \n"
            "abcdefghijklm m            x 1  n 7  \n"
            "abcdefghijklm zeta         1\n"
            "#\n"
            "o2            beta         v\n");
}

// 4095 characters fill one piece exactly and 4096 need a second of one character; the joined
// output must show no trace of the split.
TEST_F(Logs, LongTextsAreWrittenInPieces) {
  struct Row {
    size_t length;
    std::string expect_tail;
  } rows[] = {{4095, "\n"}, {4096, "a\n"}, {0, "\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    ftruncate(fileno(out_fp), 0);
    // Truncating does not move the stream's position, so without the rewind the next text would
    // start past a gap of zero bytes.
    rewind(out_fp);
    std::string text(row.length, 'a');
    PrintFormatter::dump_message_str(text.c_str());
    EXPECT_EQ(stdout_text(), text + "\n");
  }
  // Only has to return: its output is discarded before the separator is compared.
  PrintFormatter::dump_message_str(nullptr);
  ftruncate(fileno(out_fp), 0);
  rewind(out_fp);
  PrintFormatter::print_seperator();
  EXPECT_EQ(stdout_text(), std::string(73, '#') + "\n");
}

TEST_F(Logs, FillerColumnsGiveEveryNestedObjectOneValue) {
  std::unique_ptr<NVList> answer(parse(R"({"Tessarines": [{"Name": "t1", "SGs": [
    {"Group": ["g1"], "Node": ["n1", "n2", "n3"]}]}]})"));
  PrintFormatter f(answer.get(), "Tessarines", "ErrorMessages", "Name");
  // Must run before the display: "n2" and "n3" become nested objects of their own, so the table
  // has three rows, the added ones with "Group" blank.
  f.add_filler_columns("SGs");
  f.display_object("SGs");
  EXPECT_EQ(stdout_text(),
            "Name        Group       Node        \n"
            "t1          g1          n1          \n"
            "t1                      n2          \n"
            "t1                      n3          \n");
}

// A daemon's answer whose list holds something other than objects: the tool goes on with the
// objects it has.
TEST_F(Logs, FillerColumnsPassOverElementsThatAreNotObjects) {
  std::unique_ptr<NVList> answer(parse(R"({"Tessarines": [7, "x", {"Name": "t1", "SGs": [
    {"Group": ["g1"], "Node": ["n1", "n2"]}]}]})"));
  PrintFormatter f(answer.get(), "Tessarines", "ErrorMessages", "Name");
  f.add_filler_columns("SGs");
  VList* tessarines = answer->inquire("Tessarines")->getvlist();
  VList* sgs = tessarines->tail()->getnvlist()->inquire("SGs")->getvlist();
  // The original object keeps "n1" and one is added for "n2".
  EXPECT_EQ(sgs->count(), 2);
}

}  // namespace
