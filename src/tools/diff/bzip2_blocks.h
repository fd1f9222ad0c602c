// Compresses archive items: one bzip2 stream at level 9 whose compressed blocks can be made to end
// at chosen offsets (BZ_FLUSH). A patch ends a block where its diff and extra blocks begin, so the
// statistics of the three parts stay apart; the result is still one ordinary stream that any bzip2
// decompressor reads (`bzip2 -dc`, the updater's extraction). A plain file has no flush points.
#pragma once

#include <cstddef>
#include <vector>

class DiffPatch;

// Compresses `data[0, size)` into `*out` (replacing its contents) as one bzip2 stream at level 9,
// ending a compressed block at each offset of `flush_points` (ascending; offsets of 0 or `size`,
// and repeats, add nothing). `data` may be null when `size` is 0.
// STATUS_NO_MEMORY when memory runs out, STATUS_BAD_DATA for flush points out of order or past the
// end, or any other failure of the bzip2 library.
[[nodiscard]] int Bzip2CompressBlocks(const unsigned char* data, size_t size,
                                      const size_t* flush_points, size_t flush_count,
                                      std::vector<unsigned char>* out);

// Compresses like Bzip2CompressBlocks without flush points, but gives up as soon as the output
// reaches `limit` bytes, which spares compressing the rest of a large file that has already lost
// to a smaller alternative. *fits tells whether the whole stream came out below `limit`; `out`
// holds it then and is empty otherwise.
[[nodiscard]] int Bzip2CompressWithin(const unsigned char* data, size_t size, size_t limit,
                                      std::vector<unsigned char>* out, bool* fits);

// Where a patch's item should end compressed blocks: at the start of the diff block and of the
// extra block, and inside a long diff block every so many nonzero bytes, so that each block's
// coding tables follow the local statistics (the sections of an executable differ a lot). The
// diff block stays whole where its patterns repeat far apart, as in an archive holding several
// programs built from the same code, because one large block lets bzip2 share those repeats.
// Offsets are ascending and lie strictly inside the patch.
[[nodiscard]] int PlanDiffFlushPoints(const DiffPatch& patch, std::vector<size_t>* points);

// Compresses a generated patch as an archive item with the flush points that
// PlanDiffFlushPoints chooses and also without flush points (a small patch also with one only
// before its extra block), and keeps the smallest result.
[[nodiscard]] int CompressDiffPatch(const DiffPatch& patch, std::vector<unsigned char>* out);

// The archive item of the patch from `old_data` to `new_data`: the matches are found once, the
// patch is laid out with each DiffPruning and compressed as CompressDiffPatch does, and the
// smallest item is kept (a variant stops compressing once it is no smaller). When `chosen` is not
// null it receives the patch that the item holds. Failures as for GenerateDiff and
// CompressDiffPatch. Peak memory: that of FindDiffMatches, then about twice the new file's size.
[[nodiscard]] int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                                   const unsigned char* new_data, size_t new_size,
                                   std::vector<unsigned char>* item, DiffPatch* chosen);
