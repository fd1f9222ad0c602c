// Writes TOV archives: the header, then each item's stored bytes in the order added, then the
// index. Items are stored exactly as given; compressing them is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guards.h"

class TovWriter {
 public:
  TovWriter() = default;
  TovWriter(const TovWriter&) = delete;
  TovWriter& operator=(const TovWriter&) = delete;

  // Creates (or truncates) the archive file. STATUS_WRITE_ERROR on failure.
  int Open(const char* path);
  // Appends one item's stored bytes. STATUS_WRITE_ERROR when writing fails, STATUS_BAD_DATA when
  // the archive would outgrow the format's 2 GiB limit or the name holds a NUL.
  int AddItem(const std::string& name, const void* data, size_t size, uint32_t flags);
  // Writes the index and closes the file. STATUS_WRITE_ERROR on failure, STATUS_BAD_DATA for an
  // archive without items (the format cannot hold an empty index).
  int Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t offset;
    uint32_t length;
    uint32_t flags;
  };
  UniqueFile file_;
  uint64_t position_ = 0;
  std::vector<Entry> entries_;
};
