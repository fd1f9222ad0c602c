// Fuzz target: the TOV archive reader. The input is an archive file.
//
// Besides opening it and reading every item, the target holds the reader to a plain reading of
// the format: the open succeeds exactly when the header and index are well formed, enumeration
// visits every entry bucket by bucket and in index order within a bucket, lookup finds the first
// entry of a name, and every slice read holds exactly the file's bytes. Items are also extracted
// through UpdateArchive, which decompresses each as a bzip2, xz or zstd stream (by its magic)
// into a file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/tov_archive.h"
#include "archive/update_archive.h"
#include "common/status.h"
#include "fuzz_support.h"

namespace {

// Items read whole, and items extracted, per input: enough to reach every path of the reader
// and the decompressor while an index of thousands of entries stays cheap.
constexpr size_t kItemsReadWhole = 64;
constexpr size_t kItemsExtracted = 4;
constexpr int32_t kSliceSize = 4096;
constexpr int64_t kPositionLimit = int64_t{1} << 31;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Entry {
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  std::string name;
  int bucket;
};

int Bucket(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char c : name) h = h * 37 + c;
  return static_cast<int>(h % 256);
}

// The entries of the archive `data`, or false when the format says the open must fail.
bool ParseIndex(const uint8_t* data, size_t size, std::vector<Entry>* entries) {
  if (size < 8 || std::memcmp(data, "TOV1", 4) != 0) return false;
  const uint64_t index_offset = Be32(data + 4);
  if (index_offset >= kPositionLimit || index_offset + 4 > size) return false;
  const uint64_t index_size = Be32(data + index_offset);
  if (index_size == 0 || index_offset + 4 + index_size > size) return false;
  const uint8_t* p = data + index_offset + 4;
  const uint8_t* end = p + index_size;
  while (p < end) {
    if (end - p < 14) return false;
    const uint8_t* name = p + 12;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(name, 0, end - name));
    if (!nul) return false;
    std::string n(reinterpret_cast<const char*>(name), static_cast<size_t>(nul - name));
    entries->push_back({Be32(p), Be32(p + 4), Be32(p + 8), n, Bucket(n)});
    p = nul + 1;
  }
  return true;
}

// What archive_read_item must return for a read of `count` bytes at `pos` within `e`.
int32_t ExpectedRead(const Entry& e, int32_t pos, int32_t count, size_t file_size) {
  const int32_t length = static_cast<int32_t>(e.length);
  if (pos == length) return 0;
  if (pos > length) return -1;
  const int64_t want = std::min<int64_t>(count, int64_t{length} - pos);
  const int64_t start = int64_t{e.offset} + pos;
  if (start >= kPositionLimit) return -1;
  const int64_t available = start < static_cast<int64_t>(file_size)
                                ? static_cast<int64_t>(file_size) - start
                                : 0;
  return static_cast<int32_t>(std::min(want, available));
}

int Collect(TovArchive*, const TovItem* item, void* user_data) {
  static_cast<std::vector<const TovItem*>*>(user_data)->push_back(item);
  return 0;
}

// Reads `item` slice by slice from the start (whole, or only its first slice), then at and one
// past its end, checking each result and the bytes.
void ReadItem(TovArchive* archive, const TovItem* item, const Entry& e, const uint8_t* data,
              size_t size, bool whole) {
  static uint8_t buf[kSliceSize];
  int32_t pos = 0;
  while (pos < item->length) {
    int32_t got = archive_read_item(archive, item, pos, buf, kSliceSize);
    FUZZ_CHECK(got == ExpectedRead(e, pos, kSliceSize, size));
    if (got <= 0) break;
    FUZZ_CHECK(std::memcmp(buf, data + e.offset + pos, static_cast<size_t>(got)) == 0);
    pos += got;
    if (!whole) break;
  }
  if (item->length >= 0) {
    FUZZ_CHECK(archive_read_item(archive, item, item->length, buf, 1) == 0);
    if (item->length < INT32_MAX) {
      FUZZ_CHECK(archive_read_item(archive, item, item->length + 1, buf, 1) == -1);
    }
  } else {
    FUZZ_CHECK(archive_read_item(archive, item, 0, buf, kSliceSize) == -1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = (fuzz::LimitWrittenFileSize(fuzz::kWrittenFileLimit), true);
  (void)limited;
  static const std::string path = fuzz::ScratchDir() + "/archive.tov";
  static const std::string out_path = fuzz::ScratchDir() + "/item.out";
  fuzz::WriteWholeFile(path, data, size);

  std::vector<Entry> expected;
  const bool well_formed = ParseIndex(data, size, &expected);
  TovArchive* archive = archive_open(path.c_str());
  FUZZ_CHECK((archive != nullptr) == well_formed);
  if (!archive) return 0;

  // Enumeration: bucket 0 to 255, index order within each bucket.
  std::vector<const Entry*> order;
  for (int bucket = 0; bucket < 256; ++bucket) {
    for (const Entry& e : expected) {
      if (e.bucket == bucket) order.push_back(&e);
    }
  }
  std::vector<const TovItem*> items;
  FUZZ_CHECK(archive_for_each_item(archive, Collect, &items) == 0);
  FUZZ_CHECK(items.size() == order.size());
  std::unordered_map<const Entry*, const TovItem*> item_of;
  for (size_t k = 0; k < items.size(); ++k) {
    const TovItem* item = items[k];
    const Entry& e = *order[k];
    FUZZ_CHECK(item->offset == e.offset && static_cast<uint32_t>(item->length) == e.length);
    FUZZ_CHECK(item->flags == e.flags && e.name == item->name);
    FUZZ_CHECK(archive_name_hash(item->name) == e.bucket);
    item_of[&e] = item;
  }

  // Lookup: the first entry of each name, in index order; a name not in the index finds nothing.
  std::unordered_map<std::string, const Entry*> first;
  for (const Entry& e : expected) first.emplace(e.name, &e);
  for (const Entry& e : expected) {
    FUZZ_CHECK(archive_lookup(archive, e.name.c_str()) == item_of[first[e.name]]);
    std::string absent = e.name + "\x01";
    if (!first.count(absent)) FUZZ_CHECK(archive_lookup(archive, absent.c_str()) == nullptr);
  }

  for (size_t k = 0; k < expected.size(); ++k) {
    const Entry& e = expected[k];
    ReadItem(archive, item_of[&e], e, data, size, k < kItemsReadWhole);
  }
  archive_close(archive);

  // Extraction through the holder, which opens the same file again.
  UpdateArchive holder;
  FUZZ_CHECK(holder.Open(path.c_str()) == STATUS_OK);
  for (size_t k = 0; k < expected.size() && k < kItemsExtracted; ++k) {
    std::remove(out_path.c_str());
    int status = holder.Extract(expected[k].name.c_str(), out_path.c_str());
    FUZZ_CHECK(status == STATUS_OK || status == STATUS_READ_ERROR ||
               status == STATUS_WRITE_ERROR || status == STATUS_BAD_DATA);
  }
  std::remove(out_path.c_str());
  if (!first.count("\x01")) {
    FUZZ_CHECK(holder.Extract("\x01", out_path.c_str()) == STATUS_READ_ERROR);
    FUZZ_CHECK(access(out_path.c_str(), F_OK) != 0);
  }
  holder.Close();
  return 0;
}
