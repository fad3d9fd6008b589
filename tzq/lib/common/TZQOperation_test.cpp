#include "lib/common/TZQOperation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

std::string json(const TZQOperation* op) {
  char* text = op->to_JSON();
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// The names of the key list under `key`, joined by ",".
std::string keys(NVList* list, const char* key) {
  NVElem* e = list->inquire(key);
  if (e == nullptr || e->vtype() != VTYPE_NVLIST) return "(none)";
  std::string out;
  for (NVElem* k = e->getnvlist()->head(); k != nullptr; k = k->next()) {
    out += std::string(out.empty() ? "" : ",") + k->name();
  }
  return out;
}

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
  EXPECT_EQ(json(op.get()),
            "{\"OperationType\" : \"-stop\",\n\"ObjectType\" : \"Daemon\",\n"
            "\"IsOperationList\" : 0}");
  EXPECT_STREQ(op->object_label(), "TZQOperation");
}

TEST(TZQOperation, ObjectNamesDropRepeatsAndEmptyNames) {
  std::unique_ptr<TZQOperation> op(TZQOperation::create("-state", "Tessarine"));
  std::unique_ptr<VList> names(texts({"a", "a", "", "b"}));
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
  std::unique_ptr<VList> attrs(texts({"State", "Owner", "State"}));
  EXPECT_TRUE(op->add_object_attribute_names("SG1", attrs.get()));  // name without case
  EXPECT_FALSE(op->add_object_attribute_names("other", attrs.get()));
  std::unique_ptr<VList> names(texts({"x"}));
  EXPECT_FALSE(op->add_object_names(names.get()));
  op->set_cli_operation(true);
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
  NVList map;
  map.append("-sys", text_dup("n1"), 0);
  map.append("-timeout", static_cast<s32>(30));
  EXPECT_TRUE(op->add_oper_options_map(&map));
  NVList again;
  again.append("-sys", text_dup("n2"), 0);
  EXPECT_TRUE(op->add_oper_options_map(&again));
  EXPECT_FALSE(op->add_oper_options_map(nullptr));
  op->set_task_tag("");
  EXPECT_EQ(op->get_attributes()->inquire("TaskContext"), nullptr);
  op->set_task_tag("t1");
  EXPECT_FALSE(op->set_source_cluster(""));
  EXPECT_TRUE(op->set_source_cluster("c1"));
  EXPECT_EQ(json(op.get()),
            "{\"OperationType\" : \"-online\",\n\"ObjectType\" : \"ServiceGroup\",\n"
            "\"IsOperationList\" : 0,\n\"OperationOptions\" : [\"-ignore\",\n\"-sync\"],\n"
            "\"OperationOptionsMap\" : {\"-timeout\" : 30,\n\"-sys\" : \"n2\"},\n"
            "\"TaskContext\" : {\"Tag\" : \"t1\"},\n\"SourceCluster\" : \"c1\"}");
  // A given context replaces the tag and belongs to the record.
  NVList* context = new NVList();
  context->append("TaskId", text_dup("T9"), 0);
  op->set_task_context(context);
  EXPECT_NE(json(op.get()).find("\"TaskContext\" : {\"TaskId\" : \"T9\"}"), std::string::npos);
}

}  // namespace
