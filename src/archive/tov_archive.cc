#include "archive/tov_archive.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/guards.h"

namespace {

// Parses the entry at *cursor and stores it in the archive's table, moving *cursor past it.
// One entry, with no padding before the next:
//
//   entry offset  size   field
//   0             4      offset: position of the item's first stored byte (big-endian)
//   4             4      length: number of stored bytes (big-endian)
//   8             4      flags: permission bits (big-endian)
//   12            n + 1  name: n bytes and a NUL (n may be 0)
//
// At least 14 bytes must remain before an entry, so an entry with an empty name (13 bytes) is
// only accepted where another entry follows it. No byte at or past `end` is examined.
bool ParseEntry(TovArchive* archive, const unsigned char** cursor, const unsigned char* end) {
  const unsigned char* p = *cursor;
  if (end - p < kTovMinEntryBytes) return false;
  uint32_t offset = LoadBe32(p);
  uint32_t length = LoadBe32(p + 4);
  uint32_t flags = LoadBe32(p + 8);
  p += kTovEntryFixedSize;

  const unsigned char* name = p;
  const void* nul = std::memchr(name, '\0', static_cast<size_t>(end - name));
  if (!nul) return false;
  size_t name_size = static_cast<size_t>(static_cast<const unsigned char*>(nul) - name) + 1;
  *cursor = name + name_size;

  auto* item = static_cast<TovItem*>(std::malloc(sizeof(TovItem) + name_size));
  if (!item) return false;
  item->next = nullptr;
  item->offset = offset;
  item->length = static_cast<int32_t>(length);
  item->flags = flags;
  std::memcpy(item->name, name, name_size);

  int bucket = archive_name_hash(item->name);
  if (archive->buckets[bucket]) {
    archive->bucket_tails[bucket]->next = item;
  } else {
    archive->buckets[bucket] = item;
  }
  archive->bucket_tails[bucket] = item;
  return true;
}

// Checks the header, reads the whole index with one read and parses every entry in it.
bool ReadIndex(TovArchive* archive) {
  FILE* f = archive->stream;
  unsigned char header[kTovHeaderSize];
  if (std::fread(header, 1, sizeof kTovMagic, f) != sizeof kTovMagic ||
      std::memcmp(header, kTovMagic, sizeof kTovMagic) != 0) {
    return false;
  }
  if (std::fread(header + 4, 1, 4, f) != 4) return false;
  uint32_t index_offset = LoadBe32(header + 4);
  if (index_offset >= kTovPositionLimit) return false;
  if (std::fseek(f, static_cast<long>(index_offset), SEEK_SET) != 0) return false;

  unsigned char size_be[4];
  if (std::fread(size_be, 1, sizeof size_be, f) != sizeof size_be) return false;
  uint32_t index_size = LoadBe32(size_be);
  if (index_size == 0) return false;

  // An index that claims more bytes than the file holds would be a short read anyway; refuse it
  // before allocating, so a forged size cannot make us reserve gigabytes.
  // The size comes from the stream itself, which need not be a plain file (a verified package is
  // read through a stream of its own).
  const off_t index_data = static_cast<off_t>(index_offset) + static_cast<off_t>(sizeof size_be);
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t file_size = ftello(f);
  if (file_size < 0 || fseeko(f, index_data, SEEK_SET) != 0) return false;
  uint64_t index_end = static_cast<uint64_t>(index_data) + index_size;
  if (index_end > static_cast<uint64_t>(file_size)) return false;

  MallocBuffer<unsigned char> index(static_cast<unsigned char*>(std::malloc(index_size)));
  if (!index) return false;
  if (std::fread(index.get(), index_size, 1, f) != 1) return false;

  const unsigned char* cursor = index.get();
  const unsigned char* end = cursor + index_size;
  while (cursor < end) {
    if (!ParseEntry(archive, &cursor, end)) return false;
  }
  return cursor == end;
}

}  // namespace

TovArchive* archive_open(const char* path) {
  FILE* stream = std::fopen(path, "rb");
  if (!stream) return nullptr;
  return archive_open_stream(stream);
}

TovArchive* archive_open_stream(FILE* stream) {
  if (std::fseek(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  auto* archive = static_cast<TovArchive*>(std::malloc(sizeof(TovArchive)));
  if (!archive) {
    std::fclose(stream);
    return nullptr;
  }
  archive->stream = stream;
  for (int i = 0; i < kTovBucketCount; ++i) {
    archive->buckets[i] = nullptr;
    archive->bucket_tails[i] = nullptr;
  }
  if (!ReadIndex(archive)) {
    archive_close(archive);
    return nullptr;
  }
  return archive;
}

void archive_close(TovArchive* archive) {
  std::fclose(archive->stream);  // only read from: nothing to flush
  for (TovItem* head : archive->buckets) {
    while (head) {
      TovItem* next = head->next;
      std::free(head);
      head = next;
    }
  }
  std::free(archive);
}

const TovItem* archive_lookup(const TovArchive* archive, const char* name) {
  for (const TovItem* item = archive->buckets[archive_name_hash(name)]; item; item = item->next) {
    if (std::strcmp(item->name, name) == 0) return item;
  }
  return nullptr;
}

int32_t archive_read_item(TovArchive* archive, const TovItem* item, int32_t offset, void* buffer,
                          int32_t count) {
  if (offset < 0 || count <= 0) return -1;
  if (offset == item->length) return 0;
  if (offset > item->length) return -1;  // also every read of an item of 2^31 bytes or more
  int32_t n = item->length - offset < count ? item->length - offset : count;
  int64_t start = int64_t{item->offset} + offset;
  if (start >= kTovPositionLimit) return -1;
  if (std::fseek(archive->stream, static_cast<long>(start), SEEK_SET) != 0) return -1;
  size_t got = std::fread(buffer, 1, static_cast<size_t>(n), archive->stream);
  std::clearerr(archive->stream);  // a short read leaves the handle usable for the next one
  return static_cast<int32_t>(got);
}

int archive_for_each_item(TovArchive* archive, TovVisitor visitor, void* user_data) {
  for (const TovItem* head : archive->buckets) {
    for (const TovItem* item = head; item; item = item->next) {
      int result = visitor(archive, item, user_data);
      if (result != 0) return result;
    }
  }
  return 0;
}

int archive_name_hash(const char* name) {
  // Only the low 8 bits of h * 37 + b survive, so an 8-bit accumulator gives the same bucket.
  uint8_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = static_cast<uint8_t>(h * 37 + *p);
  }
  return h;
}
