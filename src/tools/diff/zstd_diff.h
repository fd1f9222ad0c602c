// KTDIFZ items (patch/patch_format.h): the new file as a zstd frame compressed with the old file
// as its prefix, behind a varint header, shipped as a stored item. For small files, where a
// KTDIFF10 patch's framing and the item codec's own cost more than zstd's matching saves.
#pragma once

#include <cstddef>
#include <vector>

// Files whose KTDIFZ item is tried: new files of at most kZstdDiffNewLimit bytes from old files
// of at most kZstdDiffOldLimit. Above kZstdDiffAlwaysBelow, only when the best item so far holds
// at least 1/kZstdDiffChangedShare of the new file: between close versions of a large file the
// other items win (on the corpus, none lost there) and the frame would cost seconds, while
// between versions far apart zstd's matching can beat a patch's (an LLVM bitcode index, 3% less).
constexpr size_t kZstdDiffNewLimit = size_t{2} << 20;
constexpr size_t kZstdDiffOldLimit = size_t{2} << 20;
constexpr size_t kZstdDiffAlwaysBelow = size_t{1} << 20;
constexpr size_t kZstdDiffChangedShare = 16;

// Whether a KTDIFZ item is tried for these sizes, against a best item of `best_item` bytes.
inline bool ZstdDiffWorthTrying(size_t old_size, size_t new_size, size_t best_item) {
  if (new_size > kZstdDiffNewLimit || old_size > kZstdDiffOldLimit) return false;
  return new_size <= kZstdDiffAlwaysBelow || best_item >= new_size / kZstdDiffChangedShare;
}

// The KTDIFZ item (the whole patch, which is the stored item) from `old_data` to `new_data`,
// when it comes out below `limit` bytes (`*fits`; `item` is empty otherwise). The frame is made
// at zstd's strongest level with a window that holds both files, and with its match tables
// within the window's size and within 4 x old + new + 10 MiB bytes, which keeps the generator
// within its budget (5 x old + 2 x new + 16 MiB: the two files, the item and the process, some
// 6 MiB, take the rest). STATUS_NO_MEMORY, STATUS_BAD_DATA for a failure of the library.
[[nodiscard]] int MakeZstdDiffItem(const unsigned char* old_data, size_t old_size,
                                   const unsigned char* new_data, size_t new_size, size_t limit,
                                   std::vector<unsigned char>* item, bool* fits);
