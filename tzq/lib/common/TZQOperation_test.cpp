/*
 * Exercises the operation record from both ends: records built through the setters and adders, and
 * records made of received JSON. Small helpers turn a record into comparable text, list the names
 * of a key list, build value lists and parse a text into a record. Most checks compare the exact
 * JSON, so key order and separators count as part of the wire form. Others check the refusals,
 * which name is kept among repeats, and which side owns a list after a call. One test writes full
 * records and reads them back, which ties the two directions together.
 */
#include "lib/common/TZQOperation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>

#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

// Copies the array `to_JSON` hands over and frees it, so callers hold a plain string. A failed
// build gives "(null)", which shows up as a mismatch instead of constructing a string from a null
// pointer.
std::string json(const TZQOperation* op) {
  char* text = op->to_JSON();
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// The names of the key list under `key`, joined by ",".
std::string keys(NVList* list, const char* key) {
  // A missing key and a key of another kind both give "(none)", while an empty key list gives "",
  // so a test can tell the cases apart. `list` itself must not be null.
  NVElem* e = list->inquire(key);
  if (e == nullptr || e->vtype() != VTYPE_NVLIST) return "(none)";
  std::string out;
  for (NVElem* k = e->getnvlist()->head(); k != nullptr; k = k->next()) {
    // The separator goes in front of a name once something has been written: "a" then "b" gives
    // "a,b" with no trailing comma.
    out += std::string(out.empty() ? "" : ",") + k->name();
  }
  return out;
}

// The caller owns the returned list, and the list owns copies of the texts. Tests that only lend
// it to a record therefore wrap it in a `unique_ptr`.
VList* texts(std::initializer_list<const char*> items) {
  VList* list = new VList();
  for (const char* t : items) list->append(text_dup(t), 0);
  return list;
}

TEST(TZQOperation, CreateNeedsBothTypes) {
  EXPECT_EQ(TZQOperation::create(nullptr, "Daemon"), nullptr);
  EXPECT_EQ(TZQOperation::create("-stop", ""), nullptr);
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-stop", "Daemon"));
  ASSERT_NE(op, nullptr);
  // Pins the wire form of a bare record: the three keys `create` sets, in that order, with a comma
  // and line break between members and the flag written as the number 0.
  EXPECT_EQ(json(op.get()),
            "{\"OperationType\" : \"-stop\",\n\"ObjectType\" : \"Daemon\",\n"
            "\"IsOperationList\" : 0}");
  EXPECT_STREQ(op->object_label(), "TZQOperation");
}

TEST(TZQOperation, ObjectNamesDropRepeatsAndEmptyNames) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-state", "Tessarine"));
  std::unique_ptr<VList> names(texts({"a", "a", "", "b"}));
  // A non-text element is skipped without failing the call. From "a", "a", "", "b" and 7 only "a"
  // and "b" remain, and the result is still true because it reports the presence of a list, not
  // what was added.
  names->append(static_cast<s32>(7));
  EXPECT_TRUE(op->add_object_names(names.get()));
  EXPECT_EQ(keys(op->get_attributes(), "ObjectNames"), "a,b");
  EXPECT_FALSE(op->add_object_names(nullptr));
  // Names and objects exclude each other.
  EXPECT_FALSE(op->add_object("c"));
}

TEST(TZQOperation, ObjectsCarryTheirAttributeNames) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-value", "ServiceGroup"));
  EXPECT_FALSE(op->add_object(""));
  ASSERT_TRUE(op->add_object("sg1"));
  // "State" appears twice on purpose: the JSON below shows it once, followed by "Owner", so
  // repeats are dropped and the first position is kept.
  std::unique_ptr<VList> attrs(texts({"State", "Owner", "State"}));
  EXPECT_TRUE(op->add_object_attribute_names("SG1", attrs.get()));  // name without case
  EXPECT_FALSE(op->add_object_attribute_names("other", attrs.get()));
  std::unique_ptr<VList> names(texts({"x"}));
  EXPECT_TRUE(op->add_object_names(names.get()));  // each name refused, the list was given
  // The refused name left no empty "ObjectNames" behind, which matters because the two keys may
  // not stand together in one record.
  EXPECT_EQ(op->get_object_names(), nullptr);
  op->set_cli_operation(true);
  // "CLIOperation" comes last because it was set last; a built record keeps the order of the
  // calls, not a fixed key order.
  EXPECT_EQ(json(op.get()),
            "{\"OperationType\" : \"-value\",\n\"ObjectType\" : \"ServiceGroup\",\n"
            "\"IsOperationList\" : 0,\n\"Objects\" : [{\"ObjectName\" : \"sg1\",\n"
            "\"AttributeNames\" : [\"State\",\n\"Owner\"]}],\n\"CLIOperation\" : 1}");
}

TEST(TZQOperation, OptionsMapTagAndSource) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-online", "ServiceGroup"));
  std::unique_ptr<VList> opts(texts({"-ignore", "-ignore", "-sync"}));
  EXPECT_TRUE(op->add_oper_options(opts.get()));
  EXPECT_FALSE(op->add_oper_options(nullptr));
  EXPECT_EQ(keys(op->get_attributes(), "OperationOptions"), "-ignore,-sync");
  // The map can live on the stack because merging moves its contents to the record and leaves
  // borrowed references here. Its destructor must not free "n1", which the record still writes out
  // below.
  NVList map;
  map.append("-sys", text_dup("n1"), 0);
  map.append("-timeout", static_cast<s32>(30));
  EXPECT_TRUE(op->add_oper_options_map(&map));
  NVList again;
  again.append("-sys", text_dup("n2"), 0);  // present: the first value stays
  EXPECT_TRUE(op->add_oper_options_map(&again));
  EXPECT_FALSE(op->add_oper_options_map(nullptr));
  op->set_task_tag("");
  // An empty tag has to leave the key absent altogether; an empty "TaskContext" object would be
  // written to the wire.
  EXPECT_EQ(op->get_attributes()->inquire("TaskContext"), nullptr);
  op->set_task_tag("t1");
  EXPECT_FALSE(op->set_source_cluster(""));
  EXPECT_TRUE(op->set_source_cluster("c1"));
  // "-sys" is still "n1" after the second merge offered "n2", and "TaskContext" precedes
  // "SourceCluster" because the tag was set first.
  EXPECT_EQ(json(op.get()),
            "{\"OperationType\" : \"-online\",\n\"ObjectType\" : \"ServiceGroup\",\n"
            "\"IsOperationList\" : 0,\n\"OperationOptions\" : [\"-ignore\",\n\"-sync\"],\n"
            "\"OperationOptionsMap\" : {\"-sys\" : \"n1\",\n\"-timeout\" : 30},\n"
            "\"TaskContext\" : {\"Tag\" : \"t1\"},\n\"SourceCluster\" : \"c1\"}");
  // A given context replaces the tag and belongs to the record.
  NVList* context = new NVList();
  context->append("TaskId", text_dup("T9"), 0);
  // The context comes from the heap and is not freed here, since the record owns it from this call
  // on. The search below checks that the old {"Tag"} content is gone and not merged with the new
  // one.
  op->set_task_context(context);
  EXPECT_NE(json(op.get()).find("\"TaskContext\" : {\"TaskId\" : \"T9\"}"), std::string::npos);
}

// The record made of a received JSON text (the receiver's reading of one object).
std::unique_ptr<TZQOperation> received(const std::string& text) {
  bool bad = false;
  // The parsed tree is freed when this helper returns, so the record handed back can hold nothing
  // that still belongs to it. Each test using the helper thereby also checks that the members were
  // really moved or copied.
  std::unique_ptr<NVList> data(ObjectCache::extract_one_object(text.c_str(), &bad));
  if (data == nullptr) return nullptr;
  return std::unique_ptr<TZQOperation>(TZQOperation::create_from_JSON_data(data.get()));
}

// The JSON text of each member of a list, by name.
std::map<std::string, std::string> members(NVList* list) {
  // Keyed by name, so two lists compare equal whatever the order of their members; the values
  // compare as their JSON text, nested lists included.
  std::map<std::string, std::string> out;
  for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
    HXCStrBuffer b(64);
    JSONGenerator::convert(b, e->value(), 0);
    out[e->name()] = b.str();
  }
  return out;
}

TEST(TZQOperation, AReceivedRecordTakesTheKeysOfTheWireForm) {
  // Each row gives a received text, whether a record comes of it, and the resulting keys. Rows
  // that are refused leave the last field empty, as it is not looked at. The snapshot row wraps
  // its object in an array, so that form is accepted too.
  struct Row {
    const char* name;
    const char* text;
    bool made;
    const char* names;  // the keys the record holds, in order
  } rows[] = {
      {"repeated and empty names", R"({"OperationType": "-state", "ObjectType": "Tessarine",
         "ObjectNames": ["a", "a", ""]})", true, "OperationType,ObjectType,ObjectNames"},
      {"names keyed in another case", R"({"OperationType": "-state", "ObjectType": "Tessarine",
         "objectNAMES": ["a"]})", true, "OperationType,ObjectType,ObjectNames"},
      {"no name to keep", R"({"OperationType": "-state", "ObjectType": "Tessarine",
         "ObjectNames": ["", 5]})", true, "OperationType,ObjectType"},
      {"names beat objects and snapshot", R"({"ObjectNames": ["x"], "Objects": [{"ObjectName": "y"}],
         "Snapshot": {}, "OperationType": "-a", "ObjectType": "Task"})", true,
       "OperationType,ObjectType,ObjectNames"},
      {"objects beat the snapshot", R"({"OperationType": "-a", "ObjectType": "Task",
         "Objects": [{"ObjectName": "y"}], "Snapshot": {}})", true, "OperationType,ObjectType,Objects"},
      {"a snapshot alone", R"([{"OperationType": "-snapshot", "ObjectType": "ObjectCache",
         "Snapshot": {"Clusters": []}}])", true, "OperationType,ObjectType,Snapshot"},
      {"keys outside the table are dropped", R"({"Other": 1, "OperationType": "-a",
         "ObjectType": "Task", "IsOperationList": 0})", true, "OperationType,ObjectType,IsOperationList"},
      {"moved in their order", R"({"OperationOptionsMap": {}, "OperationOptions": [], "OperationList": [],
         "IsOperationList": 1, "TaskContext": {}, "ObjectContext": "o", "CLIOperation": 1,
         "SourceMaintVersion": 0, "SourceMajorVersion": 1, "SourceSystem": "s", "SourceCluster": "c",
         "ObjectType": "Task", "OperationType": "-a"})", true,
       "OperationType,ObjectType,SourceCluster,SourceSystem,SourceMajorVersion,SourceMaintVersion,"
       "CLIOperation,ObjectContext,TaskContext,IsOperationList,OperationList,OperationOptions,"
       "OperationOptionsMap"},
      {"no operation type", R"({"ObjectType": "Task"})", false, ""},
      {"object type not a text", R"({"OperationType": "-a", "ObjectType": 3})", false, ""},
      {"names not an array", R"({"OperationType": "-a", "ObjectType": "T", "ObjectNames": "x"})", false, ""},
      {"cli flag a text", R"({"OperationType": "-a", "ObjectType": "T", "CLIOperation": "1"})", false, ""},
      {"cli flag a boolean", R"({"OperationType": "-a", "ObjectType": "T", "CLIOperation": true})", false, ""},
      {"snapshot an array", R"({"OperationType": "-a", "ObjectType": "T", "Snapshot": []})", false, ""},
      {"context a text", R"({"OperationType": "-a", "ObjectType": "T", "TaskContext": "t"})", false, ""},
      {"source a number", R"({"OperationType": "-a", "ObjectType": "T", "SourceCluster": 1})", false, ""},
      {"objects of texts", R"({"OperationType": "-a", "ObjectType": "T", "Objects": ["x"]})", false, ""},
      {"list of numbers", R"({"OperationType": "-a", "ObjectType": "T", "OperationList": [1]})", false, ""},
      {"map an array", R"({"OperationType": "-a", "ObjectType": "T", "OperationOptionsMap": []})", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TZQOperation> op = received(row.text);
    // A mismatch ends the whole test here, so the lines below can rely on a null record being an
    // expected refusal.
    ASSERT_EQ(op != nullptr, row.made);
    if (op == nullptr) continue;
    std::string got;
    // Walks the list in its own order, so the comparison checks the sequence of the keys as well
    // as their presence. The "moved in their order" row sends them backwards and expects the same
    // fixed sequence as the other rows.
    for (NVElem* e = op->get_attributes()->head(); e != nullptr; e = e->next()) {
      got += std::string(got.empty() ? "" : ",") + e->name();
    }
    EXPECT_EQ(got, row.names);
  }
  EXPECT_EQ(TZQOperation::create_from_JSON_data(nullptr), nullptr);
  // Five elements shrink to two: the second "a" is a repeat, "" is empty and 5 is no text. The
  // snapshot is dropped because the record has names.
  std::unique_ptr<TZQOperation> op = received(R"({"OperationType": "-state", "ObjectType": "T",
      "ObjectNames": ["a", "a", "", 5, "b"], "Snapshot": {"x": 1}})");
  EXPECT_EQ(keys(op->get_attributes(), "ObjectNames"), "a,b");
  EXPECT_STREQ(op->get_first_object_name(), "a");
  EXPECT_EQ(op->get_snapshot_data(), nullptr);
}

// Received names keep the first of each name without regard to case, in their order, for a
// short list and for one longer than the look-up table kept on the stack; keys of the record
// and the names in its key list are found whatever their case.
TEST(TZQOperation, ReceivedNamesKeepTheFirstOfEachNameWithoutCase) {
  struct Row {
    const char* name;
    int count;
  };
  // The divisor in the loop is a third of the count, so 12 entries hold 4 different names and 300
  // entries hold 100, each occurring three times.
  for (const Row& row : {Row{"short list", 12}, Row{"long list", 300}}) {
    SCOPED_TRACE(row.name);
    std::string text = R"({"operationtype": "-state", "OBJECTTYPE": "T", "ObjectNames": [)";
    std::string expected;
    std::map<std::string, bool> seen;
    for (int i = 0; i < row.count; ++i) {
      // Every name comes back later in another case; some names differ only in their end.
      std::string n = "cluster-1:group-" + std::to_string(i % (row.count / 3));
      // The prefix "cluster-1:group-" is 16 characters long, so `substr(16)` is the number alone.
      // For 12 entries, i = 5 gives 5 % 4 = 1 and the name "CLUSTER-1:GROUP-1".
      if (i % 2 == 1) n = "CLUSTER-1:GROUP-" + n.substr(16);
      text += std::string(i ? ", " : "") + "\"" + n + "\"";
      std::string folded = n;
      // The cast to `unsigned char` is needed because `tolower` is undefined for negative values
      // other than EOF, and plain `char` may be signed.
      for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Builds the expected result independently of the record: looking up an unknown folded name
      // inserts false, so its first spelling is added to `expected`, and later ones are passed
      // over once the entry is true.
      if (!seen[folded]) expected += std::string(expected.empty() ? "" : ",") + n;
      seen[folded] = true;
    }
    text += "]}";
    std::unique_ptr<TZQOperation> op = received(text);
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(op->get_operation_type(), "-state");
    EXPECT_STREQ(op->get_object_type(), "T");
    EXPECT_EQ(keys(op->get_attributes(), "ObjectNames"), expected);
    // The keys are found as any key list's are: by name, without case.
    NVList* names = op->get_object_names();
    ASSERT_NE(names, nullptr);
    for (NVElem* k = names->head(); k != nullptr; k = k->next()) {
      std::string other = k->name();
      // Swaps the case of each letter; digits, "-" and ":" pass through `toupper` unchanged. The
      // look-up thus uses a spelling that differs from the stored one.
      for (char& c : other) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      // Compares the element itself, not its name, so a look-up ending at another element fails.
      EXPECT_EQ(names->inquire(other.c_str()), k) << other;
    }
  }
}

// A received name the record's key list cannot take over (the JSON reader keeps its texts in
// their elements' blocks) is copied into its key element's own block; a text the received list
// owns moves to its key unchanged. Either way the key holds a zero, as every key list's keys
// do, and outlives the received tree.
TEST(TZQOperation, ReceivedNamesAreCopiedIntoTheirKeysOrMoved) {
  std::unique_ptr<TZQOperation> parsed = received(R"({"OperationType": "-state", "ObjectType": "T",
      "ObjectNames": ["a", "B", "b", "cluster-1:group-1"]})");
  ASSERT_NE(parsed, nullptr);
  NVElem* names = parsed->get_attributes()->inquire("ObjectNames");
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->vtype(), VTYPE_NVLIST);
  // "b" is dropped as a repeat of "B", and the spelling that came first is the one kept.
  EXPECT_EQ(keys(parsed->get_attributes(), "ObjectNames"), "a,B,cluster-1:group-1");
  for (NVElem* k = names->getnvlist()->head(); k != nullptr; k = k->next()) {
    SCOPED_TRACE(k->name());
    // 1 means the name lies in the element's own block, so it does not depend on the parsed tree,
    // which `received` has already freed.
    EXPECT_EQ(k->name_inline(), 1);
    EXPECT_EQ(k->pooled(), 1);  // carved with the others, no block of its own
    EXPECT_EQ(k->vtype(), VTYPE_S32);
    EXPECT_EQ(k->gets32(), 0);
  }
  // The zeros held under the names do not reach the wire: a key list is written as an array of its
  // names. "IsOperationList" is missing because the text did not send it and receiving adds no
  // default.
  EXPECT_EQ(json(parsed.get()),
            "{\"OperationType\" : \"-state\",\n\"ObjectType\" : \"T\",\n"
            "\"ObjectNames\" : [\"a\",\n\"B\",\n\"cluster-1:group-1\"]}");

  // Built by hand instead of parsed, so that the names are separate allocations owned by the list,
  // the case in which a text can be moved.
  std::unique_ptr<NVList> data(new NVList());
  data->append("OperationType", text_dup("-state"), 0);
  data->append("ObjectType", text_dup("T"), 0);
  VList* owned = texts({"x", "X", "y"});
  // Remembers the address of the first text before the record takes it, for the comparison after
  // the move.
  const char* x = owned->head()->getstr();
  data->append("ObjectNames", owned, 0);
  std::unique_ptr<TZQOperation> moved(TZQOperation::create_from_JSON_data(data.get()));
  // Frees the received tree before anything is read from the record. What the record did not take
  // over, such as the repeated "X", goes with it, and a name merely borrowed from the tree would
  // now dangle.
  data.reset();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(keys(moved->get_attributes(), "ObjectNames"), "x,y");
  NVElem* first = moved->get_attributes()->inquire("ObjectNames")->getnvlist()->head();
  // Compares addresses, not characters: the key must hold the very text the list owned. An equal
  // copy would fail here.
  EXPECT_EQ(first->name(), x);
  EXPECT_EQ(first->name_inline(), 0);
  EXPECT_EQ(first->gets32(), 0);
}

TEST(TZQOperation, ReceivedOptionsBecomeAKeyListOnFirstRead) {
  std::unique_ptr<TZQOperation> none = received(
      R"({"OperationType": "-online", "ObjectType": "ServiceGroup", "OperationOptions": []})");
  // An empty array reads as no options at all, so a caller needs to test for null only.
  EXPECT_EQ(none->get_operation_option(), nullptr);
  std::unique_ptr<TZQOperation> op = received(
      R"({"OperationType": "-online", "ObjectType": "ServiceGroup", "OperationOptions": ["-ignore", 4]})");
  // This call replaces the received value list with a key list inside the record, dropping the 4
  // because it is no text. Pointers to the old list must not be kept across it.
  NVList* options = op->get_operation_option();
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->is_key_list());
  EXPECT_EQ(keys(op->get_attributes(), "OperationOptions"), "-ignore");
  EXPECT_EQ(op->get_operation_option(), options);  // the record kept it
  EXPECT_TRUE(op->add_oper_option("-force"));
  EXPECT_FALSE(op->add_oper_option(""));
  EXPECT_EQ(keys(op->get_attributes(), "OperationOptions"), "-ignore,-force");
  // An empty received array gives way to the first option added.
  EXPECT_TRUE(none->add_oper_option("-force"));
  // The adder also has to cope with a received list that no read has turned into a key list; here
  // the key still ends up holding just the new option.
  EXPECT_EQ(keys(none->get_attributes(), "OperationOptions"), "-force");
}

TEST(TZQOperation, TaskContextIsAnIdPairOrATag) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-online", "ServiceGroup"));
  // Neither half of the pair is enough: an empty id with subtask 3 and id "T1" with subtask 0 both
  // leave the record without a context.
  op->set_task_context("", 3);
  op->set_task_context("T1", 0);
  EXPECT_EQ(op->get_task_context(), nullptr);
  op->set_task_context("T1", 3);
  EXPECT_STREQ(op->get_task_id(), "T1");
  EXPECT_EQ(op->get_subtask_id(), 3);
  EXPECT_EQ(op->get_task_tag(), nullptr);
  // The tag replaces the whole context instead of joining the pair, so the id then reads as null
  // and the subtask as 0.
  op->set_task_tag("tag");
  EXPECT_STREQ(op->get_task_tag(), "tag");
  EXPECT_EQ(op->get_task_id(), nullptr);
  EXPECT_EQ(op->get_subtask_id(), 0);
  std::unique_ptr<TZQOperation> bad = received(R"({"OperationType": "-a", "ObjectType": "T",
      "TaskContext": {"TaskId": "T", "SubtaskId": "7"}})");
  // The text "7" is not converted to a number; a subtask id of the wrong type reads like an absent
  // one.
  EXPECT_EQ(bad->get_subtask_id(), 0);
}

TEST(TZQOperation, NamesAndObjectsExcludeEachOther) {
  std::unique_ptr<TZQOperation> named(TZQOperation::create("-state", "ServiceGroup"));
  EXPECT_FALSE(named->add_object_name(""));
  EXPECT_TRUE(named->add_object_name("g1"));
  EXPECT_FALSE(named->add_object("g2"));
  std::unique_ptr<TZQOperation> objects(TZQOperation::create("-state", "ServiceGroup"));
  EXPECT_TRUE(objects->add_object("g2"));
  EXPECT_FALSE(objects->add_object_name("g1"));
  EXPECT_EQ(objects->get_object_names(), nullptr);
}

// An object filled through the object itself is the object filled through its name, and the
// same refusals hold.
TEST(TZQOperation, AnObjectFilledDirectlyIsWrittenAsOneFilledByName) {
  std::unique_ptr<TZQOperation> by_name(TZQOperation::create("-update", "ServiceGroup"));
  std::unique_ptr<TZQOperation> direct(TZQOperation::create("-update", "ServiceGroup"));
  // One list serves both records, so filling the first must leave its texts in place for the
  // second. The repeated "n1" is dropped in both.
  std::unique_ptr<VList> nodes(texts({"n1", "n2", "n1"}));
  ASSERT_TRUE(by_name->add_object("web"));
  EXPECT_TRUE(by_name->add_object_attribute("web", "Owner", "ops"));
  EXPECT_TRUE(by_name->add_object_attribute("web", "Priority", static_cast<s32>(2)));
  EXPECT_TRUE(by_name->add_object_attribute("web", "Nodes", nodes.get()));
  NVList* web = direct->add_object_record("web");
  ASSERT_NE(web, nullptr);
  // The returned pointer is the element held in "Objects", not a copy, so additions made through
  // it reach the JSON directly.
  EXPECT_EQ(direct->get_object("web"), web);
  EXPECT_TRUE(direct->add_object_attribute(web, "Owner", "ops"));
  EXPECT_TRUE(direct->add_object_attribute(web, "Priority", static_cast<s32>(2)));
  EXPECT_TRUE(direct->add_object_attribute(web, "Nodes", nodes.get()));
  EXPECT_FALSE(direct->add_object_attribute(web, "", "x"));
  // The cast picks the text overload, as a bare `nullptr` would fit the list overload equally
  // well.
  EXPECT_FALSE(direct->add_object_attribute(web, "Owner", static_cast<const char*>(nullptr)));
  // Here the cast settles the first argument, since a bare `nullptr` could also be an object name.
  EXPECT_FALSE(direct->add_object_attribute(static_cast<NVList*>(nullptr), "Owner", "x"));
  EXPECT_EQ(direct->add_object_record(""), nullptr);
  // Compared after the refused calls, so it also shows that they left no half-made attribute or
  // object behind.
  EXPECT_EQ(json(direct.get()), json(by_name.get()));
  std::unique_ptr<TZQOperation> named(TZQOperation::create("-state", "ServiceGroup"));
  ASSERT_TRUE(named->add_object_name("web"));
  EXPECT_EQ(named->add_object_record("db"), nullptr);  // names and objects exclude each other
}

TEST(TZQOperation, ObjectAttributesLandInTheirObjectWithoutCase) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-update", "ServiceGroup"));
  ASSERT_TRUE(op->add_object("web"));
  ASSERT_TRUE(op->add_object("db"));
  EXPECT_TRUE(op->add_object_attribute("WEB", "Owner", "ops"));
  EXPECT_TRUE(op->add_object_attribute("web", "Priority", static_cast<s32>(2)));
  std::unique_ptr<VList> nodes(texts({"n1", "n2", "n1"}));
  EXPECT_TRUE(op->add_object_attribute("Web", "Nodes", nodes.get()));
  EXPECT_FALSE(op->add_object_attribute("web", "", "x"));
  EXPECT_FALSE(op->add_object_attribute("none", "Owner", "x"));
  EXPECT_TRUE(op->add_object_attribute_name("db", "State"));
  EXPECT_TRUE(op->add_object_attribute_name("db", "state"));  // present: once
  EXPECT_FALSE(op->add_object_attribute("db", "Owner", "x"));  // names already asked for
  EXPECT_FALSE(op->add_object_attribute_name("web", "State"));  // values already given
  EXPECT_FALSE(op->add_object_attribute_name("db", ""));
  NVList* owner = op->get_object_attribute("web", "OWNER");
  ASSERT_NE(owner, nullptr);
  EXPECT_STREQ(owner->inquire("Value")->getstr(), "ops");
  // Owner, Priority and Nodes make three; the refused empty name added no record.
  EXPECT_EQ(op->get_object_attributes("web")->count(), 3);
  // A list value is stored under "Value" as a key list, so "n1", "n2", "n1" reads back as two
  // names.
  EXPECT_EQ(keys(op->get_object_attribute("web", "nodes"), "Value"), "n1,n2");
  EXPECT_EQ(keys(op->get_object("DB"), "AttributeNames"), "State");
  EXPECT_EQ(op->get_object_attribute_names("db")->count(), 1);
  // The value's type decides its JSON form: a text is quoted, 2 stays a number and the node list
  // becomes an array. "web" carries only "Attributes" and "db" only "AttributeNames", as the
  // refusals above demand.
  EXPECT_EQ(json(op.get()),
            "{\"OperationType\" : \"-update\",\n\"ObjectType\" : \"ServiceGroup\",\n"
            "\"IsOperationList\" : 0,\n\"Objects\" : [{\"ObjectName\" : \"web\",\n"
            "\"Attributes\" : [{\"AttributeName\" : \"Owner\",\n\"Value\" : \"ops\"}, "
            "{\"AttributeName\" : \"Priority\",\n\"Value\" : 2}, {\"AttributeName\" : \"Nodes\",\n"
            "\"Value\" : [\"n1\",\n\"n2\"]}]}, {\"ObjectName\" : \"db\",\n"
            "\"AttributeNames\" : [\"State\"]}]}");
}

TEST(TZQOperation, PeersReadVersionSeven) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-ping", "ObjectCache"));
  // The preset text makes a write visible: without version keys the formatter must leave the
  // buffer as it was, so a caller has to initialise it beforehand.
  char buf[32] = "untouched";
  op->get_source_version_str(buf, sizeof buf);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(op->get_source_major_min_version(), -1);
  op->set_source_version();
  EXPECT_EQ(op->get_source_major_min_version(), 0x70000);
  EXPECT_EQ(op->get_source_maint_ppatch_version(), 0);
  op->get_source_version_str(buf, sizeof buf);
  EXPECT_STREQ(buf, "7.0.0.0");
  EXPECT_FALSE(op->is_cli_operation());
  op->set_cli_operation(true);
  EXPECT_TRUE(op->is_cli_operation());
  std::unique_ptr<TZQOperation> odd = received(R"({"OperationType": "-a", "ObjectType": "T",
      "SourceMajorVersion": 65539, "SourceMaintVersion": 131076})");
  odd->get_source_version_str(buf, sizeof buf);
  EXPECT_STREQ(buf, "1.3.2.4");
}

TEST(TZQOperation, BatchesCarryWholeRecords) {
  std::unique_ptr<TZQOperation> batch(TZQOperation::create_list("-state", "ServiceGroup"));
  EXPECT_TRUE(batch->is_operation_list());
  std::unique_ptr<TZQOperation> one(TZQOperation::create("-online", "ServiceGroup"));
  one->add_object_name("g1");
  TZQOperation* two = TZQOperation::create("-offline", "ServiceGroup");
  EXPECT_TRUE(batch->add_operation_to_list(one.get(), true));
  EXPECT_TRUE(batch->add_operation_to_list(two, false));
  EXPECT_EQ(two->get_attributes()->count(), 0);  // taken over by the batch
  // The batch still holds the list that came from this record. Counting and writing the batch
  // after the delete shows that the list was handed over and not shared.
  TZQOperation::destroy_and_delete(two);
  EXPECT_FALSE(batch->add_operation_to_list(nullptr, false));
  ASSERT_NE(batch->get_operation_list(), nullptr);
  EXPECT_EQ(batch->get_operation_list()->count(), 2);
  EXPECT_NE(json(batch.get()).find("\"OperationList\" : [{\"OperationType\" : \"-online\""),
            std::string::npos);
  EXPECT_TRUE(batch->set_list_attribute("Extra", new VList(), false));
  EXPECT_TRUE(batch->add_attribute_obj_list("Extra", new NVList(), false));
  // The count of 1 shows that the object joined the list set a line earlier.
  EXPECT_EQ(batch->get_attribute_list("Extra")->count(), 1);
  // A key that exists but holds a text gives null, so callers need not check the kind themselves.
  EXPECT_EQ(batch->get_attribute_list("OperationType"), nullptr);
}

TEST(TZQOperation, AWrittenRecordReadsBackWithEveryKey) {
  // Names, objects and a snapshot exclude one another on the wire: one record for each.
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    std::unique_ptr<TZQOperation> op(TZQOperation::create_list("-update", "Tessarine"));
    op->set_cli_operation(true);
    op->set_source_cluster("c1");
    op->set_source_system("h1");
    op->set_source_version();
    // Quotes and a backslash must survive escaping on the way out and unescaping on the way back.
    op->set_object_context("ctx \"quoted\" \\ text");
    op->set_task_context("T1", 2);
    std::unique_ptr<VList> opts(texts({"-ignore", "-force"}));
    op->add_oper_options(opts.get());
    NVList map;
    map.append("-sys", text_dup("n1"), 0);
    map.append("-timeout", static_cast<s32>(30));
    map.append("-nodes", texts({"a", "b"}), 0);
    op->add_oper_options_map(&map);
    std::unique_ptr<TZQOperation> inner(TZQOperation::create("-online", "ServiceGroup"));
    // Handing over the inner record's list leaves `inner` empty, so its `unique_ptr` frees the
    // shell alone.
    op->add_operation_to_list(inner.get(), false);
    if (form == 0) {
      op->add_object_name("t1");
      op->add_object_name("t2");
    } else if (form == 1) {
      op->add_object("t1");
      op->add_object_attribute("t1", "Description", "d");
    } else {
      NVList* snapshot = new NVList();
      snapshot->append("Clusters", new VList(), 0);
      op->set_snapshot(snapshot);
    }
    std::string text = json(op.get());
    std::unique_ptr<TZQOperation> back = received(text);
    ASSERT_NE(back, nullptr);
    // Options come back as the array they were written as; read them as the key list.
    ASSERT_NE(back->get_operation_option(), nullptr);
    auto want = members(op->get_attributes());
    auto got = members(back->get_attributes());
    // Sixteen keys can occur, but names, objects and snapshot exclude one another, so each form
    // carries 13 common keys and one of those three.
    EXPECT_EQ(want.size(), 16u - 2u);
    // Has to ignore order: the written record has "IsOperationList" third, while a received one
    // puts it after the task context.
    EXPECT_EQ(got, want);
  }
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-a", "T"));
  EXPECT_FALSE(op->set_snapshot(nullptr));
}

TEST(TZQOperation, ATextTooLargeForTheBuilderIsNone) {
  model_testing::LogRecorder log;
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-display", "Task"));
  std::string name(100000, 'n');
  // The appended digit keeps the three names different. Equal names would be stored once, leaving
  // about 100,000 characters instead of 300,000.
  for (int i = 0; i < 3; ++i) op->add_object_name((name + std::to_string(i)).c_str());
  EXPECT_EQ(op->to_JSON(), nullptr);
  auto errors = log.texts(40129);
  ASSERT_EQ(errors.size(), 1u);
  // The message is built from the object label and the operation type, so the log tells which
  // record could not be written.
  EXPECT_NE(errors[0].find("TZQOperation [-display]"), std::string::npos) << errors[0];
}

}  // namespace
