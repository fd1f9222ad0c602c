// The archive items of patches, in each codec (the compressors are in archive/item_codec.h).
//
// bzip2: the compressed blocks of one stream can be made to end at chosen offsets (BZ_FLUSH). A
// patch ends a block where its diff and extra blocks begin, so the statistics of the three parts
// stay apart, and a large patch also right after its header, so that reading the header decodes
// no more than that (unless its first block is short anyway and the cut would not pay); the
// result is still one ordinary stream that any bzip2 decompressor reads (`bzip2 -dc`, the
// updater's extraction).
// xz: one stream of a block per part, each with filters for what the part holds.
// zstd: one frame at level 19, without the content size, which the patch's header states.
#pragma once

#include <cstddef>
#include <vector>

#include "archive/item_codec.h"

class DiffPatch;

// Where a patch's item should end compressed blocks: at the start of the diff block and of the
// extra block, and inside a long diff block every so many nonzero bytes, so that each block's
// coding tables follow the local statistics (the sections of an executable differ a lot). The
// diff block stays whole where its patterns repeat far apart, as in an archive holding several
// programs built from the same code, because one large block lets bzip2 share those repeats.
// Offsets are ascending and lie strictly inside the patch.
[[nodiscard]] int PlanDiffFlushPoints(const DiffPatch& patch, std::vector<size_t>* points);

// The archive item of the patch from `old_data` to `new_data` in the codecs of `choice`: the
// matches are found once, the patch is laid out with each DiffPruning, and the smallest item is
// kept (a variant stops compressing once it is no smaller; between codecs, ties go to the one
// ChoiceCodecs lists first). The prunings are ranked by their bzip2 items: each patch compressed
// with the flush points that PlanDiffFlushPoints chooses and, for a file below 1 MiB, also without
// them (a small patch also with cuts only between its parts), and a patch of 512 KiB or more
// with a cut behind its header as well where its first block would be long or the cut pays; xz
// and zstd compress the best of them (for a file below 1 MiB, each of them). A larger file whose
// matches leave more than half of it unmatched (bit streams, compressed data) gets the classic
// differ's matches as one more pruning, as a small file always does. The winning plain patch is
// then tried in its compact form (KTDIFC), in each codec for a file below 1 MiB and in the
// winning codec for a larger one whose versions lie far apart, and kept when its item is
// smaller.
// When the new file is an x86-64 ELF file with code ranges (FindX86CodeRanges), the matches are
// also found for both files with their code rewritten (EncodeX86Code) in each of the tried ways
// that an estimate along the matches of one of them deems worth it, and each of these forms is
// ranked by a quick estimate of its item (zstd at a fast level): only the forms near the best
// estimate are compressed as above, and with zstd among the codecs, only those whose bzip2 item
// is near the smallest one are compressed in it too. With xz among the codecs every form is
// matched (xz's x86 filter can rank them otherwise), and compressed in xz when the file is below
// 1 MiB or xz at a fast preset ranks the form's item near the best one. A KTDIFX10
// item is kept instead of the plain one only when it is smaller. The winner's patch then gives
// an address map (BuildX86AddressMap), and calls and RIP-relative operands are tried once more
// with the source rewritten through it, laid out along the winner's matches, kept when smaller
// still (not for versions far apart, nor when a quick estimate says it will not be).
// With zstd among the codecs, a file within the limits of ZstdDiffWorthTrying (zstd_diff.h) also
// gets a KTDIFZ item, the new file compressed by zstd with the old one as its prefix, which is
// kept (as a stored item, `*codec` kStored) only when it is smaller than every other.
// The bzip2 items of patches of 256 KiB and more are compressed on several threads (the stream is
// the same): as many as the cores, shared among the items generated at once in the process, and
// the memory budget allow.
// `*codec` names the codec of the item kept. When `chosen` is not null it receives the patch that
// the item holds (left empty for a KTDIFZ item, which is the patch itself). Failures as for
// GenerateDiff and CompressItem. Peak memory: that of
// FindDiffMatches, then about twice the new file's size and the compressor's tables, which xz and
// zstd keep within 3 x old + 16 MiB; for an x86-64 file also the matches of the forms that wait,
// packed to a fraction of their size (DiffMatches::Pack), with kSmallest the bzip2 items of the
// forms not yet compressed in the other codecs, the item kept so far, the winner's matches and,
// while the form with a mapped source is compressed, a copy of the old file, and here, copies of
// both files to rewrite (GenerateDiffItemInPlace spares them). Where the generator may write to
// the files (an x86-64 file, or GenerateDiffItemInPlace), files of 8 MiB or more wait parked
// (ParkedBytes, a fraction of their size) while xz or zstd compress a patch, and the new file
// while the suffix array is sorted (FindDiffMatches): on a 66 MiB library the peak is then the
// old file, the packed suffix array and the new file, some 5.5 times the old file.
[[nodiscard]] int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                                   const unsigned char* new_data, size_t new_size,
                                   CodecChoice choice, std::vector<unsigned char>* item,
                                   ItemCodec* codec, DiffPatch* chosen);
// GenerateDiffItem on files that it may rewrite while it works: the rewritten forms of an x86-64
// program are made in the two buffers themselves instead of in copies, which spares an old and a
// new file of memory. The bytes stand as they were when it returns, whatever it returns; nothing
// else may read them meanwhile.
[[nodiscard]] int GenerateDiffItemInPlace(unsigned char* old_data, size_t old_size,
                                          unsigned char* new_data, size_t new_size,
                                          CodecChoice choice, std::vector<unsigned char>* item,
                                          ItemCodec* codec, DiffPatch* chosen);
// The bzip2 item alone.
[[nodiscard]] int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                                   const unsigned char* new_data, size_t new_size,
                                   std::vector<unsigned char>* item, DiffPatch* chosen);
