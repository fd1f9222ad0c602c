/*
 * Streams item bytes to disk as they arrive and keeps just the index entries in memory, because
 * the index follows the data. Open comes first, then AddItem per item, then Finish, which writes
 * the index and goes back to fill in its offset. The running position_ serves both as the next
 * item's offset and, at the end, as the index's.
 */
#include "archive/tov_writer.h"

#include <cstdio>
#include <cstring>

#include "archive/tov_format.h"
#include "common/status.h"

namespace {
constexpr uint64_t kTovLimit = static_cast<uint64_t>(kTovPositionLimit);
}

int TovWriter::Open(const char* path) {
  entries_.clear();
  file_.reset(std::fopen(path, "wb"));
  if (!file_) return STATUS_WRITE_ERROR;
  unsigned char header[kTovHeaderSize] = {};
  std::memcpy(header, kTovMagic, sizeof kTovMagic);  // index offset is patched in by Finish
  if (std::fwrite(header, sizeof header, 1, file_.get()) != 1) return STATUS_WRITE_ERROR;
  position_ = kTovHeaderSize;
  return STATUS_OK;
}

int TovWriter::AddItem(const std::string& name, const void* data, size_t size, uint32_t flags) {
  if (!file_) return STATUS_WRITE_ERROR;
  // Names end at their first NUL in the index, so an embedded one would make a reader misparse the
  // following bytes.
  if (name.find('\0') != std::string::npos) return STATUS_BAD_DATA;
  if (position_ + size >= kTovLimit) return STATUS_BAD_DATA;
  // fwrite returns 0 for a zero size, which would look like a failure, so empty items skip it.
  if (size > 0 && std::fwrite(data, size, 1, file_.get()) != 1) return STATUS_WRITE_ERROR;
  entries_.push_back({name, static_cast<uint32_t>(position_), static_cast<uint32_t>(size), flags});
  position_ += size;
  return STATUS_OK;
}

int TovWriter::Finish() {
  if (!file_) return STATUS_WRITE_ERROR;
  if (entries_.empty()) return STATUS_BAD_DATA;
  std::string index;
  for (const Entry& e : entries_) {
    unsigned char fixed[kTovEntryFixedSize];
    StoreBe32(fixed, e.offset);
    StoreBe32(fixed + 4, e.length);
    StoreBe32(fixed + 8, e.flags);
    index.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
    index.append(e.name);
    index.push_back('\0');
  }
  // Readers need at least 14 bytes before each entry, so an entry with an empty name (13 bytes)
  // cannot stand last; nor may the index reach past the signed 32-bit limit.
  if (entries_.back().name.empty() || position_ + 4 + index.size() >= kTovLimit) {
    return STATUS_BAD_DATA;
  }
  unsigned char size_be[4];
  StoreBe32(size_be, static_cast<uint32_t>(index.size()));
  unsigned char offset_be[4];
  // One 5-byte item named "a" occupies bytes 8 to 12, giving index offset 13 and index size 14.
  StoreBe32(offset_be, static_cast<uint32_t>(position_));
  FILE* f = file_.get();
  if (std::fwrite(size_be, 4, 1, f) != 1 || std::fwrite(index.data(), index.size(), 1, f) != 1 ||
      std::fseek(f, 4, SEEK_SET) != 0 || std::fwrite(offset_be, 4, 1, f) != 1) {
    return STATUS_WRITE_ERROR;
  }
  entries_.clear();
  // Buffered bytes may reach the file only at close, so its result decides success too.
  return file_.close() == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}
