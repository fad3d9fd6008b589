/*
 * Checks the size arithmetic of a buffer and its effect on the chain. Two tests work through a
 * `NetBufferList`, since `allocate` and the static `decbuffersize` link and unlink buffers there;
 * the others use a lone buffer. Expected capacities follow from the 128-byte quantum.
 */
#include "lib/network/NetBuffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/network/NetBufferList.h"

namespace {

TEST(NetBuffer, NewBufferIsEmptyAndZeroed) {
  NetBuffer nb;
  EXPECT_EQ(nb.getbuffersize(), 0);
  EXPECT_EQ(nb.gettotalsize(), 128);
  EXPECT_EQ(NetBuffer::getdefbuffersize(), 128);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(nb.getbuffer()[i], 0) << i;
  // A size above 128 takes the heap path, so the zeroing of both kinds of storage is covered.
  NetBuffer big(1000);
  EXPECT_EQ(big.gettotalsize(), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(big.getbuffer()[i], 0) << i;
}

TEST(NetBuffer, AllocateChainsANewBufferAndNeverMovesHandedOutBytes) {
  NetBufferList nbl;
  NetBuffer* first = nbl.head();
  char* a = first->allocate(100, &nbl);
  ASSERT_NE(a, nullptr);
  std::memset(a, 'a', 100);
  char* b = nbl.tail()->allocate(50, &nbl);  // 28 bytes left: a new buffer of 128
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nbl.getcount(), 2);
  EXPECT_NE(nbl.tail(), first);
  EXPECT_EQ(nbl.tail()->gettotalsize(), 128);
  // The request is not split: all 50 bytes start at the front of the new buffer, and the first one
  // keeps its 28 free bytes.
  EXPECT_EQ(b, nbl.tail()->getbuffer());
  EXPECT_EQ(first->getbuffersize(), 100);
  EXPECT_EQ(a, first->getbuffer());
  EXPECT_EQ(a[99], 'a');
  // A request above the quantum gets a buffer of its own size.
  char* c = nbl.tail()->allocate(300, &nbl);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(nbl.getcount(), 3);
  EXPECT_EQ(nbl.tail()->gettotalsize(), 300);
  EXPECT_EQ(nbl.tail()->getbuffersize(), 300);
}

TEST(NetBuffer, AppendGrowsByWholeQuanta) {
  NetBuffer nb;
  std::string data(200, 'x');
  ASSERT_EQ(nb.append(data.data(), 200), 0);
  // (0 + 200) / 128 + 1 = 2 quanta.
  EXPECT_EQ(nb.gettotalsize(), 256);
  EXPECT_EQ(nb.getbuffersize(), 200);
  // 202 bytes still fit in 256, so the capacity must not change.
  ASSERT_EQ(nb.append("yz", 2), 0);
  EXPECT_EQ(nb.gettotalsize(), 256);
  EXPECT_EQ(std::string(nb.getbuffer() + 198, 4), "xxyz");
}

TEST(NetBuffer, RemoveDropsFromTheFrontAndShrinks) {
  NetBuffer nb;
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(nb.append(data.data(), 300), 0);
  // 300 / 128 + 1 = 3 quanta.
  EXPECT_EQ(nb.gettotalsize(), 384);
  // One byte more than is in use: refused, with the data untouched, as the next call shows.
  EXPECT_EQ(nb.remove(301), -1);
  EXPECT_EQ(nb.remove(0), 300);
  EXPECT_EQ(nb.remove(250), 50);
  // 50 bytes fit one quantum: the data moved to a smaller block.
  EXPECT_EQ(nb.gettotalsize(), 128);
  EXPECT_EQ(std::string(nb.getbuffer(), 50), data.substr(250));
  // The target for 40 bytes is again 128, no smaller than the present capacity, so the data shifts
  // in place.
  EXPECT_EQ(nb.remove(10), 40);
  EXPECT_EQ(std::string(nb.getbuffer(), 40), data.substr(260));
}

TEST(NetBuffer, DroppingTheLastByteOfAChainedBufferUnlinksIt) {
  NetBufferList nbl;
  // Fills the embedded buffer exactly, which forces the next single byte into a second buffer.
  nbl.head()->allocate(128, &nbl);
  nbl.tail()->allocate(1, &nbl);
  ASSERT_EQ(nbl.getcount(), 2);
  // That buffer holds one byte, so it is destroyed, and the tail must fall back to the head.
  NetBuffer::decbuffersize(nbl.tail(), &nbl);
  EXPECT_EQ(nbl.getcount(), 1);
  EXPECT_EQ(nbl.tail(), nbl.head());
  EXPECT_EQ(nbl.head()->next(), nullptr);
  // The embedded first buffer only shrinks.
  NetBuffer::decbuffersize(nbl.head(), &nbl);
  EXPECT_EQ(nbl.head()->getbuffersize(), 127);
}

}  // namespace
