/*
 * Exercises tagged values and the element pool from outside, chiefly their ownership rules. Many
 * tests compare snapshots of the live blocks taken before and after a piece of work, so both a
 * leak and a payload freed too early show up. What must be read from a value is often saved in a
 * local first, and the expectations follow once everything is deleted. The type codes are covered
 * by tables of rows, with the row's name traced on failure. The pool tests watch the allocator's
 * block and byte counts for one type while pieces are carved and released in different orders.
 */
#include "lib/primitives/ValueElem.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/BigEndian.h"
#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/primitives/ValueArray.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;
using container_testing::TestObject;

TEST(ValueElem, ConstructorsSetCodeFlagAndClearTheRest) {
  char text[] = "t";
  VList vl;
  NVList nvl;
  ValueArray arr(1);
  HashTable ht;
  TestObject obj;
  struct Row {
    const char* name;
    ValueElem* v;
    s8 vtype;
    s8 ref;
  };
  // The casts choose the 8-bit and 16-bit constructors; 70000 does not fit 16 bits, so a value cut
  // short would show.
  ValueElem vnull, v8(static_cast<s8>(-3)), v16(static_cast<s16>(300)), v32(70000);
  // Everything here is a local, so each value only borrows it: with `ref` 0 the destructors would
  // delete objects on the stack. The cast to void* makes the same text a raw pointer instead of a
  // string.
  ValueElem vstr(text, 1), vptr(static_cast<void*>(text), 1), vvl(&vl, 1), vnvl(&nvl, 1),
      varr(&arr, 1), vht(&ht, 1), vobj(static_cast<BusinessObject*>(&obj), 1);
  const Row rows[] = {
      {"null", &vnull, VTYPE_NULL, 0}, {"s8", &v8, VTYPE_S8, 0},      {"s16", &v16, VTYPE_S16, 0},
      {"s32", &v32, VTYPE_S32, 0},     {"str", &vstr, VTYPE_STR, 1},  {"ptr", &vptr, VTYPE_PTR, 1},
      {"vlist", &vvl, VTYPE_VLIST, 1}, {"nvlist", &vnvl, VTYPE_NVLIST, 1},
      {"array", &varr, VTYPE_ARRAY, 1}, {"hash", &vht, VTYPE_HASH, 1},
      {"object", &vobj, VTYPE_OBJECT, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.v->vtype(), r.vtype);
    EXPECT_EQ(r.v->ref(), r.ref);
    EXPECT_EQ(r.v->vscope(), host_generic);
    EXPECT_EQ(r.v->auxtype(), 0);
    EXPECT_EQ(r.v->atype(), 0);
    EXPECT_EQ(r.v->otype(), 0);
    EXPECT_EQ(r.v->size(), 0);
    EXPECT_EQ(r.v->bal(), 0);
  }
  EXPECT_EQ(v8.gets8(), -3);
  EXPECT_EQ(v16.gets16(), 300);
  EXPECT_EQ(v32.gets32(), 70000);
  EXPECT_EQ(vnull.getptr(), nullptr);
  EXPECT_EQ(vstr.getstr(), text);
  EXPECT_EQ(vvl.getvlist(), &vl);
  EXPECT_EQ(vobj.getobject(), &obj);
}

TEST(ValueElem, ReplacingABorrowedTextLeavesItUntouched) {
  char borrowed[] = "keep me";
  ValueElem v(borrowed, 1);
  // The old payload is an array on the stack, so this replacement must skip the delete[] that an
  // owned text would get. The flag then comes from the new argument, which makes the value the
  // owner of "other".
  v.set(new_text("other"), 0);
  EXPECT_STREQ(borrowed, "keep me");
  EXPECT_STREQ(v.getstr(), "other");
  EXPECT_EQ(v.ref(), 0);
}

TEST(ValueElem, SettingAnIntegerFreesAnOwnedListAndKeepsTheFlag) {
  const LiveBlocks before = LiveBlocks::take();
  VList* list = new VList;
  list->append(new_text("x"), 0);
  ValueElem* v = new ValueElem(list, 0);
  // The integer store deletes the list, and the list deletes its element with the text. Nothing in
  // this path writes the flag, so it is still 0 afterwards.
  v->set(static_cast<s32>(5));
  const LiveBlocks after_set = LiveBlocks::take();
  const s8 ref = v->ref();
  delete v;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(before.grew(after_set, MEM_VLIST), 0);
  EXPECT_EQ(before.grew(after_set, MEM_VELEM), 0);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(before.diff(after), "");

  // The flag survives null and integer sets in both states.
  char t[] = "b";
  // The same for a borrower: its flag stays 1 although there is no longer a payload to borrow. A
  // later pointer `set` brings its own flag.
  ValueElem w(t, 1);
  w.set(static_cast<s8>(1));
  EXPECT_EQ(w.ref(), 1);
  w.set();
  EXPECT_EQ(w.ref(), 1);
  EXPECT_EQ(w.vtype(), VTYPE_NULL);
  EXPECT_EQ(w.getptr(), nullptr);
}

TEST(ValueElem, OwnedPayloadsAreFreedAndBorrowedOnesNever) {
  TestObject::reset();
  const LiveBlocks before = LiveBlocks::take();
  {
    // Owned: every kind goes with the value.
    ValueElem s(new_text("owned"), 0);
    ValueElem p(static_cast<void*>(new char[32]), 0);
    ValueElem l(new VList, 0);
    ValueElem n(new NVList, 0);
    ValueElem a(new ValueArray(2), 0);
    HashTable* ht = new HashTable;
    ht->init(3, ht_func);
    ValueElem h(ht, 0);
    ValueElem o(static_cast<BusinessObject*>(new TestObject(1)), 0);
  }
  // Taken after the scope has closed, so the destructors of all the values above have run.
  const LiveBlocks after_owned = LiveBlocks::take();
  // The counter runs on through the test; this figure is subtracted below to leave only what the
  // borrowing values destroyed.
  const int destroyed_owned = TestObject::destroyed;

  char* text = new_text("lent");
  VList* list = new VList;
  TestObject* obj = new TestObject(2);
  {
    ValueElem s(text, 1);
    ValueElem l(list, 1);
    ValueElem o(static_cast<BusinessObject*>(obj), 1);
    s.set(static_cast<s32>(1));  // replacing a borrowed payload frees nothing either
  }
  // Has to be worked out before `delete obj`, which adds to the counter itself.
  const int destroyed_borrowed = TestObject::destroyed - destroyed_owned;
  const bool text_intact = std::strcmp(text, "lent") == 0;
  delete[] text;
  delete list;
  delete obj;
  const LiveBlocks after = LiveBlocks::take();

  EXPECT_EQ(before.diff(after_owned), "");
  EXPECT_EQ(destroyed_owned, 1);
  EXPECT_EQ(destroyed_borrowed, 0);
  EXPECT_TRUE(text_intact);
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueElem, FlagFlipHandsAPayloadOver) {
  const LiveBlocks before = LiveBlocks::take();
  ValueElem* old_holder = new ValueElem(new_text("moving"), 0);
  ValueElem* new_holder = new ValueElem(old_holder->getstr(), 1);
  // Until the next line both values own the text, so neither may be set or destroyed between the
  // two calls.
  new_holder->set_ref(0);
  old_holder->set_ref(1);
  delete old_holder;  // borrowed now: the text stays
  const bool survived = std::strcmp(new_holder->getstr(), "moving") == 0;
  const LiveBlocks middle = LiveBlocks::take();
  delete new_holder;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(survived);
  // The text is the one block left: both holders were made and deleted, or are still held, in
  // other block types, and only `new_holder` frees the text at its end.
  EXPECT_EQ(before.grew(middle, MEM_MISC), 1);
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueElem, StoringTheHeldPayloadAgainDoesNotFreeIt) {
  const LiveBlocks before = LiveBlocks::take();
  ValueElem* v = new ValueElem(new_text("same"), 0);
  // The setter sees that the pointer is already held and skips the free. Otherwise it would store
  // the address of a text it had just deleted.
  v->set(v->getstr(), 0);
  const bool intact = std::strcmp(v->getstr(), "same") == 0;
  delete v;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(intact);
  // Also shows that the text is still owned after the second store and freed once with the value.
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueElem, DeepCopyOfEachTypeCode) {
  TestObject::reset();
  char block[4] = {1, 2, 3, 4};
  VList inner;
  inner.append(static_cast<s32>(7));
  inner.append(new_text("seven"), 0);
  HashTable ht;
  ht.init(3, ht_func);
  ValueArray arr(2);
  TestObject obj;

  struct Row {
    const char* name;
    ValueElem* src;
    s8 vtype;  // code of the copy
  };
  ValueElem vnull, v8(static_cast<s8>(8)), v16(static_cast<s16>(16)), v32(32);
  // A null text is a case of its own: the copy keeps the string code and has no text.
  ValueElem vstr(new_text("Text"), 0), vnullstr(static_cast<char*>(nullptr), 0);
  ValueElem vptr(static_cast<void*>(block), 1);
  // The copy of a raw block takes its length from here, as the pointer itself carries none.
  // `vptr0` below points at the same bytes but keeps size 0, so its copy must be an empty block.
  vptr.set_size(4);
  ValueElem vptr0(static_cast<void*>(block), 1);
  ValueElem vvl(&inner, 1), varr(&arr, 1), vht(&ht, 1), vobj(static_cast<BusinessObject*>(&obj), 1);
  const Row rows[] = {
      {"null", &vnull, VTYPE_NULL},     {"s8", &v8, VTYPE_S8},          {"s16", &v16, VTYPE_S16},
      {"s32", &v32, VTYPE_S32},         {"str", &vstr, VTYPE_STR},      {"null str", &vnullstr, VTYPE_STR},
      {"ptr", &vptr, VTYPE_PTR},        {"ptr size 0", &vptr0, VTYPE_PTR}, {"vlist", &vvl, VTYPE_VLIST},
      {"array", &varr, VTYPE_NULL},     {"hash", &vht, VTYPE_NULL},     {"object", &vobj, VTYPE_NULL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.src->set_auxtype(3);
    r.src->set_atype(4);
    r.src->set_otype(0x10);
    r.src->set_bal(9);
    r.src->set_vscope(host_specific);

    // The target starts with another type, a bit of its own and the borrowed flag, so each row
    // shows what the copy overwrites, what it merges and what it leaves.
    ValueElem copy(static_cast<s32>(1));
    copy.set_otype(0x01);
    copy.set_ref(1);
    copy.set(r.src);
    EXPECT_EQ(copy.vtype(), r.vtype);
    EXPECT_EQ(copy.auxtype(), 3);
    EXPECT_EQ(copy.atype(), 4);
    EXPECT_EQ(copy.otype(), 0x11);  // the source's bits are added
    EXPECT_EQ(copy.bal(), 0);       // neither room nor scope is copied
    EXPECT_EQ(copy.vscope(), host_generic);
    switch (r.vtype) {
      case VTYPE_S8: EXPECT_EQ(copy.gets8(), 8); break;
      case VTYPE_S16: EXPECT_EQ(copy.gets16(), 16); break;
      case VTYPE_S32: EXPECT_EQ(copy.gets32(), 32); break;
      case VTYPE_STR:
        EXPECT_EQ(copy.ref(), 0);
        if (r.src->getstr() == nullptr) {
          EXPECT_EQ(copy.getstr(), nullptr);
        } else {
          EXPECT_NE(copy.getstr(), r.src->getstr());
          EXPECT_STREQ(copy.getstr(), "Text");
        }
        break;
      case VTYPE_PTR:
        EXPECT_EQ(copy.ref(), 0);
        EXPECT_NE(copy.getptr(), nullptr);
        // For size 0 the copy comes from an array of no elements, which has a non-null address of
        // its own, and the memcmp below then compares no bytes.
        EXPECT_NE(copy.getptr(), static_cast<void*>(block));  // an owned block, even when empty
        EXPECT_EQ(copy.size(), r.src->size());
        EXPECT_EQ(std::memcmp(copy.getptr(), block, static_cast<size_t>(copy.size())), 0);
        break;
      case VTYPE_VLIST:
        EXPECT_EQ(copy.ref(), 0);
        ASSERT_NE(copy.getvlist(), &inner);
        EXPECT_EQ(copy.getvlist()->count(), 2);
        // Equal content is not enough, so the next check compares the addresses of the last texts
        // to show that the elements were copied too.
        EXPECT_EQ(copy.getvlist()->compare(&inner, 0, true), 1);
        EXPECT_NE(copy.getvlist()->tail()->getstr(), inner.tail()->getstr());
        break;
      // Reached by four rows: the null value itself and the array, table and object, which a deep
      // copy turns into null.
      case VTYPE_NULL:
        EXPECT_EQ(copy.getptr(), nullptr);
        break;
    }
  }
  // `obj` is still alive here, so a count of 0 shows that copying a value that refers to it did
  // not destroy it.
  EXPECT_EQ(TestObject::destroyed, 0);
}

TEST(ValueElem, DeepCopyOfANamedListCollapsesARepeatedName) {
  NVList src;
  src.append("a", static_cast<s32>(1));
  src.append("b", static_cast<s32>(2));
  src.append("a", static_cast<s32>(3));  // no look-up: a second "a"
  ValueElem from(&src, 1);
  ValueElem copy;
  copy.set(&from);
  NVList* c = copy.getnvlist();
  ASSERT_NE(c, nullptr);
  // Three elements become two. The later value 3 replaces the 1 under the first "a", so "a" keeps
  // its place in front of "b".
  ASSERT_EQ(c->count(), 2);
  EXPECT_STREQ(c->head()->name(), "a");
  EXPECT_EQ(c->head()->gets32(), 3);
  EXPECT_STREQ(c->tail()->name(), "b");
  EXPECT_EQ(c->tail()->gets32(), 2);
}

TEST(ValueElem, DeepCopyKeepsCaseAndKeyListFlagsOnly) {
  // The two flags given here are expected on the copy; the two set below are expected to be off
  // there.
  NVList src(true, true);
  src.set_name_ref(true, false);
  src.set_key_sorted(true);
  char name[] = "k";
  src.append(name, static_cast<s32>(1));
  ValueElem from(&src, 1);
  ValueElem copy;
  copy.set(&from);
  NVList* c = copy.getnvlist();
  EXPECT_TRUE(c->get_sensitive());
  EXPECT_TRUE(c->is_key_list());
  EXPECT_FALSE(c->get_name_ref());
  EXPECT_FALSE(c->is_key_sorted());
  EXPECT_NE(c->head()->name(), name);  // the name was copied
  // With a name of its own the copied element does not depend on the local array, whatever the
  // source list did with it.
  EXPECT_EQ(c->head()->name_ref(), 0);
}

TEST(ValueElem, DeepCopyFromItsOwnPayloadIsSafe) {
  const LiveBlocks before = LiveBlocks::take();
  {
    VList* outer = new VList;
    VList* nested = new VList;
    nested->append(new_text("deep"), 0);
    outer->append(nested, 0);
    ValueElem v(outer, 0);
    // The source lives inside the payload that the copy replaces.
    v.set(outer->head()->value());
    ValueElem self(new_text("self"), 0);
    // Source and target are one value: the text is duplicated first, then the old one is freed.
    self.set(&self);
    if (v.vtype() != VTYPE_VLIST || std::strcmp(v.getvlist()->head()->getstr(), "deep") != 0 ||
        std::strcmp(self.getstr(), "self") != 0)
      ADD_FAILURE() << "copy lost its content";
  }
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

TEST(ValueElem, MessageStructuresAreOwnedCopiedAndNeverEqual) {
  const LiveBlocks before = LiveBlocks::take();
  MsgStruct* lent = new MsgStruct;
  lent->add_elem(23, 5);
  ValueElem* owned = new ValueElem(new MsgStruct, 0);
  ValueElem* borrowed = new ValueElem(lent, 1);
  ValueElem* copy = new ValueElem;
  // The source only borrows its structure, but the copy owns a new one, so deleting all three
  // values leaves `lent` for the test to free.
  copy->set(borrowed);
  const bool copied = copy->vtype() == VTYPE_MSG && copy->ref() == 0 && copy->getmsg() != lent &&
                      copy->getmsg() != nullptr && copy->getmsg()->getcount(23) == 1;
  // Even a value compared with itself gives 0 for this type code.
  const s32 same = borrowed->compare(borrowed, true);
  delete owned;
  delete borrowed;
  delete copy;
  const LiveBlocks middle = LiveBlocks::take();
  delete lent;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(copied);
  EXPECT_EQ(same, 0);
  EXPECT_EQ(before.grew(middle, MEM_MSGSTRUCT), 1);  // only the lent one is left
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueElem, CompareByTypeCode) {
  char p1[] = "p";
  char p2[] = "p";
  VList l1, l2;
  l1.append(new_text("A"), 0);
  l2.append(new_text("a"), 0);
  NVList nv;
  struct Row {
    const char* name;
    ValueElem a, b;
    bool sensitive;
    s32 expected;
  };
  // Rows are kept by pointer because they embed values, which cannot be copied, so a vector could
  // not hold and move the rows themselves.
  std::vector<Row*> rows;
  auto row = [&](const char* name, bool sensitive, s32 expected) {
    Row* r = new Row{name, {}, {}, sensitive, expected};
    rows.push_back(r);
    return r;
  };
  Row* r;
  r = row("null equals null", false, 1);
  r = row("different codes", false, 0);
  // Both sides hold the number 1; only the type codes differ.
  r->a.set(static_cast<s32>(1));
  r->b.set(static_cast<s16>(1));
  r = row("s8 equal", false, 1);
  r->a.set(static_cast<s8>(5));
  r->b.set(static_cast<s8>(5));
  r = row("s16 differ", false, 0);
  r->a.set(static_cast<s16>(5));
  r->b.set(static_cast<s16>(6));
  r = row("s32 equal", false, 1);
  r->a.set(static_cast<s32>(-9));
  r->b.set(static_cast<s32>(-9));
  r = row("text case differs, insensitive", false, 1);
  r->a.set(new_text("Abc"), 0);
  r->b.set(new_text("aBC"), 0);
  r = row("text case differs, sensitive", true, 0);
  r->a.set(new_text("Abc"), 0);
  r->b.set(new_text("aBC"), 0);
  r = row("ptr same pointer", false, 1);
  r->a.set(static_cast<void*>(p1), 1);
  r->b.set(static_cast<void*>(p1), 1);
  r = row("ptr equal bytes, other pointer", false, 0);
  r->a.set(static_cast<void*>(p1), 1);
  r->b.set(static_cast<void*>(p2), 1);
  // Case is asked for here, yet "A" and "a" are expected to match, because comparing two list
  // values passes on a fixed request without case.
  r = row("lists compare without case", true, 1);
  r->a.set(&l1, 1);
  r->b.set(&l2, 1);
  r = row("the same named list never equals", false, 0);
  r->a.set(&nv, 1);
  r->b.set(&nv, 1);
  for (Row* x : rows) {
    SCOPED_TRACE(x->name);
    EXPECT_EQ(x->a.compare(&x->b, x->sensitive), x->expected);
    // Frees the texts owned by the row's two values; the lists and arrays they borrow are locals
    // and stay.
    delete x;
  }
}

TEST(ValueElemDeathTest, ComparingBusinessObjectsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestObject obj;
  ValueElem a(static_cast<BusinessObject*>(&obj), 1);
  // Both values need the object code: with different codes compare would return 0 before it
  // reached the assertion.
  ValueElem b(static_cast<BusinessObject*>(&obj), 1);
  EXPECT_DEATH(a.compare(&b, true), "ASSERTION FAILED: .* expression \\(0\\)");
}

std::string printed(const ValueElem& v) {
  testing::internal::CaptureStdout();
  v.print();
  return testing::internal::GetCapturedStdout();
}

TEST(ValueElem, PrintWritesOneLinePerValue) {
  // All zero but for the three words that print reads, at byte offsets 0, 4 and 20. The block has
  // to reach past byte 23 for the last of them.
  unsigned char hdr[36] = {};
  BigEndian::put_u32(hdr, 0x0E05);
  BigEndian::put_u32(hdr + 4, 3);
  BigEndian::put_u32(hdr + 20, 0x1000);
  TestObject obj;
  EXPECT_EQ(printed(ValueElem()), "VTYPE_NULL\n");
  EXPECT_EQ(printed(ValueElem(static_cast<s8>(-1))), "VTYPE_S8 (-1)\n");
  EXPECT_EQ(printed(ValueElem(static_cast<s16>(2))), "VTYPE_S16 (2)\n");
  EXPECT_EQ(printed(ValueElem(static_cast<s32>(3))), "VTYPE_S32 (3)\n");
  char t[] = "hello";
  EXPECT_EQ(printed(ValueElem(t, 1)), "VTYPE_STR (hello)\n");
  // The words are printed in hexadecimal without leading zeros, so 0x0E05 comes out as e05.
  EXPECT_EQ(printed(ValueElem(static_cast<void*>(hdr), 1)), "VTYPE_PTR msg(e05) channel(3) flags(1000)\n");
  EXPECT_EQ(printed(ValueElem(static_cast<BusinessObject*>(&obj), 1)), "[Task object]\n");
  VList l;
  l.append(static_cast<s32>(4));
  // The list prints itself: its one element's line stands between the opening and closing lines of
  // the dump.
  EXPECT_EQ(printed(ValueElem(&l, 1)),
            "VTYPE_VLIST \n\t\tBegin elements are ...\nVTYPE_S32 (4)\n\t\tEnd elements are ... (for VLIST)\n");
}

// Builds a tree of `depth` levels in which every level holds every type code a value can hold.
VList* build_tree(int depth) {
  // The list owns everything appended with flag 0, down to the subtrees, so deleting the top list
  // frees the whole tree.
  VList* list = new VList;
  list->append();
  list->append(static_cast<s8>(depth));
  list->append(static_cast<s16>(depth * 10));
  list->append(static_cast<s32>(depth * 100));
  list->append(new_text("text"), 0);
  VElem* blk = list->append(static_cast<void*>(new char[24]), 0);
  // The size has to be given after the append; at 0 a deep copy of this block would hold none of
  // its 24 bytes.
  blk->set_size(24);
  std::memset(blk->getptr(), 0x5A, 24);
  ValueArray* arr = new ValueArray(3);
  arr->value(0)->set(new_text("in array"), 0);
  arr->value(1)->set(new NVList, 0);
  list->append(arr, 0);
  HashTable* ht = new HashTable;
  ht->init(7, ht_func);
  ht->append("entry", new_text("in table"), 0);
  list->append(ht, 0);
  list->append(static_cast<BusinessObject*>(new TestObject(depth)), 0);
  MsgStruct* msg = new MsgStruct;
  msg->add_elem(21, "message text", 0);
  list->append(msg, 0);
  NVList* nv = new NVList;
  nv->append("s", new_text("named"), 0);
  nv->append("n", static_cast<s32>(depth));
  // Each level above 0 has two subtrees, one inside the named list and one directly in the list
  // below. Depth 4 therefore gives 1 + 2 + 4 + 8 + 16 = 31 nodes, each with one test object.
  if (depth > 0) nv->append("child", build_tree(depth - 1), 0);
  list->append(nv, 0);
  if (depth > 0) list->append(build_tree(depth - 1), 0);
  return list;
}

TEST(ValueElem, DeepTreesOfEveryTypeCodeLeakNothing) {
  TestObject::reset();
  const LiveBlocks before = LiveBlocks::take();
  ValueElem* root = new ValueElem(build_tree(4), 0);
  ValueElem* copy = new ValueElem;
  copy->set(root);
  ValueElem* second = new ValueElem;
  // A copy of a copy: the arrays, tables and objects are already null in its source, so this one
  // goes through the null case where the first went through the dropped types.
  second->set(copy);
  VList* dup = copy->getvlist()->deep_dup();
  // Read before the first delete, to show that none of the three copies destroyed an object of the
  // original tree.
  const int objects_before_free = TestObject::destroyed;
  const s32 copy_count = copy->getvlist()->count();
  const s32 orig_count = root->getvlist()->count();
  const s32 cmp = copy->getvlist()->compare(root->getvlist(), 0, true);
  delete dup;
  delete second;
  delete copy;
  delete root;
  const LiveBlocks after = LiveBlocks::take();

  EXPECT_EQ(objects_before_free, 0);
  // Types that are not copied leave a null element behind instead of vanishing, so the number of
  // elements is the same.
  EXPECT_EQ(copy_count, orig_count);
  EXPECT_EQ(cmp, 0);  // the named lists inside never compare equal
  EXPECT_EQ(TestObject::destroyed, 31);  // one object per tree node, only the originals
  EXPECT_EQ(before.diff(after), "");
}

}  // namespace

namespace {

// Room is carved 8-byte aligned from one chunk until it is full; the chunk (one block of the
// pool's type) goes back only when the pool has let go of it and its last piece is released,
// whichever comes last.
TEST(ElemPool, AChunkGoesWithItsLastPieceAndThePoolsHold) {
  for (bool drop_first : {true, false}) {
    SCOPED_TRACE(drop_first ? "dropped first" : "dropped last");
    const s32 chunks = tzq_mem.count(MEM_VELEM);
    ElemPool pool(MEM_VELEM);
    u16 at[3] = {};
    char* p[3];
    // Sizes are rounded up to 8: the pieces take 16, 8 and 8 bytes, which fit together in one
    // chunk of the first size.
    p[0] = static_cast<char*>(pool.carve(13, &at[0]));
    p[1] = static_cast<char*>(pool.carve(8, &at[1]));
    p[2] = static_cast<char*>(pool.carve(1, &at[2]));
    ASSERT_NE(p[0], nullptr);
    EXPECT_EQ(tzq_mem.count(MEM_VELEM) - chunks, 1);
    EXPECT_EQ(p[1] - p[0], 16);
    EXPECT_EQ(p[2] - p[1], 8);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p[i]) % 8, 0u);
      EXPECT_GT(at[i], 0);
      // Even the piece asked for with 1 byte has 8 to write to.
      std::memset(p[i], 'x', 8);
    }
    // Places count units of 8 bytes, so the 16 bytes of the first piece make a step of 2.
    EXPECT_EQ(at[1] - at[0], 2);
    if (drop_first) pool.drop();
    ElemPool::release(p[1], at[1]);
    ElemPool::release(p[0], at[0]);
    // One piece is still alive, so the chunk stays whether or not the pool has let go of it.
    EXPECT_EQ(tzq_mem.count(MEM_VELEM) - chunks, 1);
    ElemPool::release(p[2], at[2]);
    // After an early drop the count was 3 and the third release brings it to 0. Without one the
    // pool's bias is still in it, and the drop below returns the chunk.
    EXPECT_EQ(tzq_mem.count(MEM_VELEM) - chunks, drop_first ? 0 : 1);
    // Does nothing to the count if the pool was dropped above, since it holds no chunk any more.
    pool.drop();
    EXPECT_EQ(tzq_mem.count(MEM_VELEM), chunks);
  }
}

// Chunks grow from the first size up to the largest while one document goes on, and start
// small again after a drop; a request past the largest piece gets no room (a block of its own).
TEST(ElemPool, ChunksGrowToABoundAndLargePiecesAreRefused) {
  const s32 bytes = tzq_mem.type_bytes(MEM_VLIST);
  ElemPool pool(MEM_VLIST);
  u16 at = 0;
  // 4097 bytes are rounded to 4104 and refused before a chunk is made, so the byte count below has
  // not moved.
  EXPECT_EQ(pool.carve(ElemPool::kMaxCarve + 1, &at), nullptr);
  EXPECT_EQ(tzq_mem.type_bytes(MEM_VLIST), bytes);
  std::vector<std::pair<void*, u16>> pieces;
  size_t largest = 0;
  for (int i = 0; i < 4000; ++i) {
    const s32 held = tzq_mem.type_bytes(MEM_VLIST);
    // The header keeps two such pieces from sharing 8192 bytes, so the first chunk of that size
    // holds 1. The following chunks of 16384, 32768 and 65536 bytes hold 3, 7 and 15, and later
    // ones stay at 65536.
    void* p = pool.carve(ElemPool::kMaxCarve, &at);
    ASSERT_NE(p, nullptr);
    pieces.push_back({p, at});
    // Is 0 when the piece fitted into the current chunk, otherwise the size of the new chunk.
    const size_t grown = static_cast<size_t>(tzq_mem.type_bytes(MEM_VLIST) - held);
    if (grown > largest) largest = grown;
  }
  EXPECT_EQ(largest, ElemPool::kMaxChunk);
  // Chunks the pool has moved on from go back with their last piece; the current one waits for the
  // drop.
  for (auto& [p, where] : pieces) ElemPool::release(p, where);
  pool.drop();
  EXPECT_EQ(tzq_mem.type_bytes(MEM_VLIST), bytes);
  void* small = pool.carve(8, &at);
  ASSERT_NE(small, nullptr);
  // The chunk size had grown to its bound, so 1024 bytes here show that the drop reset it.
  EXPECT_EQ(static_cast<size_t>(tzq_mem.type_bytes(MEM_VLIST) - bytes), ElemPool::kFirstChunk);
  pool.drop();
  ElemPool::release(small, at);
  EXPECT_EQ(tzq_mem.type_bytes(MEM_VLIST), bytes);
}

// A pool told the exact room of its pieces makes its next chunk just that large (within the
// largest size, and never smaller than the piece that starts it); the chunks after it grow as
// after the chunk `expect` would have made, and a drop forgets the request.
TEST(ElemPool, AnExactChunkHoldsJustItsPieces) {
  struct Case {
    const char* what;
    size_t exact;
    size_t piece;   // the first piece carved
    size_t chunk;   // the exact chunk's room for pieces (its bytes less the chunk's head)
    size_t after;   // the next chunk's bytes, 0 for a chunk of the largest size and on
  };
  // A request of 1216 lies between 1024 and 2048, so growth is reckoned from 2048 and the chunk
  // after has 4096. 1001 is rounded to 1008 and reckoned from 1024, giving 2048 next. With 16
  // asked for, the first piece of 96 decides the room. 200000 is cut to the largest chunk, and the
  // next one is just as large.
  const Case cases[] = {
      {"a key list's names", 1216, 88, 1216, 4096},
      {"rounded to the pieces' alignment", 1001, 8, 1008, 2048},
      {"smaller than the first piece", 16, 96, 96, 2048},
      {"past the largest chunk", 200000, 8, 0, ElemPool::kMaxChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const s32 bytes = tzq_mem.type_bytes(MEM_NVELEM);
    std::vector<std::pair<void*, u16>> pieces;
    ElemPool pool(MEM_NVELEM);
    pool.expect_exactly(c.exact);
    u16 at = 0;
    void* p = pool.carve(c.piece, &at);
    ASSERT_NE(p, nullptr);
    pieces.push_back({p, at});
    // The header's size is measured from the first piece's place, so the table only states the
    // room behind it.
    const size_t head = static_cast<size_t>(at) * 8;  // where the first piece starts
    const size_t chunk = static_cast<size_t>(tzq_mem.type_bytes(MEM_NVELEM) - bytes);
    EXPECT_EQ(chunk, c.chunk != 0 ? head + c.chunk : ElemPool::kMaxChunk);
    // The rest of the chunk is carved without a new one; the next piece starts the next.
    for (size_t used = head + ((c.piece + 7) & ~size_t{7}); used + 8 <= chunk; used += 8) {
      // Fills the chunk to its last 8 bytes; the byte count after the loop shows that this took no
      // second chunk.
      p = pool.carve(8, &at);
      ASSERT_NE(p, nullptr);
      pieces.push_back({p, at});
    }
    EXPECT_EQ(static_cast<size_t>(tzq_mem.type_bytes(MEM_NVELEM) - bytes), chunk);
    p = pool.carve(8, &at);
    ASSERT_NE(p, nullptr);
    pieces.push_back({p, at});
    // This piece no longer fits, so the count grows by one chunk of the size ordinary growth
    // gives.
    EXPECT_EQ(static_cast<size_t>(tzq_mem.type_bytes(MEM_NVELEM) - bytes), chunk + c.after);
    pool.drop();
    for (auto& [q, where] : pieces) ElemPool::release(q, where);
    EXPECT_EQ(tzq_mem.type_bytes(MEM_NVELEM), bytes);
    // The request is dropped before anything is carved, so the next chunk must have the first size
    // and not the exact one.
    pool.expect_exactly(c.exact);
    pool.drop();
    p = pool.carve(8, &at);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<size_t>(tzq_mem.type_bytes(MEM_NVELEM) - bytes), ElemPool::kFirstChunk);
    pool.drop();
    ElemPool::release(p, at);
    EXPECT_EQ(tzq_mem.type_bytes(MEM_NVELEM), bytes);
  }
}

// A pooled element freed twice stops the process (its place is marked when it is freed),
// as the allocator stops it for a block of its own.
TEST(ElemPoolDeathTest, APooledElementFreedTwiceStopsTheProcess) {
  // The whole block runs in the dying process. Both elements come from one chunk, and "a" is
  // detached so that the test deletes it itself. The first delete writes the mark into its place
  // field; "b" keeps the chunk, and so that field, readable, and the second delete finds the mark
  // before it runs the destructor.
  EXPECT_DEATH(
      {
        ElemPool pool(MEM_NVELEM);
        NVList list;
        list.append_copy("a", 1, nullptr, false, &pool);
        list.append_copy("b", 1, nullptr, false, &pool);  // keeps the chunk alive
        NVElem* a = list.detach_nvelem("a");
        delete a;
        delete a;
      },
      "expression \\(at != ElemPool::kGone\\)");
}

}  // namespace
