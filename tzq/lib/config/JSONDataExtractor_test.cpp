#include "lib/config/JSONDataExtractor.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/JSONTestSupport.h"
#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using container_testing::LiveBlocks;
using json_testing::new_text;
using json_testing::Parsed;

// A compact picture of a value for comparisons: s8:1, s32:-5, "text", [..], {name=..}.
std::string describe(const ValueElem* v);

std::string describe_list(const VList* l) {
  std::string out = "[";
  for (const VElem* e = l->head(); e; e = e->next()) {
    if (e != l->head()) out += ",";
    out += describe(e->value());
  }
  return out + "]";
}

std::string describe_nvlist(const NVList* l) {
  std::string out = "{";
  for (const NVElem* e = l->head(); e; e = e->next()) {
    if (e != l->head()) out += ",";
    out += std::string(e->name()) + "=" + describe(e->value());
  }
  return out + "}";
}

std::string describe(const ValueElem* v) {
  switch (v->vtype()) {
    case VTYPE_S8: return "s8:" + std::to_string(v->gets8());
    case VTYPE_S32: return "s32:" + std::to_string(v->gets32());
    case VTYPE_STR: return "\"" + std::string(v->getstr()) + "\"";
    case VTYPE_VLIST: return describe_list(v->getvlist());
    case VTYPE_NVLIST: return describe_nvlist(v->getnvlist());
    default: return "?" + std::to_string(v->vtype());
  }
}

// The extracted result, or "null" when there is none, or the parse error.
std::string extract(const std::string& text) {
  Parsed p(text);
  if (!p.ok) return "error " + std::to_string(p.error.parse_error());
  return p.data ? describe_list(p.data) : "null";
}

TEST(JSONDataExtractor, BuildsTheDataModel) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"object of four members", R"({"a":1,"b":"x","c":true,"d":null})",
       R"([{a=s32:1,b="x",c=s8:1,d=""}])"},
      {"false", R"({"f":false})", "[{f=s8:0}]"},
      {"empty object", "{}", "[{}]"},
      {"empty array", "[]", "[]"},
      {"empty input", "", "null"},
      {"blanks only", " \n ", "null"},
      {"fraction dropped with its member", R"({"a":1.5,"b":2})", "[{b=s32:2}]"},
      {"exponent dropped at the end", R"({"b":2,"a":1e3})", "[{b=s32:2}]"},
      {"number with fraction dropped in an array", "[1,2.5,3]", "[s32:1,s32:3]"},
      {"repeated name keeps its first value", R"({"a":1,"a":2})", "[{a=s32:1}]"},
      {"names compare without case", R"({"a":1,"A":2})", "[{a=s32:1}]"},
      {"repeats among several names", R"({"ab":1,"b":2,"AB":3,"c":4,"b":5})", "[{ab=s32:1,b=s32:2,c=s32:4}]"},
      {"names of one digest both kept", R"({"xabcd":1,"yabcd":2,"xABCD":3})", "[{xabcd=s32:1,yabcd=s32:2}]"},
      {"repeated name with a list value", R"({"a":1,"a":[1,{"x":2}]})", "[{a=s32:1}]"},
      {"two integers", "[1,2]", "[s32:1,s32:2]"},
      {"two arrays", "[[1],[2]]", "[[s32:1],[s32:2]]"},
      {"nesting", R"([{"a":[1,{}]}])", "[{a=[s32:1,{}]}]"},
      {"object members of every kind", R"({"o":{"p":{"q":[]}},"l":[[],{}],"s":"t"})",
       R"([{o={p={q=[]}},l=[[],{}],s="t"}])"},
      {"limits of the integer range", "[2147483647,-2147483648,-0]",
       "[s32:2147483647,s32:-2147483648,s32:0]"},
      {"integer out of range is an error", R"({"n":2147483648})", "error 2"},
      {"escapes decoded in values", R"(["a\"b\\c\/d\b\f\n\r\t"])", "[\"a\"b\\c/d\b\f\n\r\t\"]"},
      {"escapes decoded in names", R"({"k\"\\":1})", "[{k\"\\=s32:1}]"},
      {"unicode escapes become UTF-8", R"(["\u00e9\u20AC\uD83D\uDE00\u0001"])",
       "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x01\"]"},
      {"raw UTF-8 kept", "[\"\xc3\xa9\"]", "[\"\xc3\xa9\"]"},
      {"end inside the top-level array", "[1,2", "error 6"},
      {"end after an object's first member", R"({"a":"x")", "error 6"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(extract(r.text), r.expected) << r.name << ": " << r.text;
  }
}

std::string wide_object(int members, const std::string& tail) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + tail + "}";
}

TEST(JSONDataExtractor, WideObjectsStillKeepTheFirstValueOfARepeatedName) {
  // Past a few dozen members the repeated-name check uses an index; it must agree with the
  // list's own rule (first value kept, names without case).
  Parsed p(wide_object(100, R"("K5":-1,"k99":"x","k0":[1],"new":{"a":1},"NEW":2,"k100":7)"));
  ASSERT_TRUE(p.ok) << p.error.to_string();
  NVList* o = p.data->head()->getnvlist();
  EXPECT_EQ(o->count(), 102);
  EXPECT_EQ(o->inquire("k5")->gets32(), 5);
  EXPECT_EQ(o->inquire("k99")->vtype(), VTYPE_S32);
  EXPECT_EQ(o->inquire("k0")->gets32(), 0);
  EXPECT_EQ(o->inquire("new")->vtype(), VTYPE_NVLIST);
  EXPECT_EQ(o->inquire("k100")->gets32(), 7);
  EXPECT_STREQ(o->tail()->name(), "k100");
}

// The wide objects' index folds case a word at a time: a name repeated in other case, at any
// length and in any byte of a word, is still found; names that only look alike are not.
TEST(JSONDataExtractor, WideObjectsFindARepeatInOtherCaseAtEveryLength) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::string members;
  for (size_t len = 1; len <= letters.size(); ++len) {
    std::string upper = letters.substr(0, len);
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    members += "\"" + letters.substr(0, len) + "\":" + std::to_string(len) + ",\"" + upper + "\":-1,";
  }
  // Neighbours of the letters, and bytes from 0x80 whose low bits are letters, do not fold.
  members += R"("@[`{":1,"`{@[":2,"\u00c1":3,"\u00e1":4,"\u00C1":5)";
  Parsed p(wide_object(40, members));
  ASSERT_TRUE(p.ok) << p.error.to_string();
  NVList* o = p.data->head()->getnvlist();
  EXPECT_EQ(o->count(), 40 + 26 + 4);
  for (size_t len = 1; len <= letters.size(); ++len) {
    NVElem* e = o->inquire(letters.substr(0, len).c_str());
    ASSERT_NE(e, nullptr) << len;
    EXPECT_EQ(e->gets32(), static_cast<s32>(len));
  }
  EXPECT_EQ(o->inquire("`{@[")->gets32(), 2);
  EXPECT_EQ(o->inquire("\xc3\xa1")->gets32(), 4);
}

// Objects of every width around the index's start, with names repeated in other case (and
// spelled with escape sequences) before and after the index takes over, at the start, in the
// middle and at the end: each keeps the first value of a name, in the order of first use, as
// a model of the rule computes it.
TEST(JSONDataExtractor, WideObjectsWithManyRepeatsAgreeWithTheRule) {
  std::mt19937 random(7);
  for (int width : {1, 2, 31, 32, 33, 64, 65, 300, 5000}) {
    SCOPED_TRACE(width);
    std::vector<std::string> distinct;
    for (int i = 0; i < width; ++i) distinct.push_back("Name" + std::to_string(i) + (i % 3 ? "x" : "LONGER_NAME"));
    std::string text = "{";
    std::vector<std::pair<std::string, std::string>> model;  // folded name, value
    auto fold = [](std::string n) {
      for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return n;
    };
    const int members = width * 2;
    for (int m = 0; m < members; ++m) {
      // Each name first appears in order; later members repeat one seen before, chosen among
      // the first, the last and any one.
      const int seen = std::min(m, width);
      int pick = m < width ? m : 0;
      if (m >= width) {
        const int kind = m % 3;
        pick = kind == 0 ? 0 : kind == 1 ? seen - 1 : static_cast<int>(random() % seen);
      }
      std::string name = distinct[pick];
      if (m >= width || random() % 4 == 0) {
        for (char& c : name) {
          if (random() % 2 && std::isalpha(static_cast<unsigned char>(c)))
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
        }
      }
      std::string spelled = name;
      if (random() % 5 == 0) spelled = "\\u00" + std::string(1, "0123456789abcdef"[name[0] >> 4]) +
                                       std::string(1, "0123456789abcdef"[name[0] & 15]) + name.substr(1);
      const std::string value = std::to_string(m);
      text += (m ? "," : "") + std::string("\"") + spelled + "\":" + value;
      const std::string folded = fold(name);
      bool present = false;
      for (const auto& [n, v] : model) present = present || n == folded;
      if (!present) model.push_back({folded, "s32:" + value});
      if (m < width) {
        ASSERT_FALSE(present) << name;
      }
    }
    text += "}";
    Parsed p(text);
    ASSERT_TRUE(p.ok) << p.error.to_string();
    const NVList* o = p.data->head()->getnvlist();
    ASSERT_EQ(o->count(), static_cast<s32>(model.size()));
    size_t i = 0;
    for (const NVElem* e = o->head(); e != nullptr; e = e->next(), ++i) {
      EXPECT_EQ(fold(e->name()), model[i].first);
      EXPECT_EQ(describe(e->value()), model[i].second) << e->name();
    }
  }
}

// Names chosen to collide under the index's first seed (one hash slot for all) cost a bounded
// amount of work each, not one look at every name before them: the check counts its probes.
TEST(JSONDataExtractor, NamesChosenToCollideStayLinear) {
  constexpr int kNames = 1500;
  std::vector<std::string> names;
  for (u32 i = 0; names.size() < kNames; ++i) {
    const std::string name = "c" + std::to_string(i);
    if ((JSONDataExtractor::name_slot_hash(name.data(), name.size()) & 0xFFF) == 0) names.push_back(name);
  }
  std::string text = "{";
  for (int i = 0; i < kNames; ++i) text += "\"" + names[i] + "\":" + std::to_string(i) + ",";
  // Each repeated in other case at the end: found, and the first value kept.
  for (int i = 0; i < kNames; ++i) text += "\"C" + names[i].substr(1) + "\":-1" + (i + 1 < kNames ? "," : "");
  text += "}";
  JSONParser parser(new_text(text));
  JSONDataExtractor extractor;
  parser.set_event_handler(&extractor);
  ParseError pe;
  ASSERT_TRUE(parser.parse(pe));
  VList* data = extractor.extract_data();
  ASSERT_NE(data, nullptr);
  const NVList* o = data->head()->getnvlist();
  EXPECT_EQ(o->count(), kNames);
  int i = 0;
  for (const NVElem* e = o->head(); e != nullptr; e = e->next(), ++i) EXPECT_EQ(e->gets32(), i);
  // A table of one run would take about kNames * kNames / 2 probes for the names alone.
  EXPECT_LT(extractor.name_probes_made(), 40u * 2 * kNames);
  delete data;
}

TEST(JSONDataExtractor, ObjectsOwnTheirNames) {
  Parsed p(R"({"a":{"b":1}})");
  ASSERT_TRUE(p.ok);
  ASSERT_NE(p.data, nullptr);
  NVList* outer = p.data->head()->getnvlist();
  EXPECT_FALSE(outer->get_name_ref());
  EXPECT_EQ(outer->head()->name_ref(), 0);
  NVList* inner = outer->head()->getnvlist();
  EXPECT_EQ(inner->head()->name_ref(), 0);
  EXPECT_EQ(outer->head()->ref(), 0);  // owned
}

// True when every element of the tree below `l` was carved from the document's pools.
bool all_pooled(const VList* l);
bool all_pooled(const ValueElem* v) {
  if (v->vtype() == VTYPE_VLIST) return all_pooled(v->getvlist());
  if (v->vtype() != VTYPE_NVLIST) return true;
  for (const NVElem* e = v->getnvlist()->head(); e; e = e->next())
    if (!e->pooled() || !all_pooled(e->value())) return false;
  return true;
}
bool all_pooled(const VList* l) {
  for (const VElem* e = l->head(); e; e = e->next())
    if (!e->pooled() || !all_pooled(e->value())) return false;
  return true;
}

// Every member is carved from the document's chunks with its name and, for a text, the text;
// every text of an array with its element: no name or text has an array of its own, and the
// tree takes a few chunks, not a block per element. Escaped names and texts are decoded as
// before, wide objects included.
TEST(JSONDataExtractor, EachMemberIsCarvedWithItsNameAndText) {
  const std::string text = std::string("[") +
                           R"({"plain":"text","esc\"aped":"a\n\u00e9\"b","n":null,"t":true,"i":-12,)" +
                           R"("\u0041rr":["x","\t",7,{}],"o":{"in":"side"},"":""},)" +
                           wide_object(40, R"("k\u0031":"repeat","w\u00e9":"wide")") + R"(,"top",null])";
  const s32 misc = tzq_mem.count(MEM_MISC);
  const s32 nvelems = tzq_mem.count(MEM_NVELEM);
  const s32 velems = tzq_mem.count(MEM_VELEM);
  const s32 nvlists = tzq_mem.count(MEM_NVLIST);
  const s32 vlists = tzq_mem.count(MEM_VLIST);
  const LiveBlocks before = LiveBlocks::take();
  {
    Parsed p(text);
    // Counted before anything else allocates: the test's own texts are of the same type.
    const s32 misc_held = tzq_mem.count(MEM_MISC) - misc;
    ASSERT_TRUE(p.ok) << p.error.to_string();
    EXPECT_EQ(misc_held, 0);
    // 50 members, 8 array elements and their lists in one or two chunks (sized for the
    // text, then doubled), counted as member blocks; the result list is a block of its own.
    const s32 chunks = tzq_mem.count(MEM_NVELEM) - nvelems;
    EXPECT_GE(chunks, 1);
    EXPECT_LE(chunks, 2);
    EXPECT_EQ(tzq_mem.count(MEM_VELEM) - velems, 0);
    EXPECT_EQ(tzq_mem.count(MEM_NVLIST) - nvlists, 0);
    EXPECT_EQ(tzq_mem.count(MEM_VLIST) - vlists, 1);
    EXPECT_TRUE(all_pooled(p.data));
    NVList* first = p.data->head()->getnvlist();
    EXPECT_EQ(describe_nvlist(first),
              "{plain=\"text\",esc\"aped=\"a\n\xc3\xa9\"b\",n=\"\",t=s8:1,i=s32:-12,"
              "Arr=[\"x\",\"\t\",s32:7,{}],o={in=\"side\"},=\"\"}");
    for (NVElem* e = first->head(); e != nullptr; e = e->next()) {
      EXPECT_EQ(e->name_inline(), 1) << e->name();
      EXPECT_EQ(e->name_ref(), 0) << e->name();
      if (e->vtype() == VTYPE_STR) {
        EXPECT_EQ(e->str_inline(), 1) << e->name();
      }
    }
    NVList* wide = p.data->inquire(1)->getnvlist();
    EXPECT_EQ(wide->count(), 41);
    EXPECT_EQ(wide->inquire("k1")->gets32(), 1);
    EXPECT_STREQ(wide->inquire("W\xc3\xa9")->getstr(), "wide");
    EXPECT_STREQ(p.data->inquire(2)->getstr(), "top");
    EXPECT_EQ(p.data->inquire(2)->str_inline(), 1);
  }
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

// What a caller takes out of the tree outlives it: a detached member, a list taken over, a
// text taken with take_str.
TEST(JSONDataExtractor, PartsTakenOutOfTheTreeOutliveIt) {
  const LiveBlocks before = LiveBlocks::take();
  NVElem* member = nullptr;
  NVList* inner = nullptr;
  char* taken = nullptr;
  {
    Parsed p(R"({"name":"value","list":{"a":"b"},"t":"taken"})");
    ASSERT_TRUE(p.ok);
    NVList* o = p.data->head()->getnvlist();
    member = o->detach_nvelem("name");
    NVElem* l = o->inquire("list");
    inner = l->getnvlist();
    l->set_ref(1);
    taken = o->inquire("t")->value()->take_str();
  }
  EXPECT_STREQ(member->name(), "name");
  EXPECT_STREQ(member->getstr(), "value");
  EXPECT_STREQ(inner->inquire("a")->getstr(), "b");
  EXPECT_STREQ(taken, "taken");
  delete member;
  delete inner;
  delete[] taken;
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

// "" when the chunks of documents (blocks of the element and list types) live now are the
// ones live at `before`; else what differs. Other blocks are left out: the test's own
// vectors, threads and texts come from the allocator too.
std::string chunk_diff(const LiveBlocks& before) {
  const LiveBlocks now = LiveBlocks::take();
  std::string out;
  for (s32 type : {MEM_NVELEM, MEM_VELEM, MEM_NVLIST, MEM_VLIST}) {
    const s32 grew = before.grew(now, type);
    if (grew != 0) out += std::string(Mem_names[type]) + ": " + std::to_string(grew) + "\n";
  }
  return out;
}

// A document whose parts share its chunks: texts, integers, an object and an array as members,
// and array elements of each kind.
const char kShared[] =
    R"({"name":"value","n":7,"obj":{"a":"b","c":[1,"two"]},"arr":["x",{"y":"z"},[3]],"t":true,"last":"one"})";

// The tree of a document and the parts taken out of it are freed in every order, the
// extractor gone first: each part stays whole until its own free, the document's chunks stay
// while any part lives, and the last free gives every chunk back.
TEST(JSONDataExtractor, PooledPartsFreedInEveryOrderAfterTheDocument) {
  enum Part { kTree, kMember, kObject, kArray };
  std::vector<int> order = {kTree, kMember, kObject, kArray};
  do {
    const LiveBlocks before = LiveBlocks::take();
    VList* tree = nullptr;
    NVElem* member = nullptr;  // a detached member with its name and text
    NVList* object = nullptr;  // a sub-object taken over
    VList* array = nullptr;    // a nested array taken over
    {
      Parsed p(kShared);
      ASSERT_TRUE(p.ok);
      std::swap(tree, p.data);
    }
    NVList* o = tree->head()->getnvlist();
    member = o->detach_nvelem("name");
    NVElem* obj = o->inquire("obj");
    object = obj->getnvlist();
    obj->set_ref(1);
    VElem* inner = o->inquire("arr")->getvlist()->tail();
    array = inner->getvlist();
    inner->set_ref(1);
    ASSERT_TRUE(member->pooled() && object->pooled() && array->pooled());
    ASSERT_TRUE(object->head()->pooled() && array->head()->pooled());
    for (size_t i = 0; i < order.size(); ++i) {
      // What is still alive reads as parsed: its chunks are still there.
      if (member != nullptr) {
        EXPECT_STREQ(member->name(), "name");
        EXPECT_STREQ(member->getstr(), "value");
      }
      if (object != nullptr) {
        EXPECT_STREQ(object->inquire("a")->getstr(), "b");
        EXPECT_STREQ(object->inquire("c")->getvlist()->tail()->getstr(), "two");
      }
      if (array != nullptr) {
        EXPECT_EQ(array->head()->gets32(), 3);
      }
      if (tree != nullptr) {
        EXPECT_STREQ(tree->head()->getnvlist()->inquire("last")->getstr(), "one");
      }
      EXPECT_NE(chunk_diff(before), "");
      switch (order[i]) {
        case kTree: delete tree; tree = nullptr; break;
        case kMember: delete member; member = nullptr; break;
        case kObject: delete object; object = nullptr; break;
        case kArray: delete array; array = nullptr; break;
      }
    }
    EXPECT_EQ(chunk_diff(before), "");
  } while (std::next_permutation(order.begin(), order.end()));
}

// Parts of many documents are freed by other threads while the reading thread goes on: the
// chunks' counts are shared, and every chunk goes back once all its parts are gone.
TEST(JSONDataExtractor, PooledPartsFreedAcrossThreads) {
  constexpr int kDocuments = 200;
  constexpr int kFreers = 3;
  std::string text = "[";
  for (int i = 0; i < 60; ++i) {
    if (i > 0) text += ",";
    text += R"({"k":"v)" + std::to_string(i) + R"(","o":{"x":[1,"y"]}})";
  }
  text += "]";
  const LiveBlocks before = LiveBlocks::take();
  std::vector<std::vector<NVElem*>> parts(kFreers);
  for (int d = 0; d < kDocuments; ++d) {
    VList* tree = nullptr;
    {
      Parsed p(text);
      ASSERT_TRUE(p.ok);
      std::swap(tree, p.data);
    }
    int n = 0;
    for (VElem* e = tree->head(); e != nullptr; e = e->next(), ++n) {
      NVElem* m = e->getnvlist()->detach_nvelem(n % 2 == 0 ? "k" : "o");
      ASSERT_TRUE(m->pooled());
      parts[n % kFreers].push_back(m);
    }
    // Each freer takes a share of every document; the tree goes from here meanwhile.
    std::vector<std::thread> freers;
    for (int f = 0; f < kFreers; ++f)
      freers.emplace_back([list = std::move(parts[f])] {
        for (NVElem* m : list) {
          if (m->vtype() == VTYPE_STR && m->getstr()[0] != 'v') std::abort();
          delete m;
        }
      });
    delete tree;
    for (std::thread& t : freers) t.join();
    parts.assign(kFreers, {});
  }
  Mem_return_held();
  EXPECT_EQ(chunk_diff(before), "");
}

// A sub-list taken out of a document outlives it and takes ordinary elements beside its
// pooled ones; a pooled element moves into an ordinary list; each is freed by its own rule.
TEST(JSONDataExtractor, PooledAndOrdinaryElementsMixInOneList) {
  const LiveBlocks before = LiveBlocks::take();
  NVList* object = nullptr;
  NVList ordinary;
  ordinary.append("first", static_cast<s32>(1));
  {
    Parsed p(kShared);
    ASSERT_TRUE(p.ok);
    NVList* o = p.data->head()->getnvlist();
    NVElem* obj = o->inquire("obj");
    object = obj->getnvlist();
    obj->set_ref(1);
    // A pooled member moves into an ordinary list, replacing nothing.
    NVElem* moved = o->detach_nvelem("last");
    ASSERT_EQ(ordinary.attach_nvelem(moved, 0, 0), moved);
  }
  ASSERT_TRUE(object->pooled());
  object->append("added", text_dup("heap"), 0);
  object->append_copy("copied", 6, "inline", 6);
  NVElem* added = object->inquire("added");
  NVElem* copied = object->inquire("copied");
  EXPECT_FALSE(added->pooled());
  EXPECT_FALSE(copied->pooled());
  EXPECT_TRUE(object->inquire("a")->pooled());
  VList* c = object->inquire("c")->getvlist();
  c->append(text_dup("three"), 0);
  EXPECT_FALSE(c->tail()->pooled());
  EXPECT_TRUE(c->head()->pooled());
  // A copy of a pooled tree is ordinary.
  NVList* copy = object->deep_dup();
  EXPECT_FALSE(copy->pooled());
  EXPECT_FALSE(copy->head()->pooled());
  EXPECT_EQ(describe_nvlist(copy), R"({a="b",c=[s32:1,"two","three"],added="heap",copied="inline"})");
  delete copy;
  // Freed out of order: an ordinary element first, a pooled one, then the rest.
  EXPECT_EQ(object->remove("added"), 1);
  EXPECT_EQ(object->remove("a"), 1);
  EXPECT_EQ(describe_nvlist(&ordinary), R"({first=s32:1,last="one"})");
  EXPECT_TRUE(ordinary.tail()->pooled());
  delete object;
  ordinary.remove_all();
  EXPECT_EQ(chunk_diff(before), "");
}

// The extractor holds no chunk once its result is handed over or dropped: a tree freed while
// the extractor lives gives everything back, and so does a reset after an unfinished parse.
TEST(JSONDataExtractor, AnExtractorKeepsNoChunkOfItsDocuments) {
  const LiveBlocks before = LiveBlocks::take();
  JSONDataExtractor extractor;
  for (const char* text : {kShared, R"([{"a":[1,{"b":"c"}]}])"}) {
    JSONParser parser(new_text(text));
    parser.set_event_handler(&extractor);
    ParseError pe;
    ASSERT_TRUE(parser.parse(pe));
    VList* result = extractor.extract_data();
    ASSERT_NE(result, nullptr);
    delete result;
    EXPECT_EQ(chunk_diff(before), "") << text;
  }
  {
    JSONParser parser(new_text(R"({"a":{"b":["c")"));
    parser.set_event_handler(&extractor);
    ParseError pe;
    EXPECT_FALSE(parser.parse(pe));
  }
  extractor.reset();
  EXPECT_EQ(chunk_diff(before), "");
}

TEST(JSONDataExtractor, ReleasesEverythingAfterAFailedOrUnusedParse) {
  const std::string texts[] = {
      R"({"a":{"b":[1,{"c":"x","d":[[{"e":"y"}]]})",  // ends inside
      R"({"a":{"b":[1,{"c":"x"}]},"a":[1,2],"z":2.5, "q" 1})",  // error after work
      R"([{"a":"x"},["y",{"b":[1]}],)",                          // ends after a comma
      R"({"a":1.5})",                                            // pending name dropped
      R"([{"a":"b"}] x)",                                        // error after a complete value
      wide_object(40, R"("k1":[1],"z":{"y":1})") + " x",           // a wide object's index
      "[" + wide_object(40, R"("k1":[1],"z":{"y":1)"),              // ends inside a wide object
  };
  for (const std::string& text : texts) {
    const LiveBlocks before = LiveBlocks::take();
    {
      JSONParser parser(new_text(text));
      JSONDataExtractor extractor;
      parser.set_event_handler(&extractor);
      ParseError pe;
      parser.parse(pe);
    }
    const LiveBlocks after = LiveBlocks::take();
    EXPECT_EQ(before.diff(after), "") << text;
  }
}

TEST(JSONDataExtractor, IncompleteTopLevelArrayIsNotHandedOut) {
  JSONParser parser(new_text("[1,2"));
  JSONDataExtractor extractor;
  parser.set_event_handler(&extractor);
  ParseError pe;
  EXPECT_FALSE(parser.parse(pe));
  EXPECT_EQ(extractor.extract_data(), nullptr);
}

TEST(JSONDataExtractor, ResultHandedOutSurvivesTheExtractor) {
  VList* result = nullptr;
  {
    JSONParser parser(new_text(R"({"k":"v"})"));
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    ASSERT_TRUE(parser.parse(pe));
    result = extractor.extract_data();
    extractor.reset();  // must not release what was handed out
  }
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(describe_list(result), R"([{k="v"}])");
  delete result;
}

TEST(JSONDataExtractor, ResetStartsEmpty) {
  JSONDataExtractor extractor;
  {
    JSONParser parser(new_text("[1]"));
    parser.set_event_handler(&extractor);
    ParseError pe;
    ASSERT_TRUE(parser.parse(pe));
  }
  extractor.reset();
  EXPECT_EQ(extractor.extract_data(), nullptr);
  JSONParser parser(new_text("[2]"));
  parser.set_event_handler(&extractor);
  ParseError pe;
  ASSERT_TRUE(parser.parse(pe));
  VList* result = extractor.extract_data();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(describe_list(result), "[s32:2]");
  delete result;
}

}  // namespace
