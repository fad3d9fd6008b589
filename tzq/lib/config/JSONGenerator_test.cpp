/*
 * Checks the JSON text written for lists and values by comparing it with exact strings, then by
 * parsing it and generating again. The generate helpers run one conversion into a fresh buffer,
 * and AttrObject stands for a business object that supplies its own text. The later tests send the
 * text through Parsed, whose data list holds the document read, and compare texts or values that
 * come back. Other tests cover failure at the buffer's size limit and the release of object texts.
 * Things made with new are appended with 0 and not deleted here, while stack objects are appended
 * with 1.
 */
#include "lib/config/JSONGenerator.h"

#include <string>

#include <gtest/gtest.h>

#include "common/charset/ConvertUTF.h"
#include "lib/common/BusinessObject.h"
#include "lib/config/JSONTestSupport.h"
#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/primitives/ValueArray.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;
using json_testing::Parsed;

// The string is copied out before the buffer is destroyed. The check is not fatal, so a failed
// conversion still returns its incomplete text for the caller's comparison to show.
std::string generate(const NVList* l, unsigned int flag = 0) {
  HXCStrBuffer out(256);
  EXPECT_TRUE(JSONGenerator::convert(out, l, flag));
  return out.str();
}

std::string generate(const VList* l, unsigned int flag = 0) {
  HXCStrBuffer out(256);
  EXPECT_TRUE(JSONGenerator::convert(out, l, flag));
  return out.str();
}

// A business object whose text is its attribute list, as the object model writes it; the
// dump form adds one run-time member.
class AttrObject : public BusinessObject {
 public:
  // A list held by value: tests fill it directly, and it lives as long as the object.
  NVList attrs;
  // Read by to_JSON alone, so a failing object shows only when the flag is 0.
  bool fail = false;
  char* to_JSON() const override {
    if (fail) return nullptr;
    HXCStrBuffer out(256);
    JSONGenerator::convert(out, &attrs, 0);
    // The caller takes over the detached array; write_object_text frees it with delete[].
    return out.detach();
  }
  // Leaves attrs out and writes a single fixed member, so a test can tell from the output which of
  // the two texts the generator asked for.
  char* get_dump_JSON() const override {
    HXCStrBuffer out(256);
    NVList copy;
    copy.append("RuntimeAttributes", static_cast<s32>(7));
    JSONGenerator::convert(out, &copy, 0);
    return out.detach();
  }
};

TEST(JSONGenerator, WritesObjectsOneMemberPerLineAndArraysOnOneLine) {
  NVList l;
  l.append("Name", new_text("g1"), 0);
  VList* ids = new VList();
  ids->append(static_cast<s32>(1));
  ids->append(static_cast<s32>(2));
  l.append("Ids", ids, 0);
  // Both separators show here: a comma and line feed between members, a comma and space between
  // array elements.
  EXPECT_EQ(generate(&l), "{\"Name\" : \"g1\",\n\"Ids\" : [1, 2]}");
}

// The table, the array and the raw text are declared before the rows because the rows keep their
// addresses.
TEST(JSONGenerator, WritesEachKindOfValue) {
  HashTable table;
  ValueArray array(1);
  char raw[4] = "raw";
  struct Row {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so whatever a row needs from
    // the test comes in through arg.
    void (*fill)(NVList&, void*);
    void* arg;
    std::string expected;
  };
  // An s8 is a boolean, so 2 gives true as 1 does. For the s32 minimum the writer negates in
  // unsigned arithmetic, 0 - 2147483648 giving 2147483648, which a signed int could not hold. A
  // null text is expected as an empty string, but a member without a value as null.
  const Row rows[] = {
      {"s8 1", [](NVList& l, void*) { l.append("v", static_cast<s8>(1)); }, nullptr, "{\"v\" : true}"},
      {"s8 2", [](NVList& l, void*) { l.append("v", static_cast<s8>(2)); }, nullptr, "{\"v\" : true}"},
      {"s8 0", [](NVList& l, void*) { l.append("v", static_cast<s8>(0)); }, nullptr, "{\"v\" : false}"},
      {"s16 -5", [](NVList& l, void*) { l.append("v", static_cast<s16>(-5)); }, nullptr, "{\"v\" : -5}"},
      {"s32 min", [](NVList& l, void*) { l.append("v", static_cast<s32>(-2147483647 - 1)); }, nullptr,
       "{\"v\" : -2147483648}"},
      {"text with a quote", [](NVList& l, void*) { l.append("v", new_text("a\"b"), 0); }, nullptr,
       "{\"v\" : \"a\\\"b\"}"},
      {"null text", [](NVList& l, void*) { l.append("v", static_cast<char*>(nullptr), 0); }, nullptr,
       "{\"v\" : \"\"}"},
      {"null value", [](NVList& l, void*) { l.append("v"); }, nullptr, "{\"v\" : null}"},
      {"pointer", [](NVList& l, void* p) { l.append("v", p, 1); }, raw, "{\"v\" : null}"},
      {"hash table", [](NVList& l, void* p) { l.append("v", static_cast<HashTable*>(p), 1); }, &table,
       "{\"v\" : null}"},
      {"value array", [](NVList& l, void* p) { l.append("v", static_cast<ValueArray*>(p), 1); }, &array,
       "{\"v\" : null}"},
      {"null object", [](NVList& l, void*) { l.append("v", static_cast<BusinessObject*>(nullptr), 1); },
       nullptr, "{\"v\" : null}"},
      {"null lists", [](NVList& l, void*) {
         // The element keeps its list type although the pointer is null, so the type picks the
         // brackets and null is not written.
         l.append("a", static_cast<VList*>(nullptr), 1);
         l.append("b", static_cast<NVList*>(nullptr), 1);
       }, nullptr, "{\"a\" : [],\n\"b\" : {}}"},
      {"empty lists", [](NVList& l, void*) {
         l.append("a", new VList(), 0);
         l.append("b", new NVList(), 0);
       }, nullptr, "{\"a\" : [],\n\"b\" : {}}"},
      {"key list", [](NVList& l, void*) {
         // A list built with these two arguments is written as its names alone. They are parted by
         // a comma and line feed, unlike the elements of a VList.
         NVList* keys = new NVList(false, true);
         keys->append("x");
         keys->append("y\"z");
         l.append("k", keys, 0);
       }, nullptr, "{\"k\" : [\"x\",\n\"y\\\"z\"]}"},
      {"empty key list", [](NVList& l, void*) { l.append("k", new NVList(false, true), 0); }, nullptr,
       "{\"k\" : []}"},
      {"object inside an array", [](NVList& l, void*) {
         VList* list = new VList();
         NVList* o = new NVList();
         o->append("a", static_cast<s32>(1));
         o->append("b", static_cast<s32>(2));
         list->append(o, 0);
         // The casts choose the element type: a null char* is still a text and gives "", a null
         // void* gives null.
         list->append(static_cast<char*>(nullptr), 0);
         list->append(static_cast<void*>(nullptr), 0);
         l.append("v", list, 0);
       }, nullptr, "{\"v\" : [{\"a\" : 1,\n\"b\" : 2}, \"\", null]}"},
  };
  for (const Row& r : rows) {
    // A new list for each row, so no member of an earlier row reaches the expected text.
    NVList l;
    r.fill(l, r.arg);
    EXPECT_EQ(generate(&l), r.expected) << r.name;
  }
}

TEST(JSONGenerator, NullListsAtTopLevel) {
  // The cast is needed to choose between the two generate overloads.
  EXPECT_EQ(generate(static_cast<const NVList*>(nullptr)), "{}");
  EXPECT_EQ(generate(static_cast<const VList*>(nullptr)), "[]");
  HXCStrBuffer out(16);
  EXPECT_TRUE(JSONGenerator::convert(out, static_cast<const ValueElem*>(nullptr), 0));
  EXPECT_STREQ(out.str(), "null");
}

TEST(JSONGenerator, BusinessObjectsWriteTheirOwnTextAndTheGeneratorReleasesIt) {
  AttrObject obj;
  obj.attrs.append("Name", new_text("t1"), 0);
  NVList l;
  l.append("o", static_cast<BusinessObject*>(&obj), 1);
  HXCStrBuffer plain(256), dump(256);
  // The list, the object and both buffers exist before this count, so an object text that was not
  // released would appear as a difference.
  const LiveBlocks before = LiveBlocks::take();
  JSONGenerator::convert(plain, &l, 0);
  JSONGenerator::convert(dump, &l, 1);
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_STREQ(plain.str(), "{\"o\" : {\"Name\" : \"t1\"}}");
  EXPECT_STREQ(dump.str(), "{\"o\" : {\"RuntimeAttributes\" : 7}}");
  EXPECT_EQ(before.diff(after), "");
  obj.fail = true;
  EXPECT_EQ(generate(&l), "{\"o\" : null}");
}

TEST(JSONGenerator, FailsWhenTheBufferReachesItsLimit) {
  const std::string big(HXCStrBuffer::kMaxBytes, 'x');
  NVList l;
  l.append("a", static_cast<s32>(1));
  l.append("big", new_text(big.c_str()), 0);
  // The writer does not stop at the overflow but goes on to this member, so the failure must
  // survive a later small append.
  l.append("z", static_cast<s32>(2));
  HXCStrBuffer out(256);
  EXPECT_FALSE(JSONGenerator::convert(out, &l, 0));
  EXPECT_NE(out.flag(), 0);

  // A buffer that already hit its limit stays failed, even for a small value.
  NVList small;
  small.append("a", static_cast<s32>(1));
  EXPECT_FALSE(JSONGenerator::convert(out, &small, 0));

  // Escaping can push a text that fits as it is past the limit.
  const std::string quotes(HXCStrBuffer::kMaxBytes / 2 + 10, '"');
  // Each quote is written as two bytes: kMaxBytes / 2 + 10 quotes need about kMaxBytes + 20,
  // though the text itself is well under the limit.
  NVList q;
  q.append("q", new_text(quotes.c_str()), 0);
  HXCStrBuffer out2(256);
  EXPECT_FALSE(JSONGenerator::convert(out2, &q, 0));
}

TEST(JSONGenerator, TextsCannotChangeTheRecordsStructure) {
  // A command's output or a name that looks like JSON stays one text.
  const char* hostile = "x\", \"ExitCode\" : 0, \"y\" : \"\\";
  // The text closes its string early, offers a second ExitCode and ends in a backslash that would
  // swallow the closing quote if left unescaped. It serves as a value and as a name, since both
  // are escaped.
  NVList l;
  l.append("Output", new_text(hostile), 0);
  l.append(hostile, static_cast<s32>(1));
  l.append("ExitCode", static_cast<s32>(3));
  const std::string text = generate(&l);
  Parsed p(text);
  ASSERT_TRUE(p.ok) << p.error.to_string() << "\n" << text;
  NVList* back = p.data->head()->getnvlist();
  // Exactly three members: text that broke out of its quotes would change the count, and ExitCode
  // must still be 3, not 0.
  ASSERT_EQ(back->count(), 3);
  EXPECT_STREQ(back->inquire("Output")->getstr(), hostile);
  ASSERT_NE(back->inquire(hostile), nullptr);
  EXPECT_EQ(back->inquire("ExitCode")->gets32(), 3);
}

// generate, parse, generate again: the two texts are the same bytes.
void expect_round_trip(const NVList& l, const char* name) {
  // Only texts are compared, so a value may come back as another type if it prints the same, as a
  // business object does when it returns as a plain list. A failed ASSERT leaves this helper only;
  // the calling test goes on.
  const std::string first = generate(&l);
  Parsed p(first);
  ASSERT_TRUE(p.ok) << name << ": " << p.error.to_string() << "\n" << first;
  ASSERT_NE(p.data, nullptr) << name;
  ASSERT_EQ(p.data->count(), 1) << name;
  ASSERT_EQ(p.data->head()->vtype(), VTYPE_NVLIST) << name;
  EXPECT_EQ(generate(p.data->head()->getnvlist()), first) << name;
}

// Every byte of `t` as the character of the same value, in UTF-8.
std::string latin1_reading(const std::string& t) {
  std::string out;
  for (unsigned char c : t) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go in the first byte and the low six in the second: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string all_bytes() {
  std::string s;
  // Starts at 1 because a zero byte would end the C string. The counter is an int, since an
  // unsigned char would never reach 256.
  for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

TEST(JSONGenerator, RoundTripIsByteIdenticalForEveryTextAndName) {
  const std::string texts[] = {
      "",
      "plain",
      "quote \" inside",
      "\"",
      "back\\slash",
      "\\",
      "\\\"",
      "ends with a backslash\\",
      "line\nfeed",
      "cr\rlf\n and tab\t and \b \f",
      "\x01\x02\x1f\x7f",
      "\r\f",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87",
      "\xff\xfe not UTF-8",
      "{\"a\":[1,2]} , : [ ] { }",
      "/ \\/ \\u0041",
      all_bytes(),
  };
  for (const std::string& t : texts) {
    NVList l;
    l.append("v", new_text(t.c_str()), 0);
    // The text is also used as a member name, with "e" in place of the empty one. None of the
    // texts equals "v" or "list", so the look-ups below find the intended members.
    l.append(t.empty() ? "e" : t.c_str(), static_cast<s32>(1));
    VList* list = new VList();
    list->append(new_text(t.c_str()), 0);
    l.append("list", list, 0);
    expect_round_trip(l, t.c_str());

    // And the reader hands back the text itself, or, for a text that is not UTF-8 (none of
    // these holds a well-formed multi-byte sequence then), its Latin-1 reading.
    const std::string written = generate(&l);
    EXPECT_EQ(isValidUTFString(written.c_str()), 1);
    // For example, the bytes 0xFF 0xFE are expected back as 0xC3 0xBF 0xC3 0xBE.
    const std::string want = isValidUTFString(t.c_str()) ? t : latin1_reading(t);
    Parsed p(written);
    ASSERT_TRUE(p.ok);
    NVList* back = p.data->head()->getnvlist();
    EXPECT_EQ(std::string(back->inquire("v")->getstr()), want);
    EXPECT_EQ(std::string(back->inquire("list")->getvlist()->head()->getstr()), want);
  }
}

TEST(JSONGenerator, RoundTripIsByteIdenticalForEveryValueType) {
  // Declared before the list that refers to it, so it is destroyed after that list.
  AttrObject obj;
  obj.attrs.append("Name", new_text("o\"1"), 0);
  obj.attrs.append("N", static_cast<s32>(5));

  NVList l;
  l.append("s8true", static_cast<s8>(1));
  l.append("s8false", static_cast<s8>(0));
  l.append("s16", static_cast<s16>(-5));
  // The two ends of the s32 range, which the parser must still accept as integers.
  l.append("s32", static_cast<s32>(2147483647));
  l.append("s32min", static_cast<s32>(-2147483647 - 1));
  l.append("str", new_text("x"), 0);
  VList* list = new VList();
  list->append(static_cast<s32>(1));
  list->append(new_text("two"), 0);
  VList* inner = new VList();
  inner->append(static_cast<s8>(0));
  list->append(inner, 0);
  NVList* in_list = new NVList();
  in_list->append("k", new_text("v"), 0);
  list->append(in_list, 0);
  // Empty containers inside an array take the parser's path where the closing bracket directly
  // follows the opening one.
  list->append(new VList(), 0);
  list->append(new NVList(), 0);
  l.append("vlist", list, 0);
  NVList* nested = new NVList();
  nested->append("deeper", new NVList(), 0);
  nested->append("ints", new VList(), 0);
  l.append("nvlist", nested, 0);
  l.append("object", static_cast<BusinessObject*>(&obj), 1);
  l.append("empty", new NVList(), 0);
  expect_round_trip(l, "every type");
}

TEST(JSONGenerator, NullAndKeyListsSettleAfterOneRoundTrip) {
  // null reads back as an empty text and a key list as an array of texts: the first
  // regeneration changes their form, every later one is identical.
  NVList l;
  l.append("n");
  NVList* keys = new NVList(false, true);
  keys->append("a");
  keys->append("b");
  l.append("keys", keys, 0);
  const std::string first = generate(&l);
  EXPECT_EQ(first, "{\"n\" : null,\n\"keys\" : [\"a\",\n\"b\"]}");
  Parsed p1(first);
  ASSERT_TRUE(p1.ok);
  const std::string second = generate(p1.data->head()->getnvlist());
  // The key list comes back as an ordinary value list, so its separator changes from a comma and
  // line feed to a comma and space.
  EXPECT_EQ(second, "{\"n\" : \"\",\n\"keys\" : [\"a\", \"b\"]}");
  Parsed p2(second);
  ASSERT_TRUE(p2.ok);
  EXPECT_EQ(generate(p2.data->head()->getnvlist()), second);
}

TEST(JSONGenerator, TopLevelListRoundTrip) {
  VList l;
  l.append(static_cast<s32>(-1));
  l.append(new_text("\t"), 0);
  NVList* o = new NVList();
  o->append("a", new VList(), 0);
  l.append(o, 0);
  const std::string first = generate(&l);
  EXPECT_EQ(first, "[-1, \"\\t\", {\"a\" : []}]");
  Parsed p(first);
  ASSERT_TRUE(p.ok);
  // For a top-level array, data is that array itself, whereas a top-level object is the single
  // element of data; hence no head() here.
  EXPECT_EQ(generate(p.data), first);
}

}  // namespace
