/*
 * Streams a catalog to disk in the order create(), add_message() for each id, finish(). A non-null
 * fp_ marks a catalog in progress, and the calls after create() refuse to work without it.
 * Failures drop the temporary file, so a catalog cannot be continued after one.
 * bmc_write_catalog() drives the sequence for messages held in memory, going over them twice: once
 * to build the layout, once to write the records.
 */
#include "tools/msgcatwriter/BmcFileWriter.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/primitives/BigEndian.h"

BmcFileWriter::~BmcFileWriter() { abandon(); }

// The text survives abandon(), but a further add_message() or finish() would replace it with
// "catalog not open", so read error() at the first -1.
int BmcFileWriter::fail(const std::string& what) {
  error_ = what;
  abandon();
  return -1;
}

bool BmcFileWriter::write_at(u32 offset, const void* data, size_t n) {
  return fseeko(fp_, static_cast<off_t>(offset), SEEK_SET) == 0 &&
         std::fwrite(data, 1, n, fp_) == n;
}

int BmcFileWriter::create(const std::string& path, BmcHeader header, const BmcLayout& layout) {
  abandon();
  error_.clear();
  open_failed_ = false;
  if (layout.empty()) return fail("catalog without messages");
  if (header.category >= BMC_CATEGORY_LIMIT) return fail("category out of range");
  // The catalog is written into a temporary file beside the path, which finish() renames over
  // it: a link at the path is replaced, never written through.
  int fd = -1;
  // The stream gets its own duplicate descriptor, so closing it leaves file_'s descriptor open for
  // the commit.
  if (file_.begin(path.c_str(), nullptr, 0644) != 0 || (fd = dup(file_.fd())) < 0 ||
      (fp_ = fdopen(fd, "wb")) == nullptr) {
    // The error number is saved before the clean-up calls can change errno. The clean-up is done
    // here because fail() would not reach file_: abandon() returns at once while fp_ is null.
    const int errnum = file_.error() != 0 ? file_.error() : errno;
    if (fd >= 0) close(fd);
    file_.abort();
    open_failed_ = true;
    error_ = "cannot create " + path + ": " + std::strerror(errnum);
    return -1;
  }
  path_ = path;
  layout_ = layout;
  header.set_layout(layout);

  // Header, range table and empty slots are written in one piece.
  const u32 tables = layout.message_table_offset();
  std::vector<unsigned char> buf(tables);
  header.encode(buf.data());
  BigEndianWriter w(buf.data(), buf.size());
  w.seek(layout.range_table_offset());
  for (u32 i = 0; i < layout.range_count(); ++i) {
    const BmcRange r = layout.range(i);
    w.put_u32(r.first_id);
    w.put_u32(r.last_id);
    w.put_u32(r.slot_offset);
  }
  // No seek before this: the slots directly follow the range table in the buffer.
  for (u32 i = 0; i < layout.slot_count(); ++i) w.put_u32(BMC_NO_MESSAGE);
  if (w.overrun() || !write_at(0, buf.data(), buf.size())) {
    return fail("cannot write the tables of " + path);
  }
  next_record_ = tables;
  have_last_ = false;
  // The slots are kept here and written once at the end, so that the records follow one
  // another without a seek between them (at most 65535 slots: 256 KiB).
  slots_.assign(layout.slot_count(), BMC_NO_MESSAGE);
  return 0;
}

int BmcFileWriter::add_message(u32 id, const char* text, size_t length) {
  if (!fp_) return fail("catalog not open");
  u32 slot = 0;
  if (!layout_.slot_offset(id, &slot)) return fail("message id outside the catalog's ranges");
  // have_last_ is needed besides last_id_, since 0 may itself be the first id.
  if (have_last_ && id <= last_id_) return fail("message ids out of order");
  // The reader refuses longer records; never write one it cannot read.
  if (length + 1 > BMC_MAX_TEXT_SIZE) return fail("message text too long");
  const u32 record_length = static_cast<u32>(length + 1);
  // Added up in 64 bits because offsets are kept in 32 and the sum could wrap unnoticed.
  if (static_cast<u64>(next_record_) + 4 + record_length > 0xFFFFFFFFull) {
    return fail("catalog too large");
  }
  unsigned char word[4];
  // The layout gives a file offset; the slot at index_table_offset() + 8 is element 2, with 4
  // bytes to a slot.
  slots_[(slot - layout_.index_table_offset()) / BMC_SLOT_SIZE] = next_record_;
  BigEndian::put_u32(word, record_length);
  const char nul = '\0';
  // Records ascend from the end of the tables: the file stands where the last one ended.
  if ((!have_last_ && fseeko(fp_, static_cast<off_t>(next_record_), SEEK_SET) != 0) ||
      std::fwrite(word, 1, sizeof word, fp_) != sizeof word ||
      (length && std::fwrite(text, 1, length, fp_) != length) ||
      std::fwrite(&nul, 1, 1, fp_) != 1) {
    return fail("cannot write a message of " + path_);
  }
  // The text "a" has a record length of 2 with its NUL, so the next record starts 6 bytes on; an
  // empty text still takes 5.
  next_record_ += 4 + record_length;
  have_last_ = true;
  last_id_ = id;
  return 0;
}

int BmcFileWriter::finish() {
  if (!fp_) return fail("catalog not open");
  std::vector<unsigned char> slots(slots_.size() * BMC_SLOT_SIZE);
  for (size_t i = 0; i < slots_.size(); ++i) BigEndian::put_u32(slots.data() + 4 * i, slots_[i]);
  // Overwrites the empty slots create() wrote; ids that got no message keep BMC_NO_MESSAGE.
  if (!slots.empty() && !write_at(layout_.index_table_offset(), slots.data(), slots.size())) {
    return fail("cannot write the index of " + path_);
  }
  FILE* fp = fp_;
  // Cleared first, so that the destructor does not close the stream again. The stream is closed
  // even when the flush failed, and the commit comes after the close so that no buffered bytes are
  // missing from the renamed file. With fp_ null, abandon() would do nothing, hence the direct
  // abort() on failure.
  fp_ = nullptr;
  const bool flushed = std::fflush(fp) == 0;
  if (std::fclose(fp) != 0 || !flushed || file_.commit() != 0) {
    file_.abort();
    error_ = "cannot write " + path_;
    return -1;
  }
  path_.clear();
  return 0;
}

// Does nothing when no catalog is in progress, so create(), fail() and the destructor can call it
// at any time, also after a successful finish().
void BmcFileWriter::abandon() {
  if (!fp_) return;
  std::fclose(fp_);
  fp_ = nullptr;
  file_.abort();
  path_.clear();
}

int bmc_write_catalog(const std::string& path, const BmcCatalogInfo& info,
                      const std::vector<BmcMessage>& messages, std::string* error) {
  std::string ignored;
  std::string& err = error ? *error : ignored;
  BmcLayout layout;
  // The whole layout has to exist before create(), which takes the table sizes from it. The first
  // id refused ends the call before a file is begun.
  for (const BmcMessage& m : messages) {
    const BmcLayoutResult rc = layout.add_id(m.id);
    if (rc == BMC_LAYOUT_OK) continue;
    const std::string id = std::to_string(m.id);
    switch (rc) {
      case BMC_LAYOUT_ID_TOO_LARGE: err = "message id " + id + " too large"; break;
      case BMC_LAYOUT_DUPLICATE_ID: err = "message id " + id + " repeated"; break;
      case BMC_LAYOUT_OUT_OF_ORDER: err = "message id " + id + " out of order"; break;
      default: err = "too many gaps between message ids"; break;
    }
    return -1;
  }
  BmcHeader header;
  header.major = info.major;
  header.minor = info.minor;
  header.created = info.created ? info.created : static_cast<u32>(std::time(nullptr));
  header.set_language(info.language.c_str());
  header.set_module(info.module.c_str());
  header.category = info.category;
  BmcFileWriter w;
  if (w.create(path, header, layout) != 0) {
    err = w.error();
    return -1;
  }
  for (const BmcMessage& m : messages) {
    if (w.add_message(m.id, m.text.data(), m.text.size()) != 0) {
      err = w.error();
      return -1;
    }
  }
  if (w.finish() != 0) {
    err = w.error();
    return -1;
  }
  return 0;
}
