/*
 * Checks byte streams and pointer vectors through both return values and struct fields, so a
 * changed growth rule fails here. The stream tests take a buffer through writing, seeking, reading
 * and handing over, where size is the amount of content and pos the place of the next read or
 * write. The vector tests store addresses of local variables, which a vector must not free;
 * count_dtor only counts its calls, in a counter the tests share.
 */
#include "lib/ehttpd/qxstream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/qx_vector.h"

namespace {

// Copies by size, so zero bytes inside the content count and the terminator after it does not.
std::string content(const qx_stream* s) { return std::string(s->buffer, s->size); }

// The write leaves pos at the end of the text, so a test that reads or overwrites must move it
// first.
qx_stream* stream_of(const std::string& text) {
  qx_stream* s = new_qx_stream(0);
  qx_write_stream(s, text.data(), static_cast<u32>(text.size()));
  return s;
}

TEST(QxStream, GrowsToFitAndTakesItsDataAsOneBlock) {
  qx_stream* s = new_qx_stream(0);
  EXPECT_EQ(s->max, 256u);
  std::string big(300, 'x');
  EXPECT_EQ(qx_write_stream(s, big.data(), 300), 300u);
  // Growth adds the need to the old capacity: 300 bytes and a terminating zero make the 301.
  EXPECT_EQ(s->max, 557u);  // 256 + 301
  EXPECT_EQ(s->buffer[300], '\0');
  qx_delete_stream(s);

  s = new_qx_stream(0);
  EXPECT_EQ(qx_write_stream(s, "ab", 2), 2u);
  EXPECT_EQ(s->size, 2u);
  EXPECT_EQ(s->pos, 2u);
  EXPECT_EQ(s->buffer[2], '\0');
  u32 size = 0;
  char* data = qx_get_data_stream(s, &size);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(std::string(data, 3), std::string("ab\0", 3));
  free(data);
  EXPECT_EQ(s->buffer, nullptr);
  EXPECT_EQ(s->max, 0u);
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(qx_write_stream(s, "z", 1), 1u);
  // With the block handed over, growth restarts from a capacity of zero: 0 + 1 byte + 1
  // terminator.
  EXPECT_EQ(s->max, 2u);
  EXPECT_EQ(std::string(s->buffer, 2), std::string("z\0", 2));
  qx_delete_stream(s);
}

TEST(QxStream, AWriteInsideTheContentReplacesOnlyWhatItCovers) {
  qx_stream* s = stream_of("abcdef");
  qx_seek_stream(s, 2, 0);
  // Covers offsets 2 and 3, so pos moves from 2 to 4 while size stays 6.
  qx_write_stream(s, "XY", 2);
  EXPECT_EQ(content(s), "abXYef");
  EXPECT_EQ(s->pos, 4u);
  EXPECT_EQ(s->buffer[6], '\0');
  qx_delete_stream(s);
}

TEST(QxStream, PrintsFormattedTextsOfAnyLength) {
  qx_stream* s = new_qx_stream(16);
  EXPECT_EQ(qx_vprintf_stream(s, "%s", ""), 0);
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(qx_vprintf_stream(s, "%d-%s", 42, "x"), 4);
  std::string longer(5000, 'q');
  EXPECT_EQ(qx_vprintf_stream(s, "[%s]", longer.c_str()), 5002);
  EXPECT_EQ(content(s), "42-x[" + longer + "]");
  qx_delete_stream(s);
}

TEST(QxStream, FindsSeeksAndReads) {
  qx_stream* s = stream_of("aaab");
  // At offset 0 two letters match and the third does not; the search must retry from offset 1, not
  // behind the letters already matched.
  EXPECT_EQ(qx_find_stream(s, "aab", 3, 0), 1);
  EXPECT_EQ(qx_find_stream(s, "", 0, 0), 0);
  EXPECT_EQ(qx_find_stream(s, "abx", 3, 0), -1);
  // pos is at the end, past the b.
  EXPECT_EQ(qx_find_stream(s, "b", 1, 1), -1);
  qx_seek_stream(s, 1, 0);
  // A last argument of 1 searches from pos, 0 from the beginning; either way the result is an
  // offset from the beginning.
  EXPECT_EQ(qx_find_stream(s, "a", 1, 1), 1);
  EXPECT_EQ(qx_find_stream(s, "a", 1, 0), 0);

  // Whence 0 counts from the start, 1 from pos and 2 from the end, and the result is held within 0
  // to size, here 4. From the end, -1 gives 4 - 1 = 3, while -9 stops at 0.
  struct Row {
    const char* name;
    u32 start;
    long offset;
    int whence;
    u32 pos;
  } rows[] = {
      {"absolute", 0, 3, 0, 3},
      {"absolute beyond the end", 0, 99, 0, 4},
      {"absolute negative", 2, -5, 0, 0},
      {"relative beyond the end", 1, 99, 1, 4},
      {"relative before the start", 2, -3, 1, 0},
      {"relative", 1, 2, 1, 3},
      {"from the end", 0, -1, 2, 3},
      {"from the end before the start", 0, -9, 2, 0},
      {"to the end", 0, 7, 2, 4},
      {"unknown whence", 2, 1, 5, 2},
  };
  for (const Row& r : rows) {
    s->pos = r.start;
    qx_seek_stream(s, r.offset, r.whence);
    EXPECT_EQ(s->pos, r.pos) << r.name;
  }

  qx_rewind_stream(s);
  char buf[8] = {};
  EXPECT_EQ(qx_read_stream(s, buf, 3), 3u);
  EXPECT_EQ(qx_read_stream(s, buf + 3, 8), 1u);
  EXPECT_EQ(std::string(buf), "aaab");
  EXPECT_EQ(qx_read_stream(s, buf, 8), 0u);
  qx_reset_stream(s);
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(s->pos, 0u);
  EXPECT_EQ(s->max, 256u);
  qx_delete_stream(s);
}

TEST(QxStream, PrintsBytesAsHexInGroupsOfEight) {
  qx_stream* s = new_qx_stream(0);
  const unsigned char bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  qx_print_stream_binary(s, bytes, 9);
  EXPECT_EQ(content(s), "0001020304050607 08");
  qx_reset_stream(s);
  const unsigned char high[] = {0xab, 0xff};
  qx_print_stream_binary(s, high, 2);
  EXPECT_EQ(content(s), "abff");
  qx_delete_stream(s);
}

TEST(QxStream, ConcatenatesResizesAndPrintsToADescriptor) {
  qx_stream* a = stream_of("head-");
  qx_stream* b = stream_of("tail");
  EXPECT_EQ(qx_concat_stream(a, b), 4u);
  EXPECT_EQ(content(a), "head-tail");
  // pos stood at 9, so it has to come back together with the size.
  EXPECT_EQ(qx_resize_stream(a, 4), 4u);
  EXPECT_EQ(a->size, 4u);
  EXPECT_EQ(a->pos, 4u);
  u32 size = 0;
  char* data = qx_get_data_stream(a, &size);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(data, "head");
  free(data);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Success is 0, not a byte count. Four bytes fit into the pipe's buffer, so writing before
  // reading does not block.
  EXPECT_EQ(qx_print_stream(fds[1], b), 0);
  close(fds[1]);
  char got[16] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 4);
  close(fds[0]);
  EXPECT_STREQ(got, "tail");
  qx_delete_stream(a);
  qx_delete_stream(b);
}

// ---- Vectors ----------------------------------------------------------------------------

int cmp_int(const void* key, const void* elem) {
  return *static_cast<const int*>(key) - *static_cast<const int*>(elem);
}

// Shared by the tests, so a test that checks it sets it to 0 first.
int destroyed = 0;
void count_dtor(void*) { ++destroyed; }

TEST(QxVector, GrowsByDoublingFromAtLeastEight) {
  qx_vector* v = new_qx_vector(3, nullptr);
  EXPECT_EQ(v->_max, 8);
  int x[9];
  for (int i = 0; i < 9; ++i) qx_vector_pushback(v, &x[i]);
  EXPECT_EQ(v->_max, 16);
  EXPECT_EQ(qx_vector_size(v), 9);
  EXPECT_EQ(qx_vector_at(v, 8), &x[8]);
  qx_vector_delete(v);
}

TEST(QxVector, InsertsRemovesAndPops) {
  char a, b, c, d;
  qx_vector* v = new_qx_vector(0, nullptr);
  EXPECT_EQ(qx_vector_popback(v), nullptr);
  EXPECT_EQ(qx_vector_popfront(v), nullptr);
  qx_vector_pushback(v, &b);
  qx_vector_pushfront(v, &a);
  qx_vector_pushback(v, &d);
  qx_vector_insert(v, &c, 2);
  ASSERT_EQ(qx_vector_size(v), 4);
  EXPECT_EQ(qx_vector_at(v, 0), &a);
  EXPECT_EQ(qx_vector_at(v, 1), &b);
  EXPECT_EQ(qx_vector_at(v, 2), &c);
  EXPECT_EQ(qx_vector_at(v, 3), &d);
  // c and d move down one place, which leaves the former last slot, index 3, unused.
  EXPECT_EQ(qx_vector_remove(v, 1), &b);
  EXPECT_EQ(v->_array[3], nullptr);  // the freed slot is cleared
  EXPECT_EQ(qx_vector_popfront(v), &a);
  EXPECT_EQ(qx_vector_popback(v), &d);
  EXPECT_EQ(qx_vector_size(v), 1);
  qx_vector_delete(v);
}

TEST(QxVector, FindsInASortedVector) {
  int values[] = {1, 3, 5, 7, 9, 11};
  qx_vector* v = new_qx_vector(0, nullptr);
  int key = 5;
  EXPECT_EQ(qx_vector_find_sorted(v, cmp_int, &key), -1);
  for (int& x : values) qx_vector_pushback(v, &x);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(qx_vector_find_sorted(v, cmp_int, &values[i]), i);
  // One key below all values, one in a gap and one above all.
  for (int missing : {0, 4, 12}) EXPECT_EQ(qx_vector_find_sorted(v, cmp_int, &missing), -1);
  qx_vector_delete(v);
}

TEST(QxVector, DestroyAndClearApplyTheDestructorOncePerElement) {
  destroyed = 0;
  int x[3];
  qx_vector* v = new_qx_vector(0, count_dtor);
  for (int& e : x) qx_vector_pushback(v, &e);
  // The copy holds the same element pointers as v, so only one of the two may apply the destructor
  // to them.
  qx_vector* copy = qx_vector_copy(v);
  EXPECT_EQ(copy->_max, 8);
  EXPECT_EQ(copy->_dtor, count_dtor);
  EXPECT_EQ(qx_vector_at(copy, 2), &x[2]);
  // The destructor given here counts, not the vector's own: null empties v without a call and
  // keeps its capacity.
  qx_vector_clear(v, nullptr);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(qx_vector_size(v), 0);
  EXPECT_EQ(v->_max, 8);
  qx_vector_destroy(v);
  EXPECT_EQ(destroyed, 0);
  qx_vector_destroy(copy);
  EXPECT_EQ(destroyed, 3);
}

TEST(QxVectorIterator, WalksRemovesAndErases) {
  char x = 'x', y = 'y', z = 'z';
  destroyed = 0;
  qx_vector* v = new_qx_vector(0, count_dtor);
  for (char* e : {&x, &y, &z}) qx_vector_pushback(v, e);
  qx_iterator* it = qx_vector_open(v);
  std::string walked;
  for (; !it->isend(it); it->next(it)) walked += *static_cast<char*>(it->data(it));
  EXPECT_EQ(walked, "xyz");
  EXPECT_EQ(it->data(it), nullptr);
  it->rewind(it);
  EXPECT_TRUE(it->isbegin(it));
  // Removing hands the element back without the destructor and leaves the iterator on the element
  // that followed; erasing moves the same way but applies the destructor.
  EXPECT_EQ(it->remove(it), &x);
  EXPECT_EQ(it->data(it), &y);
  EXPECT_FALSE(it->isend(it));
  it->erase(it);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(it->data(it), &z);
  EXPECT_EQ(it->remove(it), &z);
  EXPECT_TRUE(it->isend(it));
  EXPECT_EQ(it->remove(it), nullptr);
  it->erase(it);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(qx_vector_size(v), 0);
  it->close(it);
  qx_vector_destroy(v);
}

TEST(QxVectorIterator, OneElementSteppedOnceIsAtTheEndAndStillAtTheBeginning) {
  char a = 'a';
  qx_vector* v = new_qx_vector(0, nullptr);
  qx_iterator* empty = qx_vector_open(v);
  EXPECT_TRUE(empty->isend(empty));
  EXPECT_TRUE(empty->isbegin(empty));
  empty->close(empty);
  qx_vector_pushback(v, &a);
  qx_iterator* it = qx_vector_open(v);
  EXPECT_EQ(it->_type, QX_ITER_VECTOR);
  EXPECT_FALSE(it->isend(it));
  it->next(it);
  EXPECT_TRUE(it->isend(it));
  EXPECT_TRUE(it->isbegin(it));
  it->close(it);
  qx_vector_delete(v);
}

}  // namespace
