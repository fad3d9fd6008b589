/*
 * Tests the message container from both sides: building and changing it through its element calls,
 * and registering bytes that already lie in its buffer. The sender-side checks join the buffer
 * chain into one string and compare it with hand-written bytes, so the wire layout is pinned along
 * with the values. The receiver-side checks place bytes first, then register each element by the
 * offset of its length field or integer value. Block counts taken before and after a scope show
 * who owns what and when storage is reused. Offsets build on 52, the serial length of an empty
 * message, while getnwsize() leaves out the first 11 bytes.
 */
#include "lib/primitives/MsgStruct.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/BigEndian.h"
#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/VList.h"

namespace {

using container_testing::LiveBlocks;

// The whole serial form across the buffer chain.
std::string serial(const MsgStruct& m) {
  std::string out;
  // Appending by length rather than as a C string keeps the zero bytes, which the serial form has
  // in its header, its lengths and its terminators.
  for (const NetBuffer* nb = m.getnwbufferlist()->head(); nb != nullptr; nb = nb->next())
    out.append(nb->getbuffer(), static_cast<size_t>(nb->getbuffersize()));
  return out;
}

// Takes ints so that a test can mix letters, zeros and values such as 0xFF in one list. A plain
// string literal turned into a std::string would stop at its first zero byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The layout adds up to 52 bytes: 11 leading bytes, then 'R' with the four-byte length 0x24 = 36,
// then 36 zero header bytes. Bytes 7 to 10 are the big-endian size field, which stays 0 until the
// message is closed.
const std::string kEmpty = bytes({'I', 'P', 'M', 1, 0, 0, 0, 0, 0, 0, 0, 'R', 0, 0, 0, 0x24}) +
                           std::string(36, '\0');

TEST(MsgStruct, NewMessageHoldsPrefixAndZeroHeader) {
  MsgStruct m;
  // 52 serial bytes less the 11 leading ones, which the network size never counts.
  EXPECT_EQ(m.getnwsize(), 41);
  EXPECT_EQ(serial(m), kEmpty);
  EXPECT_EQ(m.getnwbufferlist()->getcount(), 1);
  EXPECT_TRUE(m.is_modifiable());
  EXPECT_FALSE(m.is_deleted());
  EXPECT_FALSE(m.has_eom());
  EXPECT_EQ(m.getctime(), 0u);
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_EQ(m.gethdr()->getVersion(), 0u);
}

TEST(MsgStruct, ScalarElementsAndTheirSerialBytes) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; each gets its
    // message as the argument.
    void (*add)(MsgStruct&);
    std::string tail;  // bytes after the 52-byte prefix
    s32 nwsize;
  };
  // A scalar is a type byte, a two-byte ID and, except for 'C', a four-byte length before the
  // data. Text added with length 0 is measured and stored with its terminator, so "abc" has length
  // 4 and takes 3 + 4 + 4 = 11 bytes, giving 41 + 11 = 52. Text with an explicit length is stored
  // without a terminator. An s32 has no length field: 3 + 4 = 7 bytes, giving 48.
  const Row rows[] = {
      {"text with terminator", [](MsgStruct& m) { ASSERT_EQ(m.add_elem(21, "abc", 0), 0); },
       bytes({'F', 0, 21, 0, 0, 0, 4, 'a', 'b', 'c', 0}), 52},
      {"s32", [](MsgStruct& m) { ASSERT_EQ(m.add_elem(23, static_cast<s32>(0x01020304)), 0); },
       bytes({'C', 0, 23, 1, 2, 3, 4}), 48},
      {"raw block", [](MsgStruct& m) { ASSERT_EQ(m.add_elem(9, static_cast<const void*>("\x7f\x00"), 2), 0); },
       bytes({'G', 0, 9, 0, 0, 0, 2, 0x7f, 0}), 50},
      {"text of given length", [](MsgStruct& m) { ASSERT_EQ(m.add_elem(78, "xyz", 2), 0); },
       bytes({'F', 0, 78, 0, 0, 0, 2, 'x', 'y'}), 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MsgStruct m;
    r.add(m);
    EXPECT_EQ(serial(m), kEmpty + r.tail);
    EXPECT_EQ(m.getnwsize(), r.nwsize);
    // Byte 2 of the tail is the low byte of the ID, which is the whole ID here because the high
    // byte is 0 in each row.
    EXPECT_EQ(m.getcount(static_cast<short>(r.tail[2])), 1);
  }
  MsgStruct m;
  m.add_elem(21, "abc", 0);
  EXPECT_STREQ(m.find(21)->getstr(), "abc");
  // The element's size is that of its data with the terminator, "abc" plus one byte, without the 7
  // header bytes.
  EXPECT_EQ(m.find(21)->getnwsize(), 4);
  // The element points into the buffer, just after its 7-byte header.
  EXPECT_EQ(m.find(21)->getstr(), m.getnwbufferlist()->head()->getbuffer() + 52 + 7);
  EXPECT_EQ(m.find(21)->getlocation(), m.getnwbufferlist()->head()->getbuffer() + 52);
}

TEST(MsgStruct, ResultCodes) {
  struct Row {
    const char* name;
    s32 (*op)(MsgStruct&);
    s32 rc;
  };
  // Each row runs on a fresh message that holds one scalar under ID 21, so a row's code can't
  // depend on the rows before it. The casts on the null pointers and integers choose the overload
  // under test.
  const Row rows[] = {
      {"add to an ID with elements", [](MsgStruct& m) { return m.add_elem(21, "again", 0); }, MSG_EEXISTS},
      {"append to a scalar ID", [](MsgStruct& m) { return m.append_elem(21, "v", 0); }, MSG_EBADOP},
      {"append s32 to a scalar ID", [](MsgStruct& m) { return m.append_elem(21, static_cast<s32>(1)); }, MSG_EBADOP},
      {"add ID 79", [](MsgStruct& m) { return m.add_elem(79, static_cast<s32>(1)); }, MSG_EBADID},
      {"add ID -1", [](MsgStruct& m) { return m.add_elem(-1, "x", 0); }, MSG_EBADID},
      {"append ID 79", [](MsgStruct& m) { return m.append_elem(79, "x", 0); }, MSG_EBADID},
      {"add null text", [](MsgStruct& m) { return m.add_elem(5, static_cast<const char*>(nullptr), 0); }, MSG_EINVAL},
      {"append null block", [](MsgStruct& m) { return m.append_elem(5, static_cast<const void*>(nullptr), 3); }, MSG_EINVAL},
      {"append null message", [](MsgStruct& m) { return m.append_elem(5, static_cast<MsgStruct*>(nullptr), false); }, MSG_EINVAL},
      {"append null list", [](MsgStruct& m) { return m.append_elem(5, static_cast<const VList*>(nullptr)); }, MSG_EINVAL},
      {"append empty list", [](MsgStruct& m) { VList l; return m.append_elem(5, &l); }, MSG_EFAIL},
      {"delete a missing ID", [](MsgStruct& m) { return m.del_elem(5); }, MSG_EBADID},
      {"delete ID 79", [](MsgStruct& m) { return m.del_elem(79); }, MSG_EBADID},
      {"set a missing ID", [](MsgStruct& m) { return m.set(23, static_cast<s32>(5)); }, MSG_EBADID},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MsgStruct m;
    ASSERT_EQ(m.add_elem(21, "abc", 0), 0);
    const std::string before = serial(m);
    EXPECT_EQ(r.op(m), r.rc);
    // A refused operation leaves the message as it was.
    EXPECT_EQ(serial(m), before);
    EXPECT_EQ(m.getnwsize(), 52);
    // ID 23 is the target of the failed set: replacing an ID that isn't there must not create it.
    EXPECT_EQ(m.find(23), nullptr);
  }
}

TEST(MsgStruct, AppendsToOneIdFormOneRunUntilAnotherIdIsAdded) {
  MsgStruct m;
  ASSERT_EQ(m.append_elem(22, "a", 0), 0);
  ASSERT_EQ(m.append_elem(22, "bc", 0), 0);
  // A run is 'P' and the ID, then elements that carry only type, length and data, then one closing
  // 0 byte. The second append writes over that closing byte and puts it back at the end, so the
  // run stays in one piece.
  EXPECT_EQ(serial(m), kEmpty + bytes({'P', 0, 22, 'F', 0, 0, 0, 2, 'a', 0, 'F', 0, 0, 0, 3, 'b',
                                      'c', 0, 0}));
  // The 4 is 'P', two ID bytes and the closing 0; "a" takes 1 + 4 + 2 = 7 bytes and "bc" takes 1 +
  // 4 + 3 = 8.
  EXPECT_EQ(m.getnwsize(), 41 + 4 + 7 + 8);
  ASSERT_EQ(m.add_elem(40, static_cast<s32>(2)), 0);
  // Another ID now lies behind the first run, so this append can't extend it and has to open a
  // second 'P' run for the same ID. find() still walks both runs as one list.
  ASSERT_EQ(m.append_elem(22, static_cast<s32>(7)), 0);
  EXPECT_EQ(serial(m).substr(52 + 19),
            bytes({'C', 0, 40, 0, 0, 0, 2, 'P', 0, 22, 'C', 0, 0, 0, 7, 0}));
  EXPECT_EQ(m.getnwsize(), static_cast<s32>(serial(m).size()) - 11);
  ASSERT_EQ(m.getcount(22), 3);
  // Only the first element of each run carries the run's header.
  const MsgElem* e = m.find(22);
  // getlocation() is where a header with an ID starts. Elements inside a run have none of their
  // own, hence the null for the second one; the third opens the new run and has a location again.
  EXPECT_NE(e->getlocation(), nullptr);
  EXPECT_EQ(e->next()->getlocation(), nullptr);
  EXPECT_NE(e->next()->next()->getlocation(), nullptr);
  EXPECT_EQ(e->next()->next()->gets32(), 7);
}

TEST(MsgStruct, ClosingAndReopening) {
  MsgStruct m;
  ASSERT_EQ(m.add_elem(21, "abc", 0), 0);
  ASSERT_EQ(m.addeom(), 0);
  EXPECT_TRUE(m.has_eom());
  std::string s = serial(m);
  EXPECT_EQ(s.back(), 'H');
  // Closing adds the single byte 'H', 52 + 1 = 53, and writes that size into bytes 7 to 10, which
  // were 0 while the message was open.
  EXPECT_EQ(m.getnwsize(), 53);
  EXPECT_EQ(s.substr(7, 4), bytes({0, 0, 0, 53}));
  ASSERT_EQ(m.addeom(), 0);  // already closed: no second marker
  EXPECT_EQ(serial(m), s);
  // Adding to a closed message reopens it: the 'H' goes, the new element takes its place and the
  // size field returns to 0. The result is 52 + 7 = 59, not 60.
  ASSERT_EQ(m.add_elem(23, static_cast<s32>(1)), 0);
  s = serial(m);
  // The search starts at 52 to look only at the elements, whose bytes here contain no other 'H'.
  EXPECT_EQ(s.find('H', 52), std::string::npos);
  EXPECT_FALSE(m.has_eom());
  EXPECT_EQ(m.getnwsize(), 52 + 7);
  EXPECT_EQ(s.substr(7, 4), bytes({0, 0, 0, 0}));
}

TEST(MsgStruct, GetVlistBorrowsTextsFromTheMessage) {
  MsgStruct m;
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(m.append_elem(22, t, 0), 0);
  ASSERT_EQ(m.append_elem(30, static_cast<const void*>("\x01\x02\x03"), 3), 0);
  // The caller owns the returned list and deletes it. Its texts point into the message, so the
  // list must not be read after the message has changed or gone.
  VList* l = m.get_vlist(22);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->count(), 3);
  const MsgElem* e = m.find(22);
  for (VElem* v = l->head(); v != nullptr; v = v->next(), e = e->next()) {
    EXPECT_EQ(v->vtype(), VTYPE_STR);
    // A ref of 1 marks a value the list only borrows, so deleting the list leaves the message's
    // text alone. The block further down has ref 0, is a copy at another address and goes with its
    // list.
    EXPECT_EQ(v->ref(), 1);
    EXPECT_EQ(v->getstr(), e->getstr());  // the message's own bytes
  }
  delete l;
  VList* p = m.get_vlist(30);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->head()->vtype(), VTYPE_PTR);
  EXPECT_EQ(p->head()->ref(), 0);
  EXPECT_EQ(p->head()->size(), 3);
  EXPECT_NE(p->head()->getptr(), m.find(30)->getptr());
  EXPECT_EQ(std::memcmp(p->head()->getptr(), "\x01\x02\x03", 3), 0);
  delete p;
  // An ID without elements gives a null list rather than an empty one.
  EXPECT_EQ(m.get_vlist(31), nullptr);
}

TEST(MsgStruct, FillingTheFirstBufferChainsASecondOneWithoutMovingElements) {
  MsgStruct m;
  ASSERT_EQ(m.add_elem(21, "first", 0), 0);
  // This pointer is kept across the growth on purpose. Callers hold such pointers into the buffer,
  // so growing must chain another buffer and not reallocate the first.
  char* first = m.find(21)->getstr();
  std::string big(150, 'z');
  ASSERT_EQ(m.append_elem(22, big.c_str(), 0), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m.append_elem(22, "tail", 0), 0);
  EXPECT_GE(m.getnwbufferlist()->getcount(), 2);
  EXPECT_EQ(m.find(21)->getstr(), first);
  EXPECT_STREQ(first, "first");
  // The serial form stays one continuous run with one closing 0 byte.
  const std::string s = serial(m);
  EXPECT_EQ(m.getnwsize(), static_cast<s32>(s.size()) - 11);
  EXPECT_EQ(s.back(), '\0');
  // The last text takes 'F', four length bytes and "tail" with its terminator, 10 bytes, and the
  // run's closing 0 makes 11. A closing byte left behind in the first buffer would break the run
  // for a reader.
  EXPECT_EQ(s.substr(s.size() - 11), bytes({'F', 0, 0, 0, 5, 't', 'a', 'i', 'l', 0, 0}));
  int texts = 0;
  for (const MsgElem* e = m.find(22); e != nullptr; e = e->next()) {
    EXPECT_STREQ(e->getstr(), texts == 0 ? big.c_str() : "tail");
    ++texts;
  }
  // One long text and ten short ones.
  EXPECT_EQ(texts, 11);
}

TEST(MsgStruct, ResetLeavesANewMessageThatBuildsTheSameBytesAgain) {
  // Used for both messages so that their bytes can be compared. The 150-character text makes the
  // chain grow, so the reset has more than one buffer to deal with. An ASSERT that fails in here
  // leaves only the lambda, not the test.
  const auto build = [](MsgStruct& m) {
    m.gethdr()->setMessage(7);
    ASSERT_EQ(m.add_elem(21, "first", 0), 0);
    ASSERT_EQ(m.append_elem(22, std::string(150, 'z').c_str(), 0), 0);
    ASSERT_EQ(m.append_elem(22, 5), 0);
    ASSERT_EQ(m.addeom(), 0);
  };
  MsgStruct fresh;
  build(fresh);
  MsgStruct reused;
  build(reused);
  reused.setctime(9);
  ASSERT_GE(reused.getnwbufferlist()->getcount(), 2);
  reused.reset();
  EXPECT_EQ(serial(reused), kEmpty);
  EXPECT_EQ(reused.getnwsize(), 41);
  // Back to one buffer in the chain, whatever had been added to it before.
  EXPECT_EQ(reused.getnwbufferlist()->getcount(), 1);
  EXPECT_TRUE(reused.is_modifiable());
  EXPECT_FALSE(reused.has_eom());
  EXPECT_EQ(reused.getctime(), 0u);
  EXPECT_EQ(reused.gethdr()->getMessage(), 0u);
  for (short id = 0; id <= MsgStruct::MAX_ID; ++id) EXPECT_EQ(reused.find(id), nullptr) << id;
  // A single element after the reset opens its own run, as in a new message.
  build(reused);
  EXPECT_EQ(serial(reused), serial(fresh));
  EXPECT_EQ(reused.compare(&fresh), 1);
}

TEST(MsgStruct, DeleteMarksHeadersAndSetReplaces) {
  MsgStruct m;
  m.append_elem(22, "a", 0);
  m.add_elem(40, static_cast<s32>(1));
  m.append_elem(22, "b", 0);
  // The first run takes 3 + 7 + 1 = 11 bytes ('P' with ID, the text "a", the closing 0) and the
  // scalar 40 takes 7, so the second run starts at 52 + 18 = 70.
  const size_t run1 = 52, run2 = 52 + 11 + 7;
  ASSERT_EQ(m.del_elem(22), 0);
  EXPECT_TRUE(m.is_deleted());
  std::string s = serial(m);
  // Deleting doesn't move or remove bytes: it overwrites the ID in the header with 0xFFFF. An ID
  // spread over several runs needs the mark in each of them, or a reader would still find the
  // rest.
  EXPECT_EQ(s.substr(run1, 3), bytes({'P', 0xFF, 0xFF}));
  EXPECT_EQ(s.substr(run2, 3), bytes({'P', 0xFF, 0xFF}));
  EXPECT_EQ(m.find(22), nullptr);

  // A set deletes the old element and adds the new one at the end, so the old header at 52 + 11 =
  // 63 stays behind with its ID marked.
  ASSERT_EQ(m.set(40, static_cast<s32>(3)), 0);
  EXPECT_EQ(m.find(40)->gets32(), 3);
  EXPECT_EQ(serial(m).substr(52 + 11, 3), bytes({'C', 0xFF, 0xFF}));
  ASSERT_EQ(m.set(40, "text", 0), 0);
  EXPECT_STREQ(m.find(40)->getstr(), "text");
  // The list form needs a vector ID.
  VList l;
  l.append(static_cast<s32>(1));
  // The refusal has to come before the old element is deleted; the check after it shows that the
  // text is still there.
  EXPECT_EQ(m.set(40, &l), MSG_EBADOP);
  EXPECT_STREQ(m.find(40)->getstr(), "text");
}

TEST(MsgStruct, NestedMessagesAreClosedCopiedAndOwned) {
  const LiveBlocks before = LiveBlocks::take();
  {
    MsgStruct outer;
    // Passing false hands the inner message over: the outer one deletes it, which is why this
    // scope has no delete for it.
    MsgStruct* inner = new MsgStruct;
    inner->add_elem(21, "in", 0);
    ASSERT_EQ(outer.append_elem(5, inner, false), 0);
    // Nesting closes the inner message and locks it. Its bytes are copied into the outer serial
    // form, so a later change to it would leave the two out of step.
    EXPECT_FALSE(inner->is_modifiable());
    EXPECT_TRUE(inner->has_eom());
    const std::string in = serial(*inner);
    const std::string out = serial(outer);
    // 'P', ID, 'S', the inner form from its byte 11 on, the run's 0 byte.
    EXPECT_EQ(out.substr(52), bytes({'P', 0, 5, 'S'}) + in.substr(11) + std::string(1, '\0'));
    EXPECT_EQ(outer.find(5)->getnwsize(), inner->getnwsize());
    EXPECT_EQ(outer.find(5)->getmsg(), inner);

    MsgStruct* copy = outer.deep_dup();
    ASSERT_NE(copy, nullptr);
    // The copy has its own inner message. If both outer messages held the same one, it would be
    // deleted twice.
    EXPECT_NE(copy->find(5)->getmsg(), inner);
    EXPECT_STREQ(copy->find(5)->getmsg()->find(21)->getstr(), "in");
    delete copy;
  }
  // An empty difference means that each block made in the scope is gone, including the inner
  // message and the one in the copy.
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

TEST(MsgStruct, DeletingABorrowedNestedMessageHandsItBackModifiable) {
  MsgStruct inner;
  inner.add_elem(21, "in", 0);
  const std::string open = serial(inner);
  {
    MsgStruct outer;
    // Passing true only lends the inner message, which lives on the stack here and outlives the
    // outer one.
    ASSERT_EQ(outer.append_elem(5, &inner, true), 0);
    ASSERT_EQ(outer.del_elem(5), 0);
  }
  EXPECT_TRUE(inner.is_modifiable());
  EXPECT_FALSE(inner.has_eom());
  // The first 11 bytes are left out of the comparison, so this covers the header and the elements
  // but says nothing about the size field.
  EXPECT_EQ(serial(inner).substr(11), open.substr(11));
}

TEST(MsgStruct, AppendListAndDeepDupKeepEveryValue) {
  VList l;
  l.append(static_cast<s32>(-5));
  // The second argument is the ref flag: with 1 the list borrows the literal and must not free it,
  // with 0 the list takes over the block allocated below.
  l.append(const_cast<char*>("text"), static_cast<s8>(1));
  char* block = new char[2]{'\x10', '\x20'};
  // The list can't know the length of a raw block, so it has to be set by hand before the list is
  // appended to the message.
  l.append(static_cast<void*>(block), static_cast<s8>(0))->set_size(2);
  MsgStruct m;
  m.gethdr()->setMessage(77);
  ASSERT_EQ(m.append_elem(22, &l), 0);
  ASSERT_EQ(m.getcount(22), 3);
  MsgStruct* d = m.deep_dup();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->gethdr()->getMessage(), 77u);
  const MsgElem* e = d->find(22);
  EXPECT_EQ(e->gets32(), -5);
  EXPECT_STREQ(e->next()->getstr(), "text");
  EXPECT_EQ(e->next()->next()->getnwsize(), 2);
  EXPECT_EQ(std::memcmp(e->next()->next()->getptr(), "\x10\x20", 2), 0);
  // Equal bytes follow here because the message has had no deletions, so it has no marked
  // leftovers by which a copy could differ.
  EXPECT_EQ(serial(*d), serial(m));
  delete d;
}

// A message keeps its lists in a small table that grows past a few IDs and hands freed
// entries to the next ID: every ID, added in a scattered order with deletions and
// replacements between, keeps exactly its own elements, and the IDs come out ascending.
TEST(MsgStruct, EveryIdKeepsItsOwnElementsAsTheListTableGrowsAndEntriesAreReused) {
  // The expected state, changed in step with the message. Being a std::map it is sorted by ID,
  // which gives the ascending order that the text form is compared with.
  std::map<short, std::vector<std::string>> want;  // texts per ID; a scalar ID holds one
  std::map<short, bool> vector_id;
  MsgStruct m;
  auto check = [&](const char* when) {
    for (short id = 0; id <= MsgStruct::MAX_ID; ++id) {
      const auto it = want.find(id);
      const s32 n = it == want.end() ? 0 : static_cast<s32>(it->second.size());
      ASSERT_EQ(m.getcount(id), n) << when << ", ID " << id;
      const MsgElem* e = m.find(id);
      for (s32 i = 0; i < n; ++i, e = e->next()) {
        ASSERT_NE(e, nullptr) << when << ", ID " << id;
        EXPECT_STREQ(e->getstr(), it->second[static_cast<size_t>(i)].c_str()) << when << ", ID " << id;
      }
      // After the expected number of elements the list must end, so an element that strayed in
      // from another ID shows up here.
      EXPECT_EQ(e, nullptr) << when << ", ID " << id;
    }
    std::string text = "{";
    for (const auto& [id, texts] : want) {
      if (text.size() > 1) text += ", ";
      text += std::to_string(id) + ": ";
      std::string items;
      for (const std::string& t : texts) items += (items.empty() ? "\"" : ", \"") + t + "\"";
      // A vector ID is shown in brackets and a scalar without them. The lookup gives false for an
      // ID that was never entered, which is why the scalars need no entry of their own.
      text += vector_id[id] ? "[" + items + "]" : items;
    }
    text += "}";
    // The text comes from new[] and belongs to the caller.
    std::unique_ptr<char[]> shown(m.toString());
    EXPECT_EQ(shown.get(), text) << when;
  };
  // IDs in a scattered order (37 is prime to 79), every third a vector of two texts.
  for (int k = 0; k < MsgStruct::ID_COUNT; ++k) {
    // Multiplying by 37 modulo 79 visits each ID once: 0, 37, 74, then 111 - 79 = 32, then 148 -
    // 79 = 69 and so on.
    const short id = static_cast<short>((k * 37) % MsgStruct::ID_COUNT);
    const std::string t = "v" + std::to_string(id);
    if (id % 3 == 0) {
      ASSERT_EQ(m.append_elem(id, t.c_str(), 0), 0);
      ASSERT_EQ(m.append_elem(id, (t + "b").c_str(), 0), 0);
      want[id] = {t, t + "b"};
      vector_id[id] = true;
    } else {
      ASSERT_EQ(m.add_elem(id, t.c_str(), 0), 0);
      want[id] = {t};
    }
    // Looks at the table while it is still small, with 4, 8 and 21 IDs in it, to catch an entry
    // lost while growing.
    if (k == 3 || k == 7 || k == 20) check("while adding");
  }
  check("every ID");
  std::unique_ptr<MsgStruct> copy(m.deep_dup());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->compare(&m), 1);
  // Every other ID deleted, then half of those given new texts: freed entries are reused.
  for (short id = 0; id <= MsgStruct::MAX_ID; id += 2) {
    ASSERT_EQ(m.del_elem(id), 0);
    want.erase(id);
  }
  check("after deleting");
  for (short id = 0; id <= MsgStruct::MAX_ID; id += 4) {
    const std::string t = "again" + std::to_string(id);
    ASSERT_EQ(m.add_elem(id, t.c_str(), 0), 0);
    want[id] = {t};
    // IDs such as 0 and 12 were vectors before. Once deleted they may come back as scalars, so the
    // kind of the old list must not stick to the ID or its entry.
    vector_id[id] = false;
  }
  check("after adding again");
  for (int round = 0; round < 200; ++round) {
    const std::string t = "set" + std::to_string(round);
    ASSERT_EQ(m.set(1, t.c_str(), 0), 0);
    want[1] = {t};
  }
  check("after replacing one ID");
  // The copy still holds the values from before the deletions, so it no longer equals the message.
  EXPECT_EQ(copy->compare(&m), 0);
  m.reset();
  want.clear();
  check("after reset");
}

// A message with a few IDs allocates no list of its own; one that replaces an ID again and
// again keeps one entry for it.
TEST(MsgStruct, AFewIdsTakeNoBlockOfTheirOwnAndReplacingDoesNotGrowTheTable) {
  const LiveBlocks before = LiveBlocks::take();
  {
    MsgStruct m;
    ASSERT_EQ(m.add_elem(21, "text", 0), 0);
    ASSERT_EQ(m.append_elem(22, "a", 0), 0);
    ASSERT_EQ(m.append_elem(22, "b", 0), 0);
    ASSERT_EQ(m.add_elem(23, 7), 0);
    ASSERT_EQ(m.add_elem(9, -1), 0);
    for (int round = 0; round < 100; ++round) ASSERT_EQ(m.set(9, round), 0);
    const LiveBlocks during = LiveBlocks::take();
    // Growth is counted per kind of block, so this looks only at list storage. The 100
    // replacements must reuse the entry of ID 9, or the table would outgrow the space inside the
    // record.
    EXPECT_EQ(before.grew(during, MEM_MSGELEMLIST), 0);
    // Five elements: the first four live in the record.
    EXPECT_EQ(before.grew(during, MEM_MSGELEM), 1);
    EXPECT_EQ(m.find(9)->gets32(), 99);
  }
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

// The first four elements live in the record; the storage of a deleted, replaced or reset one
// is taken by the next, never while its element is alive (a slot given to two elements would
// show as a changed value), and elements past four take blocks of their own.
TEST(MsgStruct, ElementsInTheRecordAreReusedOnlyOnceTheirElementIsGone) {
  const LiveBlocks before = LiveBlocks::take();
  {
    MsgStruct m;
    std::map<short, std::vector<std::string>> want;
    // Takes the number of element blocks expected outside the record and re-reads each text, so a
    // slot given out twice shows up as a changed value even when the count is right.
    auto check = [&](const char* step, int blocks) {
      SCOPED_TRACE(step);
      for (const auto& [id, texts] : want) {
        std::vector<std::string> got;
        for (const MsgElem* e = m.find(id); e != nullptr; e = e->next()) got.push_back(e->getstr());
        EXPECT_EQ(got, texts) << "ID " << id;
      }
      EXPECT_EQ(before.grew(LiveBlocks::take(), MEM_MSGELEM), blocks);
    };
    auto add = [&](short id, const std::string& t) {
      ASSERT_EQ(m.add_elem(id, t.c_str(), 0), 0);
      want[id] = {t};
    };
    add(1, "one");
    ASSERT_EQ(m.append_elem(2, "two-a", 0), 0);
    ASSERT_EQ(m.append_elem(2, "two-b", 0), 0);
    want[2] = {"two-a", "two-b"};
    add(3, "three");
    check("four in the record", 0);
    add(4, "four");
    check("the fifth in a block", 1);
    // Frees two slots in the record while the fifth element stays in its block. IDs 5 and 6 then
    // take those slots, so the count stays at 1 until ID 7 needs a second block.
    ASSERT_EQ(m.del_elem(2), 0);
    want.erase(2);
    add(5, "five");
    add(6, "six");
    check("two freed slots taken again", 1);
    add(7, "seven");
    check("then a block", 2);
    for (int round = 0; round < 50; ++round) {
      const std::string t = "set" + std::to_string(round);
      // ID 3 lives in the record. Each round frees a slot and takes one, so 50 rounds must not add
      // a block.
      ASSERT_EQ(m.set(3, t.c_str(), 0), 0);
      want[3] = {t};
    }
    check("after replacing one of them", 2);
    m.reset();
    want.clear();
    check("after reset", 0);
    add(8, "eight");
    check("after reset, in the record again", 0);
  }
  // (MISC is left out: gtest's trace keeps its first block.)
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(before.grew(after, MEM_MSGELEM), 0);
  EXPECT_EQ(before.grew(after, MEM_MSGELEMLIST), 0);
  EXPECT_EQ(before.grew(after, MEM_MSGSTRUCT), 0);
}

// A record reset and filled again, line after line, writes the bytes a new record writes,
// whatever its text's length, and from the second line on keeps the buffer its text chained
// rather than making one each time.
TEST(MsgStruct, AReusedRecordWritesWhatANewOneWritesAndKeepsItsChainedBuffer) {
  auto fill = [](MsgStruct& m, const std::string& text) {
    ASSERT_EQ(m.add_elem(21, text.c_str(), 0), 0);
    ASSERT_EQ(m.append_elem(22, "payroll", 0), 0);
    ASSERT_EQ(m.append_elem(22, text.c_str(), 0), 0);
    ASSERT_EQ(m.add_elem(23, 42), 0);
  };
  MsgStruct reused;
  LiveBlocks after_first;
  for (int round = 0; round < 3; ++round) {
    // The lengths run from an empty text to one far beyond the first buffer, then drop back to 30,
    // so a short record also follows a long one and leftover bytes would show in the comparison.
    for (size_t length : {0u, 20u, 60u, 70u, 127u, 200u, 300u, 1000u, 30u}) {
      SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(length));
      const std::string text(length, static_cast<char>('a' + length % 26));
      MsgStruct fresh;
      // An ASSERT inside fill returns only from the lambda; this wrapper makes the test itself
      // stop as well.
      ASSERT_NO_FATAL_FAILURE(fill(fresh, text));
      ASSERT_NO_FATAL_FAILURE(fill(reused, text));
      EXPECT_EQ(serial(reused), serial(fresh));
      EXPECT_EQ(reused.compare(&fresh), 1);
      // Resetting at the end of each pass leaves the record empty when the blocks are counted, and
      // the fresh message has gone out of scope by then too.
      reused.reset();
    }
    // The first round may allocate while the kept buffer comes into being. The count starts after
    // it, so the two later rounds must not add a block.
    if (round == 0) after_first = LiveBlocks::take();
  }
  EXPECT_EQ(after_first.grew(LiveBlocks::take(), MEM_MISC), 0);
  // Short texts after long ones: the kept buffer serves a text that fits it.
  LiveBlocks before = LiveBlocks::take();
  for (int line = 0; line < 100; ++line) {
    ASSERT_NO_FATAL_FAILURE(fill(reused, "Service group payroll came online on node 7"));
    reused.reset();
  }
  EXPECT_EQ(before.grew(LiveBlocks::take(), MEM_MISC), 0);
}

TEST(MsgStructDeathTest, ChangingANestedMessageStopsTheProcess) {
  MsgStruct outer;
  MsgStruct* inner = new MsgStruct;
  outer.append_elem(5, inner, false);
  // The inner message was locked when it was nested, so a change is a programming error that ends
  // the process rather than a result code. EXPECT_DEATH runs the call in a child process and
  // matches the text against its error output.
  EXPECT_DEATH(inner->add_elem(1, static_cast<s32>(1)), "ASSERTION FAILED");
}

TEST(MsgHdr, FieldsAreBigEndianInTheBuffer) {
  MsgStruct m;
  MsgHdr_t* h = m.gethdr();
  h->setMessage(0x0E05);
  h->setExtFlags(0xA0B0C0D0);
  const std::string s = serial(m);
  // The header fields start at byte 16, after the 11 leading bytes and the five bytes of 'R' and
  // its length. The message number comes first and the extended flags lie 28 bytes further on.
  EXPECT_EQ(s.substr(16, 4), bytes({0, 0, 0x0E, 0x05}));
  EXPECT_EQ(s.substr(16 + 28, 4), bytes({0xA0, 0xB0, 0xC0, 0xD0}));
  // The major number is the part above the low byte: 0x0E05 gives 0x0E = 14.
  EXPECT_EQ(h->getMajor(), 14u);
  EXPECT_TRUE(h->isError());
  h->setFlagsBits(0x1001);
  h->clearFlagsBits(0x1);
  // Setting 0x1001 and clearing 0x1 leaves 0x1000, so clearing touches only the bits it is given.
  EXPECT_EQ(h->getFlags(), 0x1000u);
  EXPECT_EQ(h->getFlagsBits(0x1000), 0x1000u);
  h->clearAllFlags();
  EXPECT_EQ(h->getFlags(), 0u);
  EXPECT_EQ(h->getExtFlags(), 0u);
}

// A message whose first buffer received `wire` after its prefix; the offset of `wire`.
s32 receive(MsgStruct& m, const std::string& wire) {
  NetBufferList* list = m.getnwbufferlist();
  char* p = list->head()->allocate(static_cast<s32>(wire.size()), list);
  std::memcpy(p, wire.data(), wire.size());
  // The offset is counted from the start of the first buffer, so the helper suits only bytes short
  // enough to fit there.
  return static_cast<s32>(p - list->head()->getbuffer());
}

TEST(MsgStruct, ReceivedBytesBecomeElementsInPlace) {
  MsgStruct m;
  // A text under ID 21, an S32 under ID 40, and a run of two blocks under ID 22.
  const std::string wire = bytes({'F', 0, 21, 0, 0, 0, 4, 'a', 'b', 'c', 0}) +
                           bytes({'C', 0, 40, 0, 0, 1, 2}) +
                           bytes({'P', 0, 22, 'G', 0, 0, 0, 2, 7, 8, 'G', 0, 0, 0, 1, 9, 0});
  const s32 at = receive(m, wire);
  const s32 size = m.getnwsize();
  char* buf = m.getnwbufferlist()->head()->getbuffer();
  // For a text or block the offset is that of the length field. Here that is 3 bytes after the
  // 'F', so the text itself starts at 3 + 4 = 7.
  ASSERT_EQ(m._add_elem(21, 'F', at + 3, 4, 0), MSG_SOK);
  // An integer has no length field, so its offset is that of the value: the 'C' lies 11 bytes in
  // and the value at 11 + 3 = 14.
  ASSERT_EQ(m._addptr_recv(40, at + 14, false, 4, 0, 'C'), MSG_SOK);
  // The flag tells where the element stands: 0 for a scalar, 1 for the first of a run, 2 for a
  // later one. With 1 the header lies 4 bytes before the offset, 22 - 4 = 18, as 'P', the ID and
  // the type byte come between.
  ASSERT_EQ(m._appendptr_recv(22, at + 22, false, 2, 1, 'G'), MSG_SOK);
  ASSERT_EQ(m._appendptr_recv(22, at + 29, false, 1, 2, 'G'), MSG_SOK);
  EXPECT_EQ(m.getnwsize(), size);  // the bytes were counted when they arrived

  EXPECT_STREQ(m.find(21)->getstr(), "abc");
  EXPECT_EQ(m.find(21)->getstr(), buf + at + 7);  // not copied
  EXPECT_EQ(m.find(21)->getlocation(), buf + at);
  EXPECT_EQ(m.find(40)->gets32(), 0x0102);
  EXPECT_EQ(m.find(40)->getlocation(), buf + at + 11);
  EXPECT_EQ(m.getcount(22), 2);
  EXPECT_EQ(std::string(m.find(22)->getstr(), 2), bytes({7, 8}));
  EXPECT_EQ(m.find(22)->getlocation(), buf + at + 18);
  EXPECT_EQ(m.find(22)->next()->getlocation(), nullptr);
  EXPECT_EQ(std::string(m.find(22)->next()->getstr(), 1), bytes({9}));

  // The usual operations work on them: a copy holds the same values in a serial form of its own.
  MsgStruct* copy = m.deep_dup();
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->find(21)->getstr(), "abc");
  EXPECT_EQ(copy->find(40)->gets32(), 0x0102);
  EXPECT_EQ(copy->getcount(22), 2);
  delete copy;
  ASSERT_EQ(m.del_elem(21), MSG_SOK);
  ASSERT_EQ(m.del_elem(22), MSG_SOK);
  EXPECT_EQ(serial(m).substr(static_cast<size_t>(at) + 1, 2), bytes({0xFF, 0xFF}));
  EXPECT_EQ(serial(m).substr(static_cast<size_t>(at) + 19, 2), bytes({0xFF, 0xFF}));

  MsgStruct v;
  const s32 vat = receive(v, bytes({'C', 0, 5, 0, 0, 0, 0}));
  // The value passed in is what the element holds. The buffer has 0 there and 77 is read back, so
  // the caller must pass the value it decoded from the same bytes.
  ASSERT_EQ(v._add_elem(5, vat + 3, 0, 77), MSG_SOK);
  EXPECT_EQ(v.find(5)->gets32(), 77);
}

TEST(MsgStruct, ReceivedElementsOutsideTheBufferOrMalformedAreRefused) {
  struct Row {
    const char* name;
    bool vector;
    short id;
    int offset;  // from the received bytes; 1000 stands for one far past them
    int len;
    char flag;
    char type;
    s32 rc;
  };
  // Received: 'F', ID 1, length 3, "ab" and its terminator, then 'F', ID 2, length 2, "xy".
  const std::string wire =
      bytes({'F', 0, 1, 0, 0, 0, 3, 'a', 'b', 0, 'F', 0, 2, 0, 0, 0, 2, 'x', 'y'});
  // Bounds are counted to the end of the received data. At offset 13 the data starts at 17, so
  // length 2 ends at 19 and fits while length 3 does not. The huge length must be refused too,
  // although adding it to the offset would overflow an int. A text must end with its terminator,
  // so "xy" is refused as text but accepted as a block.
  const Row rows[] = {
      {"the text", false, 1, 3, 3, 0, 'F', MSG_SOK},
      {"the text in a run", true, 1, 3, 3, 1, 'F', MSG_SOK},
      {"an ID above 78", false, 79, 3, 3, 0, 'F', MSG_EBADID},
      {"a negative ID", true, -1, 3, 3, 0, 'F', MSG_EBADID},
      {"a nested message", false, 1, 3, 3, 0, 'S', MSG_EINVAL},
      {"an unknown flag", false, 1, 3, 3, 3, 'F', MSG_EINVAL},
      {"a negative length", false, 1, 3, -1, 0, 'G', MSG_EINVAL},
      {"an integer of 3 bytes", false, 1, 3, 3, 0, 'C', MSG_EINVAL},
      {"an integer", false, 1, 3, 4, 0, 'C', MSG_SOK},
      {"a text without its terminator", false, 2, 13, 2, 0, 'F', MSG_EINVAL},
      {"an empty text", false, 2, 13, 0, 2, 'F', MSG_EINVAL},
      {"the same bytes as a block", false, 2, 13, 2, 0, 'G', MSG_SOK},
      {"bytes past the data", false, 2, 13, 3, 0, 'G', MSG_EBUFLEN},
      {"a length field past the data", false, 2, 17, 0, 2, 'G', MSG_EBUFLEN},
      {"a huge length", false, 2, 13, 0x7FFFFFFF, 0, 'G', MSG_EBUFLEN},
      {"an offset past the data", false, 2, 1000, 0, 2, 'G', MSG_EBUFLEN},
  };
  for (const Row& r : rows) {
    MsgStruct m;
    const s32 at = receive(m, wire);
    // An offset close to the largest s32, to show that the range check copes with it.
    const s32 offset = r.offset == 1000 ? 0x7FFFFF00 : at + r.offset;
    const s32 rc = r.vector ? m._appendptr_recv(r.id, offset, false, r.len, r.flag, r.type)
                            : m._addptr_recv(r.id, offset, false, r.len, r.flag, r.type);
    EXPECT_EQ(rc, r.rc) << r.name;
    EXPECT_EQ(m.getcount(r.id), rc == MSG_SOK ? 1 : 0) << r.name;
  }

  MsgStruct m;
  const s32 at = receive(m, wire);
  // A header in front of the buffer's start.
  EXPECT_EQ(m._addptr_recv(1, 2, false, 1, 0, 'G'), MSG_EBUFLEN);
  ASSERT_EQ(m._addptr_recv(1, at + 3, false, 3, 0, 'F'), MSG_SOK);
  EXPECT_EQ(m._addptr_recv(1, at + 3, false, 3, 0, 'F'), MSG_EEXISTS);
  EXPECT_EQ(m._appendptr_recv(1, at + 3, false, 3, 0, 'F'), MSG_EBADOP);
  // Bytes received into a chain of buffers cannot be taken in place.
  const std::string big(200, 'z');
  m.add_elem(3, static_cast<const void*>(big.data()), static_cast<int>(big.size()));
  ASSERT_GT(m.getnwbufferlist()->getcount(), 1);
  // An offset names a place in one buffer only. Once the chain has a second one, even an offset
  // that was valid before is refused.
  EXPECT_EQ(m._addptr_recv(4, at + 3, false, 3, 0, 'F'), MSG_EFAIL);
}

}  // namespace

// A message sent as one block (toCmd) and registered on the receive side without copying:
// the receiver sees the same elements, pointing into its own buffer.
TEST(MsgStruct, ReceivedBlockRegistersTheSameElementsInPlace) {
  MsgStruct m;
  m.gethdr()->setNumber(0x0E01);
  ASSERT_EQ(m.add_elem(21, "abc", 0), MSG_SOK);          // bytes 52-62, length field at 55
  ASSERT_EQ(m.append_elem(22, "x", 0), MSG_SOK);         // run 'P' at 63, length field at 67
  ASSERT_EQ(m.append_elem(22, static_cast<s32>(7)), MSG_SOK);  // value at 74, run ends at 78
  ASSERT_EQ(m.add_elem(40, static_cast<s32>(3)), MSG_SOK);     // 79-85, value at 82
  ASSERT_EQ(m.add_elem(30, static_cast<const void*>("\x01\x02\x03"), 3), MSG_SOK);  // 86-95
  s32 len = 0;
  char* block = m.toCmd(&len);
  ASSERT_NE(block, nullptr);
  // 52 bytes of prefix, 11 + 16 + 7 + 10 = 44 of elements and the closing 'H' make 97.
  ASSERT_EQ(len, 97);
  EXPECT_TRUE(m.has_eom());
  EXPECT_EQ(len, 11 + m.getnwsize());
  EXPECT_EQ(std::string(block, static_cast<size_t>(len)), serial(m));
  EXPECT_EQ(block[len - 1], 'H');
  EXPECT_EQ(BigEndian::get_u32(block + 7), static_cast<u32>(m.getnwsize()));

  MsgStruct r;
  NetBuffer* nb = r.getnwbufferlist()->head();
  // Drops the prefix the new message was built with. The block brings its own, and only if that
  // starts at 0 do the sender's offsets hold here as well.
  nb->setbuffersize(0);
  ASSERT_EQ(nb->append(block, len), 0);
  delete[] block;
  // The bytes went straight into the buffer, so the size is kept by hand: 41 for the prefix now
  // and len - 52 = 45 after registering, which gives the sender's 86.
  r.setnwsize(41);
  EXPECT_EQ(r._add_elem(21, 'F', 55, 4, 0), MSG_SOK);
  EXPECT_EQ(r._appendptr_recv(22, 67, true, 2, 1, 'F'), MSG_SOK);
  EXPECT_EQ(r._appendptr_recv(22, 74, true, 4, 2, 'C'), MSG_SOK);
  EXPECT_EQ(r._add_elem(40, 82, 0, static_cast<s32>(3)), MSG_SOK);
  EXPECT_EQ(r._addptr_recv(30, 89, false, 3, 0, 'G'), MSG_SOK);
  r.incnwsize(len - 52);
  EXPECT_EQ(r.getnwsize(), m.getnwsize());
  EXPECT_EQ(r.compare(&m), 1);
  EXPECT_EQ(m.compare(&r), 1);
  char* a = m.toString();
  char* b = r.toString();
  EXPECT_STREQ(a, "{21: \"abc\", 22: [\"x\", 7], 30: <3 bytes>, 40: 3}");
  EXPECT_STREQ(a, b);
  delete[] a;
  delete[] b;
  // The elements point into the receiver's buffer, and deleting one marks its bytes there.
  EXPECT_EQ(r.find(21)->getstr(), nb->getbuffer() + 59);
  EXPECT_FALSE(r.find(30)->get_ref());
  EXPECT_EQ(r.find(40)->getlocation(), nb->getbuffer() + 79);
  EXPECT_EQ(r.del_elem(22), MSG_SOK);
  // The run's 'P' lies at 63, so its ID is in bytes 64 and 65.
  EXPECT_EQ(BigEndian::get_u16(nb->getbuffer() + 64), 0xFFFFu);
  EXPECT_EQ(r.compare(&m), 0);
}

TEST(MsgStruct, ReceiveRegistrationRefusesWhatItCannotRecord) {
  MsgStruct m;
  ASSERT_EQ(m.add_elem(21, "abc", 0), MSG_SOK);  // bytes 52-62 of 63
  struct Row {
    const char* name;
    short id;
    int offset;
    int len;
    char flag;
    char type;
    bool vector;
    s32 want;
  } rows[] = {
      {"ID 79", 79, 55, 4, 0, 'F', false, MSG_EBADID},
      {"ID -1", -1, 55, 4, 0, 'F', true, MSG_EBADID},
      {"nested message type", 5, 55, 4, 0, 'S', false, MSG_EINVAL},
      {"unknown flag", 5, 55, 4, 3, 'F', false, MSG_EINVAL},
      {"negative length", 5, 55, -1, 0, 'F', false, MSG_EINVAL},
      {"bytes past the data", 5, 55, 5, 0, 'F', false, MSG_EBUFLEN},
      {"value past the data", 5, 60, 4, 2, 'C', false, MSG_EBUFLEN},
      {"negative offset", 5, -4, 0, 2, 'F', false, MSG_EBUFLEN},
      {"header before the buffer", 5, 2, 0, 0, 'G', false, MSG_EBUFLEN},
      {"ID that has its scalar", 21, 55, 4, 0, 'F', false, MSG_EEXISTS},
      {"vector on a scalar ID", 21, 55, 4, 1, 'F', true, MSG_EBADOP},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const s32 rc = r.vector ? m._appendptr_recv(r.id, r.offset, true, r.len, r.flag, r.type)
                            : m._addptr_recv(r.id, r.offset, true, r.len, r.flag, r.type);
    EXPECT_EQ(rc, r.want);
  }
  // ID 5 is the target of most refused rows and must still have no elements.
  EXPECT_EQ(m.find(5), nullptr);
  EXPECT_EQ(m.getcount(21), 1);
  // A chained message: the bytes may lie in any buffer, which registration cannot tell.
  std::string big(200, 'b');
  ASSERT_EQ(m.add_elem(60, big.c_str(), 0), MSG_SOK);
  ASSERT_GT(m.getnwbufferlist()->getcount(), 1);
  EXPECT_EQ(m._add_elem(5, 55, 0, static_cast<s32>(1)), MSG_EFAIL);
}

TEST(MsgStruct, ToStringShowsNestedMessagesAndEscapesTexts) {
  MsgStruct m;
  EXPECT_STREQ(std::unique_ptr<char[]>(m.toString()).get(), "{}");
  MsgStruct* inner = new MsgStruct;
  ASSERT_EQ(inner->add_elem(21, "in", 0), MSG_SOK);
  ASSERT_EQ(m.add_elem(21, "a\"b\\\n\xC3\xA9", 0), MSG_SOK);
  ASSERT_EQ(m.append_elem(50, inner, false), MSG_SOK);
  // Without a stored terminator the text form has to go by the element's length, or it would run
  // on into the bytes that follow.
  ASSERT_EQ(m.add_elem(9, "raw", 3), MSG_SOK);  // given a length: no terminator stored
  // Quotes and backslashes get a backslash; the newline and each byte of the two-byte character
  // become \x with two hex digits, so the output is plain ASCII. A nested message is shown in
  // braces of its own.
  EXPECT_STREQ(std::unique_ptr<char[]>(m.toString()).get(),
               "{9: \"raw\", 21: \"a\\\"b\\\\\\x0A\\xC3\\xA9\", 50: [{21: \"in\"}]}");
}

TEST(MsgStruct, CompareLooksAtHeaderDimensionsAndValues) {
  // The same integer is stored as a scalar or as a one-element vector, to show that the two count
  // as different even with equal values. The inner message is handed over, so the returned pointer
  // owns everything.
  auto make = [](s32 v, bool vector, u32 number) {
    MsgStruct* m = new MsgStruct;
    m->gethdr()->setNumber(number);
    if (vector) {
      m->append_elem(40, v);
    } else {
      m->add_elem(40, v);
    }
    MsgStruct* inner = new MsgStruct;
    inner->add_elem(21, "in", 0);
    m->append_elem(50, inner, false);
    return std::unique_ptr<MsgStruct>(m);
  };
  auto base = make(3, false, 1);
  // The result is 1 for equal and 0 for different, not the order-style result of memcmp. The
  // nested messages here are separate objects, so they are compared by content.
  EXPECT_EQ(base->compare(make(3, false, 1).get()), 1);
  EXPECT_EQ(base->compare(make(4, false, 1).get()), 0);
  EXPECT_EQ(base->compare(make(3, true, 1).get()), 0);
  EXPECT_EQ(base->compare(make(3, false, 2).get()), 0);
  // Null counts as different and is a permitted argument.
  EXPECT_EQ(base->compare(nullptr), 0);
  auto other = make(3, false, 1);
  MsgStruct* changed = new MsgStruct;
  changed->add_elem(21, "out", 0);
  other->set(50, changed, false);
  EXPECT_EQ(base->compare(other.get()), 0);
  other->add_elem(41, static_cast<s32>(0));
  EXPECT_EQ(base->compare(other.get()), 0);
}
