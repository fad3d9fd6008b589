/*
 * Exercises the attribute store, the JSON writers and the object registry through `Thing`, a
 * minimal subclass that delegates its texts to the root. Most tests put an attribute in, look it
 * up in another case, and compare the JSON text or the joined names of a list. Ownership is tested
 * through the `ref()` of a source's elements after a call: 1 means the payload now belongs to the
 * object and the source only borrows it, 0 that the source still frees it. The registry tests
 * depend on the stale flag, which a test clears to play the part of a snapshot naming the object.
 */
#include "lib/common/BusinessObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectRegistry.h"
#include "lib/config/JSONTestSupport.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::LogRecorder;

// A registered class as the model's classes are: a key attribute and its list element.
class Thing : public BusinessObject {
 public:
  // The attribute list takes over the copy, since `borrowed` is false. "Key" goes in first and
  // therefore leads every JSON text expected below.
  explicit Thing(const char* key, bool runtime = false) : runtime_(runtime) {
    set_attribute("Key", text_dup(key), false);
  }
  // Replaces the root's collecting outright, so `visit_rt_attrs` plays no part here. The result 1
  // must go with an untouched `rt`: it is what keeps a "RuntimeAttributes" member out of the dump.
  s32 collect_rt_attrs(NVList* rt) const override {
    if (!runtime_ || rt == nullptr) return 1;
    rt->append("Count", static_cast<s32>(3));
    return 0;
  }
  // The root declares the writer pure virtual yet defines a body. The qualified call reaches that
  // body directly; an unqualified one would dispatch back here and recurse without end.
  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  const char* object_label() const override { return "thing"; }
  const char* registry_key() const { return get_attribute_str("Key"); }
  // Returned as a reference to the pointer, so that a caller can store or clear the element as
  // well as read it.
  VElem*& registry_entry() { return entry_; }

 protected:
  const char* message_name() const override { return registry_key(); }

 private:
  bool runtime_;
  VElem* entry_ = nullptr;
};

// Takes over the new[] text and frees it. A null, the writers' sign of failure, becomes "(null)",
// because building a std::string from a null pointer is undefined.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// Joins the names in list order, so comparisons also check the order. An empty list gives "" and a
// missing one "(none)", which keeps the two apart.
std::string names(const NVList* list) {
  if (list == nullptr) return "(none)";
  std::string out;
  for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
    out += std::string(out.empty() ? "" : ",") + e->name();
  }
  return out;
}

TEST(BusinessObject, DumpEndsInRuntimeAttributesOnlyWhenThereAreSome) {
  Thing plain("p");
  EXPECT_EQ(take(plain.get_dump_JSON()), take(plain.to_JSON()));
  Thing live("l", true);
  std::string dump = take(live.get_dump_JSON());
  EXPECT_EQ(dump, "{\"Key\" : \"l\",\n\"RuntimeAttributes\" : {\"Count\" : 3}}");
  // The dump puts the member into the object's own list while it writes; a leftover would show up
  // here and in the next `to_JSON`.
  EXPECT_EQ(live.get_attribute("RuntimeAttributes"), nullptr);
  EXPECT_EQ(take(live.to_JSON()), "{\"Key\" : \"l\"}");
}

TEST(BusinessObject, ATextAtTheBuilderCeilingIsNeverHandedOut) {
  LogRecorder log;
  Thing big("huge");
  // 300000 characters are enough to pass the string builder's ceiling, so both writers must give
  // null instead of a shortened text.
  big.set_attribute("Blob", text_dup(std::string(300000, 'x').c_str()), false);
  EXPECT_EQ(big.to_JSON(), nullptr);
  EXPECT_EQ(big.get_dump_JSON(), nullptr);
  auto errors = log.texts(40129);
  // One ERROR from each of the two writers. The check is an ASSERT because the next line indexes
  // the first entry.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("thing [huge]"), std::string::npos) << errors[0];
}

TEST(BusinessObject, AttributesAreFoundWithoutCase) {
  Thing t("k");
  EXPECT_TRUE(t.set_attribute("VMState", static_cast<s32>(4)));
  ASSERT_NE(t.get_attribute("vmstate"), nullptr);
  EXPECT_EQ(t.get_attribute("vmstate")->gets32(), 4);
  // Replacing changes the kind in place; an empty name changes nothing.
  EXPECT_TRUE(t.set_attribute("vmState", text_dup("up"), false));
  // The integer 4 gave way to the text under the same element, so the count stays at 2: "Key" and
  // "VMState".
  EXPECT_STREQ(t.get_attribute_str("VMSTATE"), "up");
  EXPECT_EQ(t.get_attributes()->count(), 2);
  EXPECT_FALSE(t.set_attribute("", static_cast<s32>(1)));
  // A refused call still consumes the owned text and frees it, so the caller must not free it
  // again.
  EXPECT_FALSE(t.set_attribute(nullptr, text_dup("x"), false));
  EXPECT_EQ(t.get_attributes()->count(), 2);
  EXPECT_FALSE(t.remove_attribute(""));
  EXPECT_FALSE(t.remove_attribute("Missing"));
  EXPECT_TRUE(t.remove_attribute("vmstate"));
  std::unique_ptr<NVList> copy(t.copy_attribute_list());
  EXPECT_EQ(names(copy.get()), "Key");
}

TEST(BusinessObject, KeyListsLoseTheirAttributeWithTheLastKey) {
  Thing t("k");
  EXPECT_TRUE(t.add_attribute_key("Tags", text_dup("a"), false));
  EXPECT_TRUE(t.add_attribute_key("Tags", text_dup("A"), false));  // present, without case
  EXPECT_EQ(names(t.get_attribute_keylist("Tags")), "a");
  EXPECT_TRUE(t.get_attribute_keylist("Tags")->is_key_list());
  EXPECT_FALSE(t.remove_attribute_key("Tags", "b"));
  // "a" was the only key, so the attribute goes with it and both lookups below give null.
  EXPECT_TRUE(t.remove_attribute_key("Tags", "a"));
  EXPECT_EQ(t.get_attribute_keylist("Tags"), nullptr);
  EXPECT_EQ(t.get_attribute("Tags"), nullptr);
  // A key list replaces an attribute of another kind; removing the keys of a text removes it.
  t.set_attribute("Mixed", text_dup("text"), false);
  // A text is no named-value list, so removing a single key is refused and leaves the attribute
  // alone; `remove_attribute_keys` does not look at the kind.
  EXPECT_FALSE(t.remove_attribute_key("Mixed", "text"));
  EXPECT_TRUE(t.remove_attribute_keys("Mixed"));
  EXPECT_EQ(t.get_attribute("Mixed"), nullptr);
  // The text "k" is replaced by a key list. From here `registry_key` gives null, since "Key" no
  // longer holds a text.
  EXPECT_TRUE(t.add_attribute_key("Key", text_dup("x"), false));
  EXPECT_EQ(names(t.get_attribute_keylist("Key")), "x");
  EXPECT_EQ(take(t.to_JSON()), "{\"Key\" : [\"x\"]}");
}

TEST(BusinessObject, KeysAndMapsMoveWhatTheSourceOwned) {
  Thing t("k");
  VList keys;
  keys.append(text_dup("n1"), 0);
  keys.append(text_dup("n1"), 0);
  keys.append(static_cast<s32>(5));
  // The literal goes in as borrowed, so the list does not free it; the cast only satisfies the
  // parameter type.
  keys.append(const_cast<char*>("lent"), 1);
  // Of the four elements, the first "n1" moves, the second is already present, 5 is no text and is
  // passed over, and "lent" is added: two keys result.
  ASSERT_TRUE(t.add_attribute_keys("Nodes", &keys, false));
  EXPECT_EQ(names(t.get_attribute_keylist("Nodes")), "n1,lent");
  // The first text moved (its element now borrows it), the repeat stayed the list's own.
  EXPECT_EQ(keys.inquire(0)->ref(), 1);
  EXPECT_EQ(keys.inquire(1)->ref(), 0);
  // Compares addresses, not contents: the key's name is the very text the source once owned, so it
  // was moved and not copied.
  EXPECT_EQ(t.get_attribute_keylist("Nodes")->head()->name(), keys.inquire(0)->getstr());
  t.set_attribute("Text", text_dup("t"), false);
  // Unlike `add_attribute_key`, which replaces an attribute of another kind, the calls for several
  // keys or a map refuse it and leave it unchanged.
  EXPECT_FALSE(t.add_attribute_keys("Text", &keys, false));
  EXPECT_FALSE(t.add_attribute_keys("Nodes", nullptr, false));

  NVList map;
  map.append("-sys", text_dup("n1"), 0);
  map.append("-timeout", static_cast<s32>(30));
  map.append("-table", new NVList(), 0);  // another kind: skipped
  VList* list = new VList();
  list->append(text_dup("a"), 0);
  map.append("-list", list, 0);
  ASSERT_TRUE(t.add_attribute_map("Options", &map, false, false));
  NVList again;
  again.append("-SYS", text_dup("n2"), 0);  // present: the first value stays
  // Names compare without case, so "-SYS" meets "-sys" and "n1" stays. The refused "n2" remains
  // the property of `again`, which frees it.
  ASSERT_TRUE(t.add_attribute_map("Options", &again, false, false));
  EXPECT_EQ(names(t.get_attribute_keylist("Options")), "-sys,-timeout,-list");
  EXPECT_STREQ(t.get_attribute_keylist("Options")->inquire("-sys")->getstr(), "n1");
  EXPECT_EQ(map.inquire("-sys")->ref(), 1);
  EXPECT_EQ(map.inquire("-list")->ref(), 1);
  EXPECT_EQ(map.inquire("-table")->ref(), 0);
  EXPECT_EQ(again.head()->ref(), 0);
  EXPECT_FALSE(t.add_attribute_map("Text", &map, false, false));
  EXPECT_FALSE(t.add_attribute_map("Options", nullptr, false, false));

  NVList item;
  // `item` lives on the stack and must go in as borrowed; owned, it would be deleted by the value
  // list.
  EXPECT_TRUE(t.add_object_to_list("Items", &item, true));
  EXPECT_TRUE(t.add_object_to_list("Items", new NVList(), false));
  EXPECT_FALSE(t.add_object_to_list("Text", &item, true));
  // A key list is written as an array of its names, a list with values as an object. The borrowed
  // and the owned item look alike in the text.
  EXPECT_EQ(take(t.to_JSON()),
            "{\"Key\" : \"k\",\n\"Nodes\" : [\"n1\",\n\"lent\"],\n\"Text\" : \"t\",\n"
            "\"Options\" : {\"-sys\" : \"n1\",\n\"-timeout\" : 30,\n\"-list\" : [\"a\"]},\n"
            "\"Items\" : [{}, {}]}");
}

// A JSON document's tree keeps its names and texts in its elements' own blocks: keys and maps
// taken from it are copies, which outlive the document.
TEST(BusinessObject, KeysAndMapsTakenFromAJSONDocumentOutliveIt) {
  Thing t("k");
  {
    json_testing::Parsed p(R"({"Nodes":["n1","n2","N1",5],"Options":{"-sys":"n1","-timeout":30,"-list":["a"]}})");
    ASSERT_TRUE(p.ok);
    NVList* doc = p.data->head()->getnvlist();
    VList* nodes = doc->inquire("Nodes")->getvlist();
    NVList* options = doc->inquire("Options")->getnvlist();
    // "N1" repeats "n1" without regard to case and 5 is no text, so two keys arrive.
    ASSERT_TRUE(t.add_attribute_keys("Nodes", nodes, false));
    ASSERT_TRUE(t.add_attribute_map("Options", options, false, false));
    EXPECT_EQ(nodes->head()->ref(), 0);  // copied, not moved
    EXPECT_EQ(options->inquire("-sys")->ref(), 0);
    EXPECT_EQ(options->inquire("-sys")->name_ref(), 0);
    EXPECT_EQ(options->inquire("-list")->ref(), 1);  // a list still moves
  }
  // The document was destroyed at the end of the block above; any name or text still pointing into
  // it would be read here after being freed.
  EXPECT_EQ(names(t.get_attribute_keylist("Nodes")), "n1,n2");
  EXPECT_EQ(take(t.to_JSON()),
            "{\"Key\" : \"k\",\n\"Nodes\" : [\"n1\",\n\"n2\"],\n"
            "\"Options\" : {\"-sys\" : \"n1\",\n\"-timeout\" : 30,\n\"-list\" : [\"a\"]}}");
}

// Validator for the next test: it accepts names of up to two bytes and needs a non-null one.
bool short_name(const char* name) { return std::strlen(name) <= 2; }

TEST(BusinessObject, AcquireAttributeMovesOneMemberOfItsKind) {
  Thing t("k");
  NVList source;
  source.append("Any", static_cast<s32>(1));
  source.append("Name", text_dup("n"), 0);
  VList* addrs = new VList();
  addrs->append(text_dup("ab"), 0);
  addrs->append(text_dup("long"), 0);
  source.append("Addresses", addrs, 0);
  VList* none = new VList();
  none->append(text_dup("longer"), 0);
  source.append("Refused", none, 0);
  NVList* map = new NVList();
  map->append("ok", static_cast<s32>(1));
  map->append("toolong", static_cast<s32>(2));
  source.append("Map", map, 0);

  // VTYPE_NULL accepts the integer whatever its kind, and the member leaves the source.
  EXPECT_TRUE(t.acquire_attribute(&source, "Any", VTYPE_NULL, nullptr, false));
  EXPECT_EQ(source.inquire("Any"), nullptr);
  EXPECT_FALSE(t.acquire_attribute(&source, "Name", VTYPE_S32, nullptr, false));
  EXPECT_NE(source.inquire("Name"), nullptr);  // the wrong kind stays in the source
  EXPECT_TRUE(t.acquire_attribute(&source, "Name", VTYPE_STR, nullptr, false));
  // "ab" has two bytes and passes, "long" has four and is dropped, so the key list holds one name.
  EXPECT_TRUE(t.acquire_attribute(&source, "Addresses", VTYPE_NVLIST, short_name, true));
  EXPECT_NE(source.inquire("Addresses"), nullptr);  // converted, the source keeps its array
  EXPECT_EQ(names(t.get_attribute_keylist("Addresses")), "ab");
  EXPECT_TRUE(t.get_attribute_keylist("Addresses")->is_key_list());
  // The only text, "longer", is refused. With nothing left to keep, the call fails instead of
  // storing an empty key list.
  EXPECT_FALSE(t.acquire_attribute(&source, "Refused", VTYPE_NVLIST, short_name, true));
  // Without `key_list` the named-value list itself moves, and the validator then filters its
  // member names: "ok" stays, "toolong" goes.
  EXPECT_TRUE(t.acquire_attribute(&source, "Map", VTYPE_NVLIST, short_name, false));
  EXPECT_EQ(names(t.get_attribute_keylist("Map")), "ok");
  EXPECT_FALSE(t.acquire_attribute(&source, "Missing", VTYPE_NULL, nullptr, false));
}

// However an attribute arrives, an object keeps no copy of a name that the model's objects
// keep (every group has a "State"): all objects share one. Other names, and a model name
// given in another case, stay each object's own copy, as they were given. Nothing leaks.
TEST(BusinessObject, ObjectsShareOneCopyOfEachModelAttributeName) {
  // One way for an attribute to arrive: `how` labels a failure, `add` stores an attribute under
  // the given name by that way.
  struct Row {
    const char* how;
    std::function<void(Thing&, const char*)> add;
  };
  const std::vector<Row> rows = {
      {"an integer", [](Thing& t, const char* n) { t.set_attribute(n, static_cast<s32>(1)); }},
      {"a text", [](Thing& t, const char* n) { t.set_attribute(n, text_dup("v"), false); }},
      {"a key", [](Thing& t, const char* n) { t.add_attribute_key(n, text_dup("k"), false); }},
      {"keys",
       [](Thing& t, const char* n) {
         VList keys;
         keys.append(text_dup("k"), 0);
         t.add_attribute_keys(n, &keys, false);
       }},
      {"a map",
       [](Thing& t, const char* n) {
         NVList map;
         map.append("x", static_cast<s32>(1));
         t.add_attribute_map(n, &map, false, false);
       }},
      {"an object of a list", [](Thing& t, const char* n) { t.add_object_to_list(n, new NVList(), false); }},
      {"a record's member of any kind",
       [](Thing& t, const char* n) {
         // The record dies when the lambda returns, so an attribute still using the record's copy
         // of the name would be left with a dangling pointer.
         NVList record;
         record.append(n, static_cast<s32>(1));
         t.acquire_attribute(&record, n, VTYPE_NULL, nullptr, false);
       }},
      {"a record's member of its kind",
       [](Thing& t, const char* n) {
         NVList record;
         record.append(n, text_dup("v"), 0);
         t.acquire_attribute(&record, n, VTYPE_STR, nullptr, false);
       }},
      {"a record's array as a key list",
       [](Thing& t, const char* n) {
         NVList record;
         VList* keys = new VList();
         keys->append(text_dup("k"), 0);
         record.append(n, keys, 0);
         // With a null validator the text "k" is accepted, so the array does become a key list.
         t.acquire_attribute(&record, n, VTYPE_NVLIST, nullptr, true);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    // Both counts are taken before the block that creates the objects and compared after it has
    // destroyed them, so an element or text left behind shows as a difference.
    const s32 misc = tzq_mem.count(MEM_MISC);
    const s32 elements = tzq_mem.count(MEM_NVELEM);
    {
      Thing a("a"), b("b");
      for (const char* name : {"State", "ServiceGroupList", "Colour"}) {
        row.add(a, name);
        row.add(b, name);
      }
      // Gives the stored name pointer itself, or null when the attribute is missing; hence the
      // ASSERTs before it is read as text.
      auto name_of = [](const Thing& t, const char* name) {
        NVElem* e = t.get_attribute(name);
        return e != nullptr ? e->name() : nullptr;
      };
      for (const char* shared : {"State", "ServiceGroupList"}) {
        ASSERT_NE(name_of(a, shared), nullptr) << shared;
        EXPECT_STREQ(name_of(a, shared), shared);
        // Both sides are `const char*`, so this compares addresses: equal means one shared copy.
        // The line before compares the spelling.
        EXPECT_EQ(name_of(a, shared), name_of(b, shared)) << shared;
      }
      ASSERT_NE(name_of(a, "Colour"), nullptr);
      EXPECT_NE(name_of(a, "Colour"), name_of(b, "Colour"));
      Thing c("c"), d("d");
      // The lookup by "State" finds this attribute, but the spelling given is kept, so it cannot
      // use the shared copy and each object has its own.
      row.add(c, "sTATE");
      row.add(d, "sTATE");
      ASSERT_NE(name_of(c, "State"), nullptr);
      EXPECT_STREQ(name_of(c, "State"), "sTATE");
      EXPECT_NE(name_of(c, "State"), name_of(d, "State"));
      const std::string text = take(a.to_JSON());
      EXPECT_NE(text.find("\"State\" : "), std::string::npos) << text;
    }
    EXPECT_EQ(tzq_mem.count(MEM_NVELEM), elements);
    EXPECT_EQ(tzq_mem.count(MEM_MISC), misc);
  }
}

TEST(BusinessObject, ObjectNamesRefuseSeparatorsControlsAndOptionWords) {
  // "a-b" passes and "-x" does not, since a hyphen counts only at the start. The byte 0x7f is
  // refused as a control character although it lies above the printable range.
  struct Row {
    const char* name;
    bool valid;
  } rows[] = {{"c1", true},        {"a-b", true},      {"grp_1.x", true}, {"", false},
              {nullptr, false},    {"a:b", false},     {"a>b", false},    {"-x", false},
              {"tab\there", false}, {"del\x7f", false}, {"nl\n", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name != nullptr ? row.name : "(null)");
    EXPECT_EQ(BusinessObject::is_valid_object_name(row.name), row.valid);
  }
  char buf[8];
  // Eight bytes hold seven characters and the terminator: "a", two "?" for the control characters,
  // then "bcde"; "fgh" is cut off.
  EXPECT_STREQ(BusinessObject::printable("a\x01\nbcdefgh", buf, sizeof buf), "a??bcde");
}

TEST(ObjectRegistry, SweepsRemoveWhatNoSnapshotNamedAgain) {
  HashTable::init();
  ObjectRegistry<Thing> registry("TZQ_Test_Things", 7);
  ASSERT_TRUE(registry.init());
  for (const char* key : {"a", "b", "c"}) {
    Thing* t = new Thing(key);
    ASSERT_TRUE(registry.add(t));
    // Objects start out stale, so without this the first sweep would remove all three.
    t->set_stale(false);
  }
  Thing dup("A");
  EXPECT_FALSE(registry.add(&dup));  // keys compare without case
  // The list keeps the order of adding, so "b" is at position 1; the lookup must give that same
  // object.
  EXPECT_EQ(registry.find("B"), registry.list()->inquire(1)->getobject());
  EXPECT_EQ(registry.find(nullptr), nullptr);
  registry.remove_stale();  // all fresh: kept, and stale again
  EXPECT_EQ(registry.count(), 3);
  // The sweep before left all three stale. Only "b" is made fresh, so the next sweep removes "a"
  // and "c" and marks "b" stale again.
  registry.find("b")->set_stale(false);  // the next snapshot names only "b"
  registry.remove_stale();
  EXPECT_EQ(registry.count(), 1);
  EXPECT_EQ(registry.find("a"), nullptr);
  EXPECT_NE(registry.find("b"), nullptr);
  registry.remove_stale();  // no snapshot in between: the rest goes
  EXPECT_EQ(registry.count(), 0);
  Thing* last = new Thing("z");
  ASSERT_TRUE(registry.add(last));
  // `remove` takes the pointer by reference and clears it, so the repeated call below passes null
  // and gets false.
  EXPECT_TRUE(registry.remove(last));
  EXPECT_EQ(last, nullptr);
  EXPECT_FALSE(registry.remove(last));
  registry.destroy();
  EXPECT_EQ(registry.list(), nullptr);
}

TEST(ObjectRegistry, ATakenTableNameIsRefused) {
  HashTable::init();
  ObjectRegistry<Thing> first("TZQ_Test_Taken", 7);
  ObjectRegistry<Thing> second("TZQ_Test_Taken", 7);
  ASSERT_TRUE(first.init());
  // The name is held by the first registry's table. The second stays unready, and its `add` and
  // `find` must then refuse quietly instead of using a table it does not have.
  EXPECT_FALSE(second.init());
  EXPECT_FALSE(second.ready());
  Thing t("x");
  EXPECT_FALSE(second.add(&t));
  EXPECT_EQ(second.find("x"), nullptr);
  first.destroy();
  // The name is free again once its table is gone.
  EXPECT_TRUE(second.init());
  second.destroy();
}

}  // namespace
