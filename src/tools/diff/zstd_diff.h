// KTDIFZ items (patch/patch_format.h): the new file as a zstd frame compressed with the old file
// as its prefix, behind a varint header, shipped as a stored item. For small files, where a
// KTDIFF10 patch's framing and the item codec's own cost more than zstd's matching saves.
#pragma once

#include <cstddef>
#include <vector>

// New files of at most this many bytes get a KTDIFZ item tried, with old files of at most
// kZstdDiffOldLimit: beyond, the plain patches win on the corpus and the frame costs seconds.
constexpr size_t kZstdDiffNewLimit = size_t{1} << 20;
constexpr size_t kZstdDiffOldLimit = size_t{2} << 20;

// Whether a KTDIFZ item is tried for these sizes.
inline bool ZstdDiffWorthTrying(size_t old_size, size_t new_size) {
  return new_size <= kZstdDiffNewLimit && old_size <= kZstdDiffOldLimit;
}

// The KTDIFZ item (the whole patch, which is the stored item) from `old_data` to `new_data`,
// when it comes out below `limit` bytes (`*fits`; `item` is empty otherwise). The frame is made
// at zstd's strongest level with a window that holds both files, and with its tables kept within
// 12 x (old + new) + 4 MiB bytes (at most 28 MiB at the size limits). STATUS_NO_MEMORY,
// STATUS_BAD_DATA for a failure of the library.
[[nodiscard]] int MakeZstdDiffItem(const unsigned char* old_data, size_t old_size,
                                   const unsigned char* new_data, size_t new_size, size_t limit,
                                   std::vector<unsigned char>* item, bool* fits);
