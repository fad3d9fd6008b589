/*
 * Checks the UTF-8, UTF-16 and 32-bit conversions and the well-formedness tests against byte
 * sequences written out by hand, and the 32-bit encoder and decoder also against each other in
 * round trips. Two helpers wrap the UTF-16 directions: they run a conversion into a target of
 * limited room and return the result code, the output and how far the source pointer moved. The
 * 32-bit tests call the functions directly with their own pointers. Most tests walk a table of
 * named rows, and no state is shared between tests, so their order does not matter.
 */
#include "common/charset/ConvertUTF.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// `bytes` is the count the conversion reports, while the length of `units` comes from how far the
// target pointer moved, so the tests can check one against the other. `consumed` counts source
// bytes.
struct U16Result {
  int rc;
  std::vector<UTF16> units;
  size_t bytes;
  size_t consumed;
};

// `room` is the target's capacity in units, not bytes; a small value provokes a full target.
U16Result to_utf16(const std::vector<UTF8>& in, size_t room = 16) {
  std::vector<UTF16> out(room);
  const UTF8* s = in.data();
  UTF16* t = out.data();
  // No expected count is 99, so a conversion that failed to store its byte count would show.
  size_t bytes = 99;
  const int rc = ConvertUTF8toUTF16(&s, in.data() + in.size(), &t, out.data() + room, &bytes);
  // Drops the unwritten rest of the buffer; otherwise its zero units would spoil the comparison
  // with the expected vector.
  out.resize(static_cast<size_t>(t - out.data()));
  return {rc, out, bytes, static_cast<size_t>(s - in.data())};
}

// Here `bytes_out` holds the output and `bytes` the reported count, and `consumed` counts 16-bit
// units: a surrogate pair adds 2.
struct U8Result {
  int rc;
  std::vector<UTF8> bytes_out;
  size_t bytes;
  size_t consumed;
};

// The mirror of to_utf16, with `room` in bytes. The default of 16 is ample for the tables, whose
// longest output is 6 bytes.
U8Result from_utf16(const std::vector<UTF16>& in, size_t room = 16) {
  std::vector<UTF8> out(room);
  const UTF16* s = in.data();
  UTF8* t = out.data();
  size_t bytes = 99;
  const int rc = ConvertUTF16toUTF8(&s, in.data() + in.size(), &t, out.data() + room, &bytes);
  out.resize(static_cast<size_t>(t - out.data()));
  return {rc, out, bytes, static_cast<size_t>(s - in.data())};
}

}  // namespace

TEST(ConvertUTF16toUTF8, EncodesEachLengthAndJoinsSurrogatePairs) {
  // D83D DE00 joins to (0x3D << 10) + 0x200 + 0x10000 = U+1F600, four bytes. Only a high surrogate
  // directly followed by a low one joins; in any other position each is encoded alone in three
  // bytes, as D83D gives ED A0 BD.
  struct Row {
    const char* name;
    std::vector<UTF16> in;
    std::vector<UTF8> out;
  } rows[] = {
      {"ascii", {'A', 'z'}, {'A', 'z'}},
      {"two bytes", {0x00E9}, {0xC3, 0xA9}},
      {"three bytes", {0x20AC}, {0xE2, 0x82, 0xAC}},
      {"last BMP unit", {0xFFFF}, {0xEF, 0xBF, 0xBF}},
      {"surrogate pair", {0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
      {"highest pair", {0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
      {"lone high at end", {0xD83D}, {0xED, 0xA0, 0xBD}},
      {"high before ascii", {0xD83D, 'a'}, {0xED, 0xA0, 0xBD, 'a'}},
      {"lone low", {0xDE00, 'a'}, {0xED, 0xB8, 0x80, 'a'}},
      {"low then high stay apart", {0xDE00, 0xD83D}, {0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    U8Result got = from_utf16(r.in);
    EXPECT_EQ(got.rc, CVT_SOK);
    EXPECT_EQ(got.bytes_out, r.out);
    EXPECT_EQ(got.bytes, r.out.size());
    EXPECT_EQ(got.consumed, r.in.size());
  }
}

TEST(ConvertUTF16toUTF8, FullTargetStopsBeforeTheCharacterThatDoesNotFit) {
  // After the 'a' three bytes are free, but U+1F600 needs four. The encoder has already read both
  // surrogates by then and must step back to the first, hence 1 unit consumed and not 2 or 3.
  U8Result got = from_utf16({'a', 0xD83D, 0xDE00}, 4);  // 1 + 4 bytes needed
  EXPECT_EQ(got.rc, CVT_ETGT_EXHAUSTED);
  EXPECT_EQ(got.bytes_out, std::vector<UTF8>({'a'}));
  EXPECT_EQ(got.bytes, 1u);
  EXPECT_EQ(got.consumed, 1u);  // the pair is left whole for the caller
}

TEST(ConvertUTF8toUTF16, DecodesEachLengthIntoUnitsOrPairs) {
  // For U+1F600 the decoder takes off 0x10000, leaving 0xF600: the upper bits 0x3D give D83D, the
  // lower ten bits 0x200 give DE00. F4 90 80 80 is 0x110000, the first value no pair can hold. The
  // 'x' after the six-byte form shows that decoding goes on right behind it.
  struct Row {
    const char* name;
    std::vector<UTF8> in;
    std::vector<UTF16> out;
  } rows[] = {
      {"ascii", {'h', 'i'}, {'h', 'i'}},
      {"two bytes", {0xC3, 0xA9}, {0x00E9}},
      {"three bytes", {0xE2, 0x82, 0xAC}, {0x20AC}},
      {"four bytes to pair", {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
      {"highest code point", {0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
      {"encoded lone surrogate", {0xED, 0xA0, 0xBD}, {0xD83D}},
      // Beyond what UTF-16 can hold: the replacement character.
      {"four bytes beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {0xFFFD}},
      {"five bytes", {0xF8, 0x88, 0x80, 0x80, 0x80}, {0xFFFD}},
      {"six bytes", {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 'x'}, {0xFFFD, 'x'}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    U16Result got = to_utf16(r.in);
    EXPECT_EQ(got.rc, CVT_SOK);
    EXPECT_EQ(got.units, r.out);
    EXPECT_EQ(got.bytes, 2 * r.out.size());
    EXPECT_EQ(got.consumed, r.in.size());
  }
}

TEST(ConvertUTF8toUTF16, RefusesCutAndIllFormedSequences) {
  // The length is tested before the form, so a cut sequence is reported as exhausted and an
  // ill-formed one needs all its announced bytes to be reported as illegal. FE and FF are counted
  // as six-byte leads at that point, which is why their rows carry five bytes after them. F8 87 BF
  // BF BF would be 0x1FFFFF, which fits in four bytes, and is therefore overlong.
  struct Row {
    const char* name;
    std::vector<UTF8> in;
    int rc;
    size_t consumed;  // the bad sequence's start
  } rows[] = {
      {"lead byte at the end", {'a', 0xC3}, CVT_ESRC_EXHAUSTED, 1},
      {"four-byte lead cut", {0xF0, 0x9F, 0x98}, CVT_ESRC_EXHAUSTED, 0},
      {"overlong NUL", {'a', 0xC0, 0x80, 'b'}, CVT_ESRC_ILLEGAL, 1},
      {"overlong slash", {0xE0, 0x80, 0xAF}, CVT_ESRC_ILLEGAL, 0},
      {"overlong five-byte form", {0xF8, 0x87, 0xBF, 0xBF, 0xBF}, CVT_ESRC_ILLEGAL, 0},
      {"overlong six-byte form", {0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}, CVT_ESRC_ILLEGAL, 0},
      {"FE is no lead byte", {'a', 0xFE, 0x80, 0x80, 0x80, 0x80, 0x80}, CVT_ESRC_ILLEGAL, 1},
      {"FF is no lead byte", {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80}, CVT_ESRC_ILLEGAL, 0},
      {"six-byte form cut", {0xFD, 0xBF, 0xBF}, CVT_ESRC_EXHAUSTED, 0},
      {"stray continuation", {'x', 0x80}, CVT_ESRC_ILLEGAL, 1},
      {"ascii where continuation belongs", {0xC3, 'A', 'B'}, CVT_ESRC_ILLEGAL, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    U16Result got = to_utf16(r.in);
    EXPECT_EQ(got.rc, r.rc);
    EXPECT_EQ(got.consumed, r.consumed);
    // Holds because the rows have nothing but ASCII before the bad sequence, one unit per byte.
    EXPECT_EQ(got.units.size(), r.consumed);  // the ASCII before it was converted
  }
}

TEST(ConvertUTF8toUTF16, PairNeedsTwoFreeUnits) {
  // One unit is still free after the 'a', but half a pair must not be written: the output stays at
  // one unit and the source at the four-byte lead.
  U16Result got = to_utf16({'a', 0xF0, 0x9F, 0x98, 0x80}, 2);
  EXPECT_EQ(got.rc, CVT_ETGT_EXHAUSTED);
  EXPECT_EQ(got.units, std::vector<UTF16>({'a'}));
  EXPECT_EQ(got.bytes, 2u);
  EXPECT_EQ(got.consumed, 1u);
}

TEST(ConvertUCS4, RoundTripsThroughSurrogatePairUnits) {
  const std::vector<UTF8> text = {'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80};
  std::vector<UTF32> units(8);
  const UTF8* s = text.data();
  UTF32* t = units.data();
  size_t bytes = 0;
  ASSERT_EQ(ConvertUTF8toUCS4(&s, text.data() + text.size(), &t, units.data() + 8, &bytes),
            CVT_SOK);
  units.resize(static_cast<size_t>(t - units.data()));
  // U+1F600 is stored as two 32-bit units, not as the single value 0x1F600. That makes four units,
  // or 16 bytes, from seven bytes of text.
  EXPECT_EQ(units, std::vector<UTF32>({'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(bytes, 16u);

  std::vector<UTF8> back(16);
  const UTF32* us = units.data();
  UTF8* bt = back.data();
  // The source end depends on the resize above: without it the unused zero units would be encoded
  // as NUL bytes.
  ASSERT_EQ(ConvertUCS4toUTF8(&us, units.data() + units.size(), &bt, back.data() + 16), CVT_SOK);
  back.resize(static_cast<size_t>(bt - back.data()));
  EXPECT_EQ(back, text);
}

TEST(ConvertUCS4toUTF8, LongFormsAndReplacement) {
  // The first row gives the code point as one unit, which encodes to the same bytes as its
  // surrogate pair. 0x200000 is the first value to need five bytes, and 0x80000000 is one past the
  // largest that can be encoded, so it becomes U+FFFD (EF BF BD).
  struct Row {
    const char* name;
    UTF32 in;
    std::vector<UTF8> out;
  } rows[] = {
      {"plane 1 unit", 0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
      {"five bytes", 0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
      {"six bytes", 0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
      {"too large", 0x80000000, {0xEF, 0xBF, 0xBD}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UTF8 buf[8];
    // A single value serves as an array of one, with &r.in + 1 as its end.
    const UTF32* s = &r.in;
    UTF8* t = buf;
    EXPECT_EQ(ConvertUCS4toUTF8(&s, &r.in + 1, &t, buf + 8), CVT_SOK);
    EXPECT_EQ(std::vector<UTF8>(buf, t), r.out);
  }
  // The smallest value that takes four bytes meets a target of three: neither pointer may move, so
  // no part of the character is written.
  UTF32 big = 0x10000;
  UTF8 small[3];
  const UTF32* s = &big;
  UTF8* t = small;
  EXPECT_EQ(ConvertUCS4toUTF8(&s, &big + 1, &t, small + 3), CVT_ETGT_EXHAUSTED);
  EXPECT_EQ(s, &big);
  EXPECT_EQ(t, small);
}

// Every value the encoder writes, in each of its lengths, decodes to the same units again:
// up to U+10FFFF as the units the encoder joins, above it as one unit.
TEST(ConvertUCS4, EveryFormTheEncoderWritesRoundTrips) {
  // The rows sit on the borders between lengths, such as 0x3FFFFFF (five bytes) and 0x4000000
  // (six). A lone unit from 0x10000 to 0x10FFFF is left out on purpose: it would come back as a
  // pair, and the units would differ.
  struct Row {
    const char* name;
    std::vector<UTF32> units;
    size_t utf8_length;
  } rows[] = {
      {"ascii", {0x41}, 1},
      {"two bytes", {0x7FF}, 2},
      {"last BMP value", {0xFFFF}, 3},
      {"a pair", {0xDBFF, 0xDFFF}, 4},
      {"just beyond U+10FFFF", {0x110000}, 4},
      {"largest four-byte value", {0x1FFFFF}, 4},
      {"smallest five-byte value", {0x200000}, 5},
      {"largest five-byte value", {0x3FFFFFF}, 5},
      {"smallest six-byte value", {0x4000000}, 6},
      {"U+7FFFFFFF", {0x7FFFFFFF}, 6},
      {"mixed", {'a', 0x7FFFFFFF, 0xE9, 0x200000, 'z'}, 1 + 6 + 2 + 5 + 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<UTF8> text(32);
    const UTF32* s = r.units.data();
    UTF8* t = text.data();
    ASSERT_EQ(ConvertUCS4toUTF8(&s, r.units.data() + r.units.size(), &t, text.data() + 32),
              CVT_SOK);
    text.resize(static_cast<size_t>(t - text.data()));
    // Checking the length as well keeps an encoder and decoder that agree on a wrong form from
    // passing the round trip.
    EXPECT_EQ(text.size(), r.utf8_length);

    std::vector<UTF32> back(8);
    const UTF8* bs = text.data();
    UTF32* bt = back.data();
    size_t bytes = 0;
    ASSERT_EQ(ConvertUTF8toUCS4(&bs, text.data() + text.size(), &bt, back.data() + 8, &bytes),
              CVT_SOK);
    back.resize(static_cast<size_t>(bt - back.data()));
    EXPECT_EQ(back, r.units);
    EXPECT_EQ(bytes, 4 * r.units.size());
  }
}

TEST(ConvertUTF8toUCS4, RefusesIllFormedInput) {
  const UTF8 in[] = {0xC0, 0x80};
  UTF32 out[4];
  const UTF8* s = in;
  UTF32* t = out;
  // Starts away from 0 to show that the count is stored on failure too, with 0 for nothing
  // written.
  size_t bytes = 9;
  EXPECT_EQ(ConvertUTF8toUCS4(&s, in + 2, &t, out + 4, &bytes), CVT_ESRC_ILLEGAL);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(s, in);
}

TEST(IsLegalUTF8, JudgesSequences) {
  // The legal rows mark the lower limits: C2 80 is U+0080, E0 A0 80 is U+0800 and F0 90 80 80 is
  // U+10000; F4 8F BF BF is the upper limit, U+10FFFF. This test is stricter than the decoders,
  // which read F4 90 80 80 and five-byte forms, but looser than strictUTF8SequenceLength, which
  // refuses ED A0 80.
  struct Row {
    const char* name;
    std::vector<UTF8> seq;
    int legal;
  } rows[] = {
      {"ascii", {'a'}, 1},
      {"C0 80 overlong", {0xC0, 0x80}, 0},
      {"C1 BF overlong", {0xC1, 0xBF}, 0},
      {"C2 80 smallest two-byte", {0xC2, 0x80}, 1},
      {"E0 80 80 overlong", {0xE0, 0x80, 0x80}, 0},
      {"E0 A0 80", {0xE0, 0xA0, 0x80}, 1},
      {"ED A0 80 encoded surrogate", {0xED, 0xA0, 0x80}, 1},
      {"F0 80 80 80 overlong", {0xF0, 0x80, 0x80, 0x80}, 0},
      {"F0 90 80 80", {0xF0, 0x90, 0x80, 0x80}, 1},
      {"F4 8F BF BF", {0xF4, 0x8F, 0xBF, 0xBF}, 1},
      {"F4 90 80 80 beyond range", {0xF4, 0x90, 0x80, 0x80}, 0},
      {"F5 80 80 80", {0xF5, 0x80, 0x80, 0x80}, 0},
      {"lone continuation", {0x80}, 0},
      {"bad trailing byte", {0xE2, 0x82, 0x41}, 0},
      {"trailing byte too high", {0xC3, 0xC0}, 0},
      {"length shorter than lead says", {0xC3}, 0},
      {"length longer than lead says", {0xC3, 0xA9, 0x80}, 0},
      {"five bytes", {0xF8, 0x88, 0x80, 0x80, 0x80}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(isLegalUTF8(r.seq.data(), static_cast<int>(r.seq.size())), r.legal);
  }
  // The length 1 would be acceptable, so it is the null pointer alone that is refused.
  EXPECT_EQ(isLegalUTF8(nullptr, 1), 0);
}

TEST(IsValidUTFString, WalksTheWholeText) {
  EXPECT_EQ(isValidUTFString(""), 1);
  EXPECT_EQ(isValidUTFString("plain ASCII"), 1);
  // A hex escape takes in every hex digit that follows it, so a letter from a to f directly after
  // one would change the byte; the space after \xA9 ends it here.
  EXPECT_EQ(isValidUTFString("caf\xC3\xA9 \xF0\x9F\x98\x80"), 1);
  EXPECT_EQ(isValidUTFString("ends in \xE2"), 0);
  // The lead byte announces three bytes and the text ends after two, so the walk must stop without
  // reading past the terminating NUL.
  EXPECT_EQ(isValidUTFString("cut \xE2\x82"), 0);
  EXPECT_EQ(isValidUTFString("overlong \xC0\x80"), 0);
  EXPECT_EQ(isValidUTFString("\xF4\x90\x80\x80"), 0);
  EXPECT_EQ(isValidUTFString("\xFF"), 0);
  // Null is refused, although the empty text above counts as valid.
  EXPECT_EQ(isValidUTFString(nullptr), 0);
}
