/*
 * Exercises the property set functions on small sets and checks them by result codes, key order,
 * packed bytes and printed text, then closes with the base64 pair. The helpers at the top build
 * entries and turn a set into a string or byte vector, so two sets can be compared as plain
 * values. Ownership runs through all the tests: an entry that `ps_add` accepts belongs to the set,
 * while a refused one is still released by the test. Payloads given to `new_kv` are copied, nested
 * sets and arrays too, so the originals are released separately.
 */
#include "lib/ehttpd/kv.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ehttpd/base64.h"

namespace {

// Passing the address of the parameter is fine because `new_kv` copies the four bytes before this
// returns.
key_value_t* int_kv(const char* key, s32 v) { return new_kv(key, 0, PS_INT32, 4, &v); }
// The payload size of a string counts its NUL, so "ab" is stored with size 3.
key_value_t* str_kv(const char* key, const char* v) {
  return new_kv(key, 0, PS_STRING, static_cast<u32>(strlen(v) + 1), v);
}

std::vector<std::string> keys(const propertyset_t* ps) {
  std::vector<std::string> out;
  for (s32 i = 0; i < ps_getcount(ps); ++i) out.push_back(ps_at(ps, i)->key);
  return out;
}

// The text is copied out by the stream's size, not up to a NUL, and before the stream that owns
// the buffer is deleted.
std::string xml(const propertyset_t* ps, int level = 0) {
  qx_stream* s = new_qx_stream(0);
  ps_print(s, ps, level);
  std::string out(s->buffer, s->size);
  qx_delete_stream(s);
  return out;
}

std::string json(const propertyset_t* ps, int level = 0) {
  qx_stream* s = new_qx_stream(0);
  ps_printjson(s, ps, level);
  std::string out(s->buffer, s->size);
  qx_delete_stream(s);
  return out;
}

// `ps_marshal` hands over a malloc'ed block, so it is copied into the vector and released with
// `free`.
std::vector<u8> pack(const propertyset_t* ps) {
  u32 n = 0;
  u8* b = ps_marshal(ps, &n);
  std::vector<u8> out(b, b + n);
  free(b);
  return out;
}

// Entries go in as b, a, c and must come out sorted. The second "a" is refused with 1, leaving the
// stored value 2 in place.
TEST(PropertySet, AddKeepsKeysSortedAndFirstOfEqualKeysWins) {
  propertyset_t* ps = new_ps(0);
  EXPECT_EQ(0, ps_add(ps, int_kv("b", 1)));
  EXPECT_EQ(0, ps_add(ps, int_kv("a", 2)));
  EXPECT_EQ(0, ps_add(ps, int_kv("c", 3)));
  key_value_t* again = int_kv("a", 9);
  EXPECT_EQ(1, ps_add(ps, again));
  // The set did not take the refused entry, so it is still the test's to release.
  kv_free(again);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys(ps));
  EXPECT_EQ(2, *static_cast<s32*>(ps_lookup(ps, "a")->data->data));
  EXPECT_EQ(nullptr, ps_lookup(ps, "d"));
  EXPECT_EQ(5, ps_add(ps, nullptr));
  EXPECT_EQ(0, ps_delete(ps, "b"));
  // The first delete removed the only "b", so repeating it reports 2, not found.
  EXPECT_EQ(2, ps_delete(ps, "b"));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), keys(ps));
  ps_free(ps);
}

TEST(PropertySet, NewEntryRefusesInvalidTypes) {
  s32 v = 1;
  // Types 0 and 18 lie just outside the run of tags from 1 to 17; `PS_TIME` lies far beyond that
  // run and must still be accepted.
  EXPECT_EQ(nullptr, new_kv("a", 0, 0, 4, &v));
  EXPECT_EQ(nullptr, new_kv("a", 0, 18, 4, &v));
  key_value_t* t = new_kv("a", 0, PS_TIME, 8, "\0\0\0\0\0\0\0\1");
  ASSERT_NE(nullptr, t);
  kv_free(t);
}

// Equal integers give 4, unchanged, although the keys "a" and "b" differ: only the values are
// weighed. Two equal booleans still count as an update and give 0, so callers can't read 0 as
// proof of a change.
TEST(PropertySet, CheckUpdateFindsEqualIntegersButNeverEqualBooleans) {
  key_value_t* a = int_kv("a", 5);
  key_value_t* b = int_kv("b", 5);
  EXPECT_EQ(4, kv_check_update(a, b));
  u8 t = 1;
  key_value_t* x = new_kv("x", 0, PS_BOOLEAN, 1, &t);
  key_value_t* y = new_kv("y", 0, PS_BOOLEAN, 1, &t);
  EXPECT_EQ(0, kv_check_update(x, y));
  EXPECT_STREQ("x", x->key);
  // A type mismatch gives 3 and must leave the destination as it was, hence the check that it
  // still holds 5.
  EXPECT_EQ(3, kv_check_update(a, x));
  EXPECT_EQ(5, *static_cast<s32*>(a->data->data));
  for (key_value_t* kv : {a, b, x, y}) kv_free(kv);
}

// The fast update moves the payload instead of copying it, which is why it takes the address of
// the source pointer. On success the source is consumed and the pointer set to null; on a mismatch
// the pointer stays and the caller must release the entry.
TEST(PropertySet, UpdateFastTakesSourcePayloadAndFlags) {
  propertyset_t* ps = new_ps(0);
  ps_add(ps, str_kv("k", "old"));
  key_value_t* src = str_kv("k", "new");
  src->flags = 7;
  EXPECT_EQ(0, ps_update_fast(ps, &src));
  EXPECT_EQ(nullptr, src);
  EXPECT_STREQ("new", static_cast<char*>(ps_lookup(ps, "k")->data->data));
  EXPECT_EQ(7u, ps_lookup(ps, "k")->flags);
  key_value_t* other = int_kv("k", 1);
  EXPECT_EQ(3, ps_update_fast(ps, &other));
  ASSERT_NE(nullptr, other);
  kv_free(other);
  ps_free(ps);
}

// `ps_compare` gives 1 for equal sets and 0 otherwise. The same empty inner set compares as equal
// under `PS_PROPERTY_SET` but never under `PS_OBJECT`, so the type tag alone decides the outcome
// here.
TEST(PropertySet, NestedObjectSetsNeverCompareEqual) {
  propertyset_t* inner = new_ps(0);
  propertyset_t* a = new_ps(0);
  propertyset_t* b = new_ps(0);
  // The size passed for a nested set is 0. Each entry gets its own deep copy, so `inner` can serve
  // four entries and is released once at the end.
  ps_add(a, new_kv("o", 0, PS_OBJECT, 0, inner));
  ps_add(b, new_kv("o", 0, PS_OBJECT, 0, inner));
  EXPECT_EQ(0, ps_compare(a, b));
  ps_free(a);
  ps_free(b);
  propertyset_t* c = new_ps(0);
  propertyset_t* d = new_ps(0);
  ps_add(c, new_kv("p", 0, PS_PROPERTY_SET, 0, inner));
  ps_add(d, new_kv("p", 0, PS_PROPERTY_SET, 0, inner));
  EXPECT_EQ(1, ps_compare(c, d));
  ps_free(c);
  ps_free(d);
  ps_free(inner);
}

// Covers three results of one merge function: 4 when nothing differs, 0 when a key was inserted,
// and 5 when some entry has another type. The last differs from the 3 that a single-entry update
// gives for a mismatch.
TEST(PropertySet, MergeInternalReportsUnchangedInsertedAndMismatch) {
  propertyset_t* dest = new_ps(0);
  ps_add(dest, str_kv("a", "1"));
  ps_add(dest, str_kv("b", "2"));
  ps_at(dest, 0)->flags = 0x3;
  propertyset_t* same = ps_copy(dest);
  // The clear mask works even when no value changes: flags 0x3 with mask 0x1 removed leave 0x2.
  EXPECT_EQ(4, ps_merge_internal(dest, same, 0x1));
  EXPECT_EQ(0x2u, ps_at(dest, 0)->flags);

  propertyset_t* more = ps_copy(dest);
  ps_add(more, str_kv("c", "3"));
  EXPECT_EQ(0, ps_merge_internal(dest, more, 0));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys(dest));

  propertyset_t* mixed = new_ps(0);
  ps_add(mixed, str_kv("a", "changed"));
  ps_add(mixed, int_kv("b", 1));
  // A mismatch does not undo or stop the rest of the merge: "a" takes its new value while "b"
  // stays a string.
  EXPECT_EQ(5, ps_merge_internal(dest, mixed, 0));
  EXPECT_STREQ("changed", static_cast<char*>(ps_lookup(dest, "a")->data->data));
  EXPECT_EQ(static_cast<u32>(PS_STRING), ps_lookup(dest, "b")->data->type);
  for (propertyset_t* p : {dest, same, more, mixed}) ps_free(p);
}

// The fast merge consumes the whole source set and nulls the caller's pointer, even when an entry
// could not be moved. New keys must land in their sorted places around the existing "b".
TEST(PropertySet, MergeFastMovesNewKeysInOrderAndReleasesSource) {
  propertyset_t* dest = new_ps(0);
  ps_add(dest, str_kv("b", "x"));
  propertyset_t* src = new_ps(0);
  ps_add(src, str_kv("a", "1"));
  ps_add(src, str_kv("c", "2"));
  ps_add(src, str_kv("d", "3"));
  ps_add(src, int_kv("b", 4));  // another type: stays in the source and goes with it
  EXPECT_EQ(0, ps_merge_fast(dest, &src));
  EXPECT_EQ(nullptr, src);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), keys(dest));
  EXPECT_EQ(static_cast<u32>(PS_STRING), ps_lookup(dest, "b")->data->type);

  propertyset_t* upd = new_ps(0);
  ps_add(upd, str_kv("a", "new"));
  // Merging into a copy shows that `ps_copy` is deep: "a" becomes "new" in the copy and remains
  // "1" in `dest`.
  propertyset_t* m = ps_copy(dest);
  ps_merge(m, upd);
  EXPECT_STREQ("new", static_cast<char*>(ps_lookup(m, "a")->data->data));
  EXPECT_STREQ("1", static_cast<char*>(ps_lookup(dest, "a")->data->data));
  for (propertyset_t* p : {dest, upd, m}) ps_free(p);
}

TEST(PropertySet, PacksInt32EntryToTwentyOneBytesAndBack) {
  propertyset_t* ps = new_ps(0);
  ps_add(ps, int_kv("a", 5));
  // Big-endian layout, 21 bytes: entry count 1 (4), type 2 (4), key length 1 (4), the key byte
  // without a NUL (1), the flags 0 (4) and the value 5 (4). An int32 carries no length of its own.
  const std::vector<u8> want = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 5};
  const std::vector<u8> got = pack(ps);
  EXPECT_EQ(want, got);
  propertyset_t* back = nullptr;
  ASSERT_EQ(0, ps_unmarshal(got.data(), static_cast<u32>(got.size()), &back));
  EXPECT_EQ(1, ps_compare(ps, back));
  ps_free(ps);
  ps_free(back);
}

// A string of size 3, NUL included, is packed as length 2 and its two characters. Unpacking must
// add the NUL back and report size 3 again, otherwise a second round trip would lose a character.
TEST(PropertySet, PacksStringWithoutTerminatorAndRestoresIt) {
  propertyset_t* ps = new_ps(0);
  ps_add(ps, str_kv("s", "ab"));
  const std::vector<u8> got = pack(ps);
  const std::vector<u8> tail(got.end() - 6, got.end());
  EXPECT_EQ((std::vector<u8>{0, 0, 0, 2, 'a', 'b'}), tail);
  propertyset_t* back = nullptr;
  ASSERT_EQ(0, ps_unmarshal(got.data(), static_cast<u32>(got.size()), &back));
  EXPECT_EQ(3u, ps_at(back, 0)->data->size);
  EXPECT_STREQ("ab", static_cast<char*>(ps_at(back, 0)->data->data));
  ps_free(ps);
  ps_free(back);
}

TEST(PropertySet, RoundTripsEveryTypeArraysAndNestedSets) {
  propertyset_t* ps = new_ps(0);
  u8 b = 1;
  u64 big = 0x0102030405060708ULL;
  const u16 w[] = {'h', 'i', 0};
  qx_guid g = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  ps_add(ps, new_kv("bool", 0, PS_BOOLEAN, 1, &b));
  ps_add(ps, new_kv("u64", 0, PS_UINT64, 8, &big));
  ps_add(ps, new_kv("time", 0, PS_TIME, 8, &big));
  ps_add(ps, new_kv("w", 0, PS_WSTRING, sizeof w, w));
  ps_add(ps, new_kv("bin", 0, PS_BINARY, 3, "\x00\xff\x10"));
  ps_add(ps, new_kv("g", 0, PS_GUID, 16, &g));
  // The three bytes 00 ff 10 contain a zero, so a binary value handled as a C string would be cut;
  // in base64 they read AP8Q, as checked below.
  propertyset_t* inner = new_ps(0);
  ps_add(inner, str_kv("x", "y"));
  ps_add(ps, new_kv("nest", 9, PS_PROPERTY_SET, 0, inner));
  ps_free(inner);
  value_array_t* arr = new_val_array(0, PS_INT32);
  for (s32 i = 1; i <= 3; ++i) {
    key_value_t* e = int_kv("", i);
    qx_vector_pushback(arr->val_array, e->data);
    // The array now owns this value. Clearing the pointer keeps `kv_free` from releasing it a
    // second time.
    e->data = nullptr;
    kv_free(e);
  }
  ps_add(ps, new_kv("arr", 0, PS_ARRAY_FLAG | PS_INT32, 0, arr));
  val_array_free(arr);
  const std::vector<u8> got = pack(ps);
  propertyset_t* back = nullptr;
  ASSERT_EQ(0, ps_unmarshal(got.data(), static_cast<u32>(got.size()), &back));
  // Packing the unpacked set again must give the same bytes; the two printings then check flags,
  // keys and nesting as text.
  EXPECT_EQ(got, pack(back));
  EXPECT_EQ(xml(ps), xml(back));
  EXPECT_EQ(json(ps), json(back));
  EXPECT_NE(std::string::npos, xml(back).find("<data datatype=\"guid\"> {11223344-5566-7788-0102-030405060708}</data>"));
  EXPECT_NE(std::string::npos, xml(back).find("<data datatype=\"binary\">AP8Q</data>"));
  EXPECT_NE(std::string::npos, json(back).find("\"w\" : \"hi\""));
  ps_free(ps);
  ps_free(back);
}

// Unpacking does not apply the rule of `ps_add` that a repeated key is refused: both "k" entries
// are kept, the later one in front.
TEST(PropertySet, UnpackKeepsRepeatedKeysAndRefusesTruncatedBlocks) {
  const std::vector<u8> two = {0, 0, 0, 2,                                       //
                               0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 1,  //
                               0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 2};
  propertyset_t* ps = nullptr;
  ASSERT_EQ(0, ps_unmarshal(two.data(), static_cast<u32>(two.size()), &ps));
  ASSERT_EQ(2, ps_getcount(ps));
  EXPECT_EQ(2, *static_cast<s32*>(ps_at(ps, 0)->data->data));  // the later copy first
  ps_free(ps);
  // The block is 4 + 2 * 17 = 38 bytes, and every shorter prefix from 0 to 37 must be refused. The
  // pointer still holds the freed set when the loop starts, so the null check proves that a
  // failing call clears it.
  for (size_t cut = 0; cut < two.size(); ++cut) {
    EXPECT_EQ(-1, ps_unmarshal(two.data(), static_cast<u32>(cut), &ps)) << cut;
    EXPECT_EQ(nullptr, ps);
  }
  const std::vector<u8> unknown = {0, 0, 0, 1, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(-1, ps_unmarshal(unknown.data(), static_cast<u32>(unknown.size()), &ps));
}

TEST(PropertySet, XmlEscapesMarkupAndJsonEscapesControlBytes) {
  propertyset_t* ps = new_ps(0);
  ps_add(ps, str_kv("s", "a<b"));
  EXPECT_NE(std::string::npos, xml(ps).find("<data datatype=\"string\"> a&lt;b</data>\n"));
  ps_free(ps);
  ps = new_ps(0);
  ps_add(ps, str_kv("s", "\t\x01/\"\xc3"));
  EXPECT_NE(std::string::npos, json(ps).find("\"\\t\\u0001\\/\\\"\xc3\""));
  ps_free(ps);
}

// Pins the exact layout, since even the blanks matter: at level 0 the opening brace is indented by
// two and the closing one is not. A comma follows each entry but the last.
TEST(PropertySet, JsonAtLevelZeroHasTheDocumentedLayout) {
  propertyset_t* ps = new_ps(0);
  ps_add(ps, int_kv("a", 5));
  EXPECT_EQ("  {\n    \"a\" : 5\n}", json(ps));
  EXPECT_EQ(
      "<propertyset>\n  <property>\n    <flags> 0 </flags>\n    <key> a </key>\n    <value>\n"
      "      <data datatype=\"int32\"> 5</data>\n    </value>\n  </property>\n</propertyset>\n",
      xml(ps));
  ps_add(ps, int_kv("b", -1));
  EXPECT_EQ("  {\n    \"a\" : 5,\n    \"b\" : -1\n}", json(ps));
  ps_free(ps);
}

// Lengths are in bytes, so the two units of the pair count as 4. The pair D83D DE00 stands for
// 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8; comparing five includes the NUL.
TEST(PropertySet, Utf16ConversionHandlesPairsLoneSurrogatesAndRoom) {
  char out[16];
  const u16 pair[] = {0xD83D, 0xDE00};
  ASSERT_EQ(4, qx_utf16toutf8(pair, 4, out, sizeof out));
  EXPECT_EQ(0, memcmp(out, "\xF0\x9F\x98\x80", 5));
  const u16 lone[] = {0xDC00};
  EXPECT_EQ(-1, qx_utf16toutf8(lone, 2, out, sizeof out));
  const u16 high_last[] = {'a', 0xD800};
  EXPECT_EQ(-1, qx_utf16toutf8(high_last, 4, out, sizeof out));
  // Room for 4 is refused at once because it is not larger than the input length; 5 holds the text
  // and its NUL exactly.
  EXPECT_EQ(-2, qx_utf16toutf8(pair, 4, out, 4));
  EXPECT_EQ(4, qx_utf16toutf8(pair, 4, out, 5));
  const u16 euro[] = {0x20AC};
  EXPECT_EQ(-2, qx_utf16toutf8(euro, 2, out, 3));  // three bytes would leave no room for the NUL
  EXPECT_EQ(3, qx_utf16toutf8(euro, 2, out, 4));
  EXPECT_EQ(-2, qx_utf16toutf8(pair, 4, nullptr, 16));
}

// A blank or underscore is accepted inside a key and a digit only after the first character; the
// empty key and the hyphen are refused.
TEST(PropertySet, KeyValidity) {
  EXPECT_EQ(1, is_valid_key("a b_1"));
  EXPECT_EQ(1, is_valid_key("_x"));
  EXPECT_EQ(0, is_valid_key("1a"));
  EXPECT_EQ(0, is_valid_key(""));
  EXPECT_EQ(0, is_valid_key("a-b"));
}

// The text written to the standard error while `body` runs.
template <class F>
std::string stderr_of(F body) {
  // `mkstemp` writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/kv_test.XXXXXX";
  const int fd = mkstemp(path);
  // Anything still buffered must reach the real standard error before descriptor 2 is redirected;
  // the flush after `body` likewise empties the buffer into the file before the switch back.
  fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[512];
  // Descriptor 2 was a duplicate of `fd` and shared its file offset, so reading starts at the end
  // of the text unless it is rewound.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(PropertySet, DebugDumpsAndJsonFileOutput) {
  propertyset_t* ps = new_ps(0);
  ps_add(ps, int_kv("a", 5));
  const std::string line = "-----------------------------------------\n";
  EXPECT_EQ("ujdintf: display_propset_json: " + line + "ujdintf: display_propset_json: T\n" +
                "ujdintf: display_propset_json: " + line + json(ps) + "\n" +
                "ujdintf: display_propset_json: --------------- END ---------------------\n",
            stderr_of([&] { EXPECT_EQ(0, display_propset_json(ps, "T")); }));
  EXPECT_EQ("ujdintf: display_propset: " + line + "ujdintf: display_propset: T\n" +
                "ujdintf: display_propset: " + line + xml(ps, 4) +
                "ujdintf: display_propset: --------------- END ---------------------\n",
            stderr_of([&] { EXPECT_EQ(0, display_propset(ps, "T")); }));
  // A null set prints nothing at all, not even the frame, and still returns 0.
  EXPECT_EQ("", stderr_of([&] { EXPECT_EQ(0, display_propset(nullptr, "T")); }));
  FILE* f = tmpfile();
  ASSERT_NE(nullptr, f);
  // The earlier text shows that the JSON is written at the stream's current position and does not
  // replace what is there.
  fputs("before ", f);
  ps_print_to_jsonfile(ps, 0, f);
  rewind(f);
  char buf[128] = {};
  fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ("before " + json(ps), std::string(buf));
  fclose(f);
  ps_free(ps);
}

TEST(Base64, EncodesDecodesAndRefusesBadInput) {
  char text[16];
  EXPECT_EQ(4, base64_encode(text, sizeof text, reinterpret_cast<const unsigned char*>("ab"), 2));
  EXPECT_STREQ("YWI=", text);
  // Two bytes encode to four characters plus a NUL, so a buffer of 4 is one too small.
  EXPECT_EQ(-1, base64_encode(text, 4, reinterpret_cast<const unsigned char*>("ab"), 2));
  unsigned char bytes[16];
  // Blanks and line ends around the text are skipped. Below, an unfinished group of three
  // characters, a character outside the alphabet and an output with room for 2 of 3 bytes are each
  // refused with -1.
  EXPECT_EQ(2, base64_decode(bytes, sizeof bytes, " YWI= \n", 7));
  EXPECT_EQ(0, memcmp(bytes, "ab", 2));
  EXPECT_EQ(6, base64_decode(bytes, sizeof bytes, "YWJjZGVm", 8));
  EXPECT_EQ(-1, base64_decode(bytes, sizeof bytes, "YWI", 3));
  EXPECT_EQ(-1, base64_decode(bytes, sizeof bytes, "YW*=", 4));
  EXPECT_EQ(-1, base64_decode(bytes, 2, "YWJj", 4));
}

}  // namespace
