// Hand-built TOV archive bytes, for archives that the writer refuses to produce: malformed
// headers and indexes, items that point past the end of the file, huge lengths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/tov_format.h"

namespace raw_archive {

inline std::string Be32(uint32_t v) {
  unsigned char b[4];
  StoreBe32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

// "TOV1" (or another magic) and the index offset.
inline std::string Header(uint32_t index_offset, const std::string& magic = "TOV1") {
  return magic + Be32(index_offset);
}

// One index entry; `name` is written as given, so the caller adds the NUL (or leaves it out).
inline std::string Entry(uint32_t offset, uint32_t length, uint32_t flags,
                         const std::string& name) {
  return Be32(offset) + Be32(length) + Be32(flags) + name;
}

// An entry with a NUL-terminated name.
inline std::string NamedEntry(uint32_t offset, uint32_t length, const std::string& name,
                              uint32_t flags = 0644) {
  return Entry(offset, length, flags, name + std::string(1, '\0'));
}

// Header, `body`, then the index holding `entries` with the given index size (by default the
// true size). Items in `body` start at offset 8.
inline std::string IndexLast(const std::string& body, const std::string& entries,
                             int64_t index_size = -1) {
  uint32_t size = index_size < 0 ? static_cast<uint32_t>(entries.size())
                                 : static_cast<uint32_t>(index_size);
  return Header(static_cast<uint32_t>(kTovHeaderSize + body.size())) + body + Be32(size) + entries;
}

// An item whose offset is counted from the start of the body of an IndexFirst archive.
struct BodyItem {
  std::string name;
  uint64_t body_offset;
  uint32_t length;
  uint32_t flags = 0644;
};

// Header, the index, then `body`, which therefore ends the file: items can reach past its end.
inline std::string IndexFirst(const std::vector<BodyItem>& items, const std::string& body) {
  uint64_t index_size = 0;
  for (const BodyItem& item : items) index_size += kTovEntryFixedSize + item.name.size() + 1;
  uint64_t body_start = kTovHeaderSize + 4 + index_size;
  std::string entries;
  for (const BodyItem& item : items) {
    entries += NamedEntry(static_cast<uint32_t>(body_start + item.body_offset), item.length,
                          item.name, item.flags);
  }
  return Header(kTovHeaderSize) + Be32(static_cast<uint32_t>(index_size)) + entries + body;
}

}  // namespace raw_archive
