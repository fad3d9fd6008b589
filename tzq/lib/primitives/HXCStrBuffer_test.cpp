/*
 * Pins down how HXCStrBuffer grows, where it refuses text, and who owns its storage, then how
 * HXCStrBufferReader hands a text out. Many tests fill a buffer to just below its ceiling, add one
 * more character and look at the flag and the unchanged text. Others pass blocks in and out with
 * `attach` and `detach`, where each side must release what it owns with delete[]. Capacities are
 * compared exactly, so a change to the growth rule shows up here.
 */
#include "lib/primitives/HXCStrBuffer.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Spelled out instead of taken from kMaxBytes, so changing that constant makes tests fail here.
constexpr unsigned long kLimit = 262144;

// The text is terminated where the length says, and the length fits the storage.
void ExpectConsistent(const HXCStrBuffer& b) {
  EXPECT_EQ(strlen(b.str()), b.size());
  EXPECT_EQ(b.end(), b.str() + b.size());
  // A buffer without storage has capacity 0, yet `str` still gives a terminated "", so the room
  // check applies only where there is storage.
  if (b.capacity() > 0) {
    EXPECT_LE(b.size() + 1, b.capacity());
  }
}

// Makes a new[] block that `attach` can take over. The 'Z' filling puts non-zero bytes behind the
// terminator, which would show if the storage size were taken for the text length.
char* NewText(const char* s, size_t bytes = 0) {
  size_t len = strlen(s);
  if (bytes < len + 1) bytes = len + 1;
  char* p = new char[bytes];
  memset(p, 'Z', bytes);
  memcpy(p, s, len + 1);
  return p;
}

TEST(HXCStrBuffer, NewBufferHoldsTheEmptyText) {
  HXCStrBuffer b(256);
  EXPECT_STREQ(b.str(), "");
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 256u);
  // One of the 256 bytes is held back for the terminator.
  EXPECT_EQ(b.available(), 255u);
  EXPECT_EQ(b.flag(), 0);
  ExpectConsistent(b);
}

TEST(HXCStrBuffer, GrowsByDoublingUntilTheTextFits) {
  const struct {
    const char* name;
    unsigned long init;
    size_t held;
    size_t added;
    unsigned long capacity;
  } rows[] = {
      {"200 + 100 doubles once", 256, 200, 100, 512},
      {"200 + 400 doubles twice", 256, 200, 400, 1024},
      {"filling to 255 stays in place", 256, 0, 255, 256},
      {"one past full doubles", 256, 255, 1, 512},
      {"no storage starts at 256", 0, 0, 1, 256},
      {"no storage, large first text", 0, 0, 1000, 1024},
      {"odd initial size doubles", 100, 50, 60, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HXCStrBuffer b(row.init);
    std::string held(row.held, 'h'), added(row.added, 'a');
    // In the rows with nothing held this appends "", which adds no text but already creates the
    // first 256 bytes when the buffer has none. The row with 1000 characters therefore doubles
    // from 256 to 512 and on to 1024.
    b << held.c_str();
    b << added.c_str();
    EXPECT_EQ(b.capacity(), row.capacity);
    EXPECT_EQ(std::string(b.str()), held + added);
    EXPECT_EQ(b.flag(), 0);
    ExpectConsistent(b);
  }
}

TEST(HXCStrBuffer, AllocbufDoublesPastTheRequest) {
  HXCStrBuffer b(256);
  unsigned long size = 0;
  // `allocbuf` leaves the buffer itself alone, so the blocks it returns belong to the test. Asking
  // for 2000 characters needs 2001 bytes, and doubling 512 reaches 2048.
  char* p = b.allocbuf(0, size);
  EXPECT_EQ(size, 512u);
  delete[] p;
  p = b.allocbuf(2000, size);
  EXPECT_EQ(size, 2048u);
  delete[] p;
  HXCStrBuffer empty(0);
  p = empty.allocbuf(0, size);
  EXPECT_EQ(size, 256u);
  delete[] p;
}

TEST(HXCStrBuffer, StopsAtTheSizeLimitAndRaisesTheFlag) {
  HXCStrBuffer b(256);
  // 262143 characters and the terminator fill the ceiling exactly, so this append still succeeds.
  std::string big(kLimit - 1, 'x');
  b.append(big.data(), big.data() + big.size());
  EXPECT_EQ(b.size(), kLimit - 1);
  EXPECT_EQ(b.flag(), 0);

  const char one[] = "y";
  b.append(one, one + 1);
  EXPECT_EQ(b.flag(), 1);
  EXPECT_EQ(b.size(), kLimit - 1);
  EXPECT_EQ(b.str()[kLimit - 2], 'x');

  // Clearing the flag gives no new room: an empty range passes unnoticed, but the next real
  // character is refused again.
  b.clear_flag();
  b.append(one, one);  // empty range
  EXPECT_EQ(b.flag(), 0);
  b.append(one, one + 1);
  EXPECT_EQ(b.flag(), 1);
  EXPECT_EQ(b.size(), kLimit - 1);

  // Single characters have a growth path of their own and integers go through `append`; both must
  // meet the same ceiling.
  b.clear_flag();
  b << 'y';
  EXPECT_EQ(b.flag(), 1);
  b.clear_flag();
  b << 7;
  EXPECT_EQ(b.flag(), 1);
  EXPECT_EQ(b.size(), kLimit - 1);
  ExpectConsistent(b);
}

// Room is given as appends would grow for it, and refused without a trace where an append
// would set the flag (the caller then appends and the flag comes from that append).
TEST(HXCStrBuffer, ReservedRoomBecomesTextOnCommitAndIsRefusedAtTheCeiling) {
  HXCStrBuffer b(0, 64);
  char* p = b.reserve(10);
  ASSERT_NE(p, nullptr);
  // Ten characters are written but six committed. The terminator then lands on the first 'X', so
  // the rest never becomes text.
  std::memcpy(p, "abcdefXXXX", 10);
  b.commit(6);
  EXPECT_STREQ(b.str(), "abcdef");
  EXPECT_EQ(b.size(), 6u);

  HXCStrBuffer small(8, 64);
  small << "1234";
  p = small.reserve(20);  // grows by doubling past the request, the text kept
  ASSERT_NE(p, nullptr);
  // 4 characters, 20 reserved and the terminator need 25 bytes, so 8 doubles through 16 to 32.
  EXPECT_EQ(small.capacity(), 32u);
  EXPECT_STREQ(small.str(), "1234");
  std::memcpy(p, "56", 2);
  small.commit(2);
  EXPECT_STREQ(small.str(), "123456");

  // With 6 characters held, 58 more and the terminator make 65 bytes and are refused; 57 make
  // exactly 64 and fit.
  EXPECT_EQ(small.reserve(64 - 6), nullptr);  // text plus terminator would pass 64
  EXPECT_EQ(small.flag(), 0);
  EXPECT_STREQ(small.str(), "123456");
  EXPECT_NE(small.reserve(64 - 7), nullptr);

  const std::string big(70, 'z');
  // Unlike the refused `reserve` above, an append past the ceiling raises the flag.
  small << big.c_str();
  ASSERT_EQ(small.flag(), 1);
  EXPECT_EQ(small.reserve(1), nullptr);  // a set flag refuses any room
}

// Storage that doubling made larger than the ceiling takes no text past it: what fits depends
// on the ceiling alone, not on how the storage grew.
TEST(HXCStrBuffer, StorageLargerThanTheCeilingTakesNoTextPastIt) {
  const std::string a150(150, 'a');
  HXCStrBuffer fresh(0, 100);  // its first storage is 256 bytes
  // The 256-byte block could hold 150 characters, but only 99 may be used under a ceiling of 100,
  // and nothing is taken in part.
  fresh << a150.c_str();
  EXPECT_EQ(fresh.flag(), 1);
  EXPECT_EQ(fresh.size(), 0u);

  HXCStrBuffer grown(96, 100);
  const std::string a60(60, 'a'), b39(39, 'b');
  grown << a60.c_str() << b39.c_str();  // the second append doubles the storage to 192
  ASSERT_EQ(grown.flag(), 0);
  ASSERT_EQ(grown.size(), 99u);
  // The 192-byte block has free bytes left, yet 99 characters and the terminator already use up
  // the ceiling. The same refusal is then checked for a single character and for an insert, the
  // flag being cleared in between.
  grown << "c";
  EXPECT_EQ(grown.flag(), 1);
  grown.clear_flag();
  grown << 'c';
  EXPECT_EQ(grown.flag(), 1);
  grown.clear_flag();
  grown.insert(grown.str(), 'c', 1);
  EXPECT_EQ(grown.flag(), 1);
  EXPECT_EQ(grown.size(), 99u);
  EXPECT_EQ(std::strlen(grown.str()), 99u);
}

TEST(HXCStrBuffer, CharacterAppendsStopAtTheSameLimit) {
  HXCStrBuffer b(256);
  // Growing in steps of 256 brings the capacity to exactly 262144 on the last character that fits.
  for (unsigned long i = 0; i < kLimit - 1; ++i) b << 'c';
  EXPECT_EQ(b.size(), kLimit - 1);
  EXPECT_EQ(b.flag(), 0);
  b << 'c';
  EXPECT_EQ(b.flag(), 1);
  EXPECT_EQ(b.size(), kLimit - 1);
  ExpectConsistent(b);
}

TEST(HXCStrBuffer, RaisedFlagIgnoresEveryLaterAppendUntilReset) {
  HXCStrBuffer b(256);
  b << "keep";
  // One character too many even for an empty buffer, so the append is refused whole and "keep"
  // stays.
  std::string huge(kLimit, 'x');
  b << huge.c_str();
  EXPECT_EQ(b.flag(), 1);
  EXPECT_STREQ(b.str(), "keep");

  b << "more";
  b << '!';
  b << 12;
  const char r[] = "range";
  b.append(r, r + 5);
  EXPECT_STREQ(b.str(), "keep");

  b.reset();
  EXPECT_EQ(b.flag(), 0);
  EXPECT_STREQ(b.str(), "");
  // The refused text never caused an allocation and `reset` keeps the block, so the capacity is
  // the initial one.
  EXPECT_EQ(b.capacity(), 256u);
  b << "again";
  EXPECT_STREQ(b.str(), "again");
}

TEST(HXCStrBuffer, CharacterAppendGrowsIn256ByteSteps) {
  HXCStrBuffer b(256);
  unsigned long grows = 0, last_cap = b.capacity();
  for (int i = 0; i < 1023; ++i) {
    b << static_cast<char>('a' + i % 26);
    if (b.capacity() != last_cap) {
      EXPECT_EQ(b.capacity(), last_cap + 256) << "after " << i + 1 << " characters";
      last_cap = b.capacity();
      ++grows;
    }
  }
  // 1023 characters need 1024 bytes: three growths of 256 from 256.
  EXPECT_EQ(grows, 3u);
  EXPECT_EQ(b.capacity(), 1024u);
  EXPECT_EQ(b.size(), 1023u);
  ExpectConsistent(b);
}

TEST(HXCStrBuffer, IgnoresNullEmptyAndNulAppends) {
  HXCStrBuffer b(16);
  b << "ab";
  b << static_cast<const char*>(nullptr);
  b << "";
  b << '\0';
  const char* t = "xyz";
  b.append(nullptr, t + 1);
  b.append(t, nullptr);
  b.append(t, t);
  // A range whose end lies before its start counts as empty.
  b.append(t + 2, t);
  EXPECT_STREQ(b.str(), "ab");
  EXPECT_EQ(b.flag(), 0);
  b.append(t, t + 2);
  EXPECT_STREQ(b.str(), "abxy");
}

TEST(HXCStrBuffer, AppendsIntegersAsDecimal) {
  const struct {
    int value;
    const char* text;
  } rows[] = {{0, "0"}, {42, "42"}, {-1, "-1"}, {INT_MAX, "2147483647"},
              {INT_MIN, "-2147483648"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Four bytes hold "n=" and one digit, so the longer numbers also exercise growth.
    HXCStrBuffer b(4);
    b << "n=" << row.value;
    EXPECT_EQ(std::string(b.str()), std::string("n=") + row.text);
  }
}

TEST(HXCStrBuffer, AppendsPartOfItsOwnText) {
  HXCStrBuffer b(8);
  b << "abcdef";
  // 6 characters, 3 more and the terminator need 10 bytes. The block of 8 is replaced by one of
  // 16, and the source has to be read before the old one is released.
  b.append(b.str(), b.str() + 3);  // needs growth: source lives in the old storage
  EXPECT_STREQ(b.str(), "abcdefabc");
  b.append(b.str() + 1, b.str() + 3);  // fits in place
  EXPECT_STREQ(b.str(), "abcdefabcbc");
}

TEST(HXCStrBuffer, InsertsTextsAndRepeatedCharacters) {
  const struct {
    const char* name;
    unsigned long init;
    size_t offset;
    bool chars;  // insert `count` copies of `ch` instead of `text`
    const char* text;
    char ch;
    unsigned short count;
    const char* expected;
  } rows[] = {
      {"text at start", 64, 0, false, "XY", 0, 0, "XYhello"},
      {"text in middle", 64, 2, false, "XY", 0, 0, "heXYllo"},
      {"text at end", 64, 5, false, "XY", 0, 0, "helloXY"},
      {"text that needs growth", 8, 1, false, "0123456789", 0, 0, "h0123456789ello"},
      {"characters in middle", 64, 3, true, nullptr, '-', 4, "hel----lo"},
      {"characters that need growth", 6, 0, true, nullptr, '*', 300,
       nullptr /* checked below */},
      {"empty text", 64, 1, false, "", 0, 0, "hello"},
      {"null text", 64, 1, false, nullptr, 0, 0, "hello"},
      {"NUL character", 64, 1, true, nullptr, '\0', 3, "hello"},
      {"zero count", 64, 1, true, nullptr, 'q', 0, "hello"},
      {"position past the end", 64, 6, false, "XY", 0, 0, "hello"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HXCStrBuffer b(row.init);
    b << "hello";
    // Taken only after "hello" was appended, because an append can move the storage. Offset 5 is
    // the terminator and still allowed; offset 6 is outside the text and ignored.
    char* pos = b.str() + row.offset;
    if (row.chars) {
      b.insert(pos, row.ch, row.count);
    } else {
      b.insert(pos, row.text);
    }
    if (row.expected != nullptr) {
      EXPECT_STREQ(b.str(), row.expected);
    } else {
      // 300 characters, "hello" and the terminator need 306 bytes, so the initial 6 bytes double
      // up to 384.
      EXPECT_EQ(std::string(b.str()), std::string(row.count, row.ch) + "hello");
    }
    EXPECT_EQ(b.flag(), 0);
    ExpectConsistent(b);
  }
}

TEST(HXCStrBuffer, InsertsPartOfItsOwnText) {
  HXCStrBuffer b(64);
  b << "abcdef";
  b.insert(b.str() + 1, b.str() + 3);  // "def" moves while it is inserted
  EXPECT_STREQ(b.str(), "adefbcdef");
}

TEST(HXCStrBuffer, InsertsIgnoreTheFlagButNotTheLimit) {
  HXCStrBuffer b(256);
  b << "ab";
  std::string huge(kLimit, 'x');
  b << huge.c_str();
  ASSERT_EQ(b.flag(), 1);
  // The text is small again after the refusal, so the insert has room and goes ahead although the
  // flag is still set.
  b.insert(b.str() + 1, "-");
  EXPECT_STREQ(b.str(), "a-b");

  HXCStrBuffer full(256);
  std::string big(kLimit - 2, 'x');
  full << big.c_str();
  // Brings the text from 262142 to 262143 characters, the most that fits; the 'z' after it must be
  // refused and leave 'y' in front.
  full.insert(full.str(), "y");
  EXPECT_EQ(full.size(), kLimit - 1);
  EXPECT_EQ(full.flag(), 0);
  full.insert(full.str(), 'z', 1);
  EXPECT_EQ(full.flag(), 1);
  EXPECT_EQ(full.size(), kLimit - 1);
  EXPECT_EQ(full.str()[0], 'y');
}

TEST(HXCStrBuffer, TrimRemovesOnlyTrailingLineBreaksAndFormFeeds) {
  const struct {
    const char* in;
    const char* out;
    int removed;
  } rows[] = {
      {"abc \r\n\f", "abc ", 3}, {"abc\t", "abc\t", 0}, {"\n\n", "", 2},
      {"a\nb", "a\nb", 0},       {"", "", 0},           {"x\r\n \n", "x\r\n ", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    HXCStrBuffer b(256);
    b << row.in;
    // Trimming stops at the first other character from the end: "x\r\n \n" loses only its last
    // line feed, because the space shields the earlier line break.
    EXPECT_EQ(b.trim(), row.removed);
    EXPECT_STREQ(b.str(), row.out);
    ExpectConsistent(b);
  }
}

TEST(HXCStrBuffer, DetachHandsOverTheTextAndLeavesAUsableBuffer) {
  HXCStrBuffer b(64);
  b << "payload";
  std::string huge(kLimit, 'x');
  b << huge.c_str();
  ASSERT_EQ(b.flag(), 1);
  char* text = b.detach();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "payload");
  // After `detach` the block belongs to the test; the buffer's destructor will not release it.
  delete[] text;

  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.flag(), 0);
  EXPECT_STREQ(b.str(), "");
  // Neither call may touch storage that is no longer there.
  b.trim();
  b.reset();
  ExpectConsistent(b);

  b << "x";
  EXPECT_STREQ(b.str(), "x");
  // The new block has the 256 bytes of a first allocation, not the 64 the buffer was built with.
  EXPECT_EQ(b.capacity(), 256u);
}

TEST(HXCStrBuffer, CharacterAppendAfterDetachAllocates) {
  HXCStrBuffer b(8);
  delete[] b.detach();
  b << 'q';
  EXPECT_STREQ(b.str(), "q");
  EXPECT_EQ(b.capacity(), 256u);
}

TEST(HXCStrBuffer, AttachAdoptsACallersText) {
  HXCStrBuffer b(256);
  b << "old";
  char* p = NewText("hello");
  // From here the buffer owns `p`. The size of 0 makes the capacity the text's 5 characters plus
  // the terminator.
  ASSERT_TRUE(b.attach(p, 0));
  EXPECT_EQ(b.str(), p);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.capacity(), 6u);
  // 5 + 6 characters and the terminator need 12 bytes, so the adopted block is replaced and `p`
  // must not be used any more.
  b << " world";
  EXPECT_STREQ(b.str(), "hello world");
  ExpectConsistent(b);
}

TEST(HXCStrBuffer, AttachKeepsTheTextLengthInLargerStorage) {
  HXCStrBuffer b(16);
  char* p = NewText("hello", 32);  // bytes after the terminator are not text
  ASSERT_TRUE(b.attach(p, 32));
  EXPECT_EQ(b.capacity(), 32u);
  EXPECT_EQ(b.size(), 5u);
  b << "!";
  EXPECT_STREQ(b.str(), "hello!");
  ExpectConsistent(b);

  char* q = NewText("longer than four");
  // The 16 characters do not fit the stated 4 bytes, so the capacity becomes 17. The block
  // attached before is released by this call.
  ASSERT_TRUE(b.attach(q, 4));
  EXPECT_EQ(b.capacity(), 17u);
  EXPECT_EQ(b.size(), 16u);
}

TEST(HXCStrBuffer, AttachRefusesNullAndOversizedStorage) {
  HXCStrBuffer b(256);
  b << "kept";
  char* p = NewText("hello");
  EXPECT_FALSE(b.attach(p, 300000));
  EXPECT_FALSE(b.attach(p, kLimit + 1));
  EXPECT_FALSE(b.attach(nullptr, 10));
  EXPECT_STREQ(b.str(), "kept");
  EXPECT_EQ(b.capacity(), 256u);
  delete[] p;  // still the caller's

  char* q = NewText("edge", kLimit);
  // A block of exactly the ceiling's size is accepted, and "kept" is released with its storage.
  EXPECT_TRUE(b.attach(q, kLimit));
  EXPECT_EQ(b.capacity(), kLimit);
}

TEST(HXCStrBuffer, AttachClearsTheFlag) {
  HXCStrBuffer b(256);
  std::string huge(kLimit, 'x');
  b << huge.c_str();
  ASSERT_EQ(b.flag(), 1);
  ASSERT_TRUE(b.attach(NewText("t"), 0));
  EXPECT_EQ(b.flag(), 0);
  b << "u";
  EXPECT_STREQ(b.str(), "tu");
}

TEST(HXCStrBufferReader, HandsTheTextOutInTerminatedPieces) {
  HXCStrBuffer b(256);
  b << "abcdefgh";
  HXCStrBufferReader r(b);
  char piece[4];
  std::string got;
  unsigned int n;
  // A piece of 4 bytes carries 3 characters, so the 8 arrive as 3, 3 and 2; the read after that
  // returns 0 and ends the loop.
  while ((n = r.read(piece, sizeof piece)) > 0) {
    EXPECT_LE(n, 3u);
    EXPECT_EQ(strlen(piece), n);
    got += piece;
  }
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(r.read(piece, sizeof piece), 0u);
  EXPECT_STREQ(piece, "");
}

TEST(HXCStrBufferReader, RefusesNullAndZeroSizedDestinations) {
  HXCStrBuffer b(256);
  b << "abc";
  HXCStrBufferReader r(b);
  char one[1] = {'x'};
  EXPECT_EQ(r.read(nullptr, 10), 0u);
  EXPECT_EQ(r.read(one, 0), 0u);
  EXPECT_EQ(one[0], 'x');
  // Writes only a terminator and does not advance, which is why the next read still gets "abc"
  // from the start.
  EXPECT_EQ(r.read(one, 1), 0u);  // room for the terminator only
  EXPECT_EQ(one[0], '\0');
  char rest[8];
  EXPECT_EQ(r.read(rest, sizeof rest), 3u);
  EXPECT_STREQ(rest, "abc");
}

TEST(HXCStrBufferReader, StopsWhenTheBufferShrankBelowTheOffset) {
  HXCStrBuffer b(256);
  b << "abcdef";
  HXCStrBufferReader r(b);
  char piece[5];
  EXPECT_EQ(r.read(piece, sizeof piece), 4u);
  b.reset();
  b << "x";
  // The reader stands at offset 4 while the text now has 1 character: nothing is returned, and the
  // piece is still terminated.
  EXPECT_EQ(r.read(piece, sizeof piece), 0u);
  EXPECT_STREQ(piece, "");
}

}  // namespace

// A builder made with a ceiling of its own (an answer about a whole model) grows past the
// common one and refuses, with the flag, only at its own; the common builder keeps 262144.
TEST(HXCStrBuffer, AnAnswerBuilderGrowsToItsOwnCeilingOnly) {
  struct Row {
    const char* name;
    unsigned long ceiling;
  } rows[] = {{"common", HXCStrBuffer::kMaxBytes}, {"answer of 1 MiB", 1ul << 20}};
  const std::string piece(4096, 'p');
  for (const Row& r : rows) {
    HXCStrBuffer b(256, r.ceiling);
    EXPECT_EQ(b.max_bytes(), r.ceiling) << r.name;
    while (b.flag() == 0) b << piece.c_str();
    // Both ceilings are multiples of 4096, so the piece that would fill one exactly fails for want
    // of a terminator byte. Under 262144 that leaves 63 of 64 pieces, 258048 characters.
    EXPECT_EQ(b.size(), r.ceiling - piece.size()) << r.name << ": the last whole piece that fits";
    b.clear_flag();
    // One character less than a whole piece leaves just enough space for the terminator.
    b.append(piece.data(), piece.data() + piece.size() - 1);
    EXPECT_EQ(b.flag(), 0) << r.name;
    EXPECT_EQ(b.size(), r.ceiling - 1) << r.name;
    b << 'x';
    EXPECT_EQ(b.flag(), 1) << r.name << ": text and terminator fill the ceiling";
    char* big = new char[r.ceiling + 1];
    std::memset(big, 'a', r.ceiling);
    big[r.ceiling] = '\0';
    EXPECT_FALSE(b.attach(big, r.ceiling + 1)) << r.name;
    EXPECT_TRUE(b.attach(big, r.ceiling)) << r.name;
  }
  EXPECT_EQ(HXCStrBuffer(256).max_bytes(), 262144u);
  EXPECT_EQ(HXCStrBuffer::answer_max_bytes(), 64ul << 20);
}
