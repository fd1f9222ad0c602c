// Generates KTDIFF10 patches: given the old and the new contents of a file, finds where the new
// file's stretches come from in the old one and writes the control, diff and extra blocks with
// their header (the layout is described in patch/patch_format.h).
//
// Matches are found with a suffix array of the old file. Each match is an alignment of a stretch
// of the new file against the old file that may contain mismatching bytes: it is stored as diff
// bytes (new minus old, modulo 256), which are mostly zero and compress well, while stretches of
// the new file without a worthwhile match go to the extra block as they stand. Rather than take
// the longest exact match it sees, the generator weighs candidate alignments by an estimate of
// what their diff bytes cost once compressed (regular diffs are cheap) against the cost of one
// more control triple; the details stand at the top of diff_generator.cc.
//
// Nothing here throws; failures are status codes from common/status.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Inputs must be smaller than this many bytes (2 GiB): the patch format holds 32-bit lengths and a
// signed 32-bit seek.
constexpr uint64_t kDiffInputLimit = uint64_t{1} << 31;

class DiffMatches;
enum class DiffPruning;
struct PatchCode;
struct X86AddressShift;

// A generated patch: the whole KTDIFF10 file in one malloc'd buffer, with the offsets at which its
// diff and extra blocks begin (the natural flush points when it is compressed).
class DiffPatch {
 public:
  DiffPatch() = default;
  ~DiffPatch();
  DiffPatch(const DiffPatch&) = delete;
  DiffPatch& operator=(const DiffPatch&) = delete;
  DiffPatch(DiffPatch&& other) noexcept;
  DiffPatch& operator=(DiffPatch&& other) noexcept;

  const unsigned char* data() const { return bytes_; }
  size_t size() const { return size_; }
  // Offset of the diff block (32 plus the control block's length).
  size_t diff_offset() const { return diff_offset_; }
  // Offset of the extra block.
  size_t extra_offset() const { return extra_offset_; }
  // Number of control triples.
  size_t triple_count() const { return triple_count_; }
  // The bytes before the control block: 32, or the header and code table of KTDIFX10.
  size_t prefix_size() const { return prefix_size_; }

  // Makes the patch, made between the rewritten forms of two x86-64 programs, a KTDIFX10 patch:
  // puts the code table of `code` behind the header and, as the source's checksum, `source_crc`
  // (that of the source as it stands, not rewritten). STATUS_NO_MEMORY when memory runs out;
  // STATUS_BAD_DATA for a patch that already has a table or a `code` without fields. With
  // kX86MappedSource, `map` is the address map (code.map_length bytes of entries).
  [[nodiscard]] int AddCodeTable(const PatchCode& code, uint32_t source_crc,
                                 const std::vector<X86AddressShift>* map = nullptr);

  // Rewrites the plain patch in the compact form, KTDIFC (patch/patch_format.h): a varint header
  // and varint triples, the last triple's seek, which nothing uses, made 0. STATUS_NO_MEMORY when
  // memory runs out; STATUS_BAD_DATA for a patch that is not a plain KTDIFF10 one.
  [[nodiscard]] int MakeCompact();
  // Whether the patch is in the compact form.
  bool compact() const { return compact_; }
  // Where a compressed block may end so that reading the header, and no more, decodes only that
  // block: right after the header and code table, but never before the 32 bytes that an updater
  // reads first (a compact header is shorter).
  size_t header_cut() const { return prefix_size_ > 32 ? prefix_size_ : 32; }

  // Frees the bytes; the patch is empty afterwards.
  void Reset();

 private:
  friend int BuildDiffPatch(const DiffMatches&, DiffPruning, DiffPatch*);
  unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
  size_t diff_offset_ = 0;
  size_t extra_offset_ = 0;
  size_t triple_count_ = 0;
  size_t prefix_size_ = 32;
  bool compact_ = false;
};

// The matches found between two files, as the control triples of a patch, before the choice of
// which of them pay for themselves. Refers to both files, which must outlive it.
class DiffMatches {
 public:
  // `add` bytes against the old file, then `copy` bytes of extra data, then a seek of `seek`.
  struct Triple {
    uint32_t add;
    uint32_t copy;
    int32_t seek;
  };

  size_t triple_count() const { return triples_.size(); }
  // The new bytes that no match covers (the extra data before any pruning).
  uint64_t unmatched_bytes() const {
    uint64_t sum = 0;
    for (const Triple& t : triples_) sum += t.copy;
    return sum;
  }
  // The size of the old file.
  size_t old_size() const { return old_size_; }
  // Whether the classic differ's matches were found too (never for an empty new file).
  bool has_classic() const { return !classic_.empty(); }

  // Pack keeps the triples compressed, in a fraction of their memory, for matches that wait
  // while other matches are found; Unpack restores them as they were. Packed matches have no
  // triples (nothing else may use them until unpacked). Both leave the matches as they were on
  // an error.
  [[nodiscard]] int Pack();
  [[nodiscard]] int Unpack();
  bool packed() const { return !packed_.empty(); }

 private:
  friend int FindDiffMatches(const unsigned char*, size_t, const unsigned char*, size_t, bool,
                             DiffMatches*, bool);
  friend int BuildDiffPatch(const DiffMatches&, DiffPruning, DiffPatch*);
  const unsigned char* old_data_ = nullptr;
  size_t old_size_ = 0;
  uint32_t old_crc_ = 0;
  const unsigned char* new_data_ = nullptr;
  size_t new_size_ = 0;
  std::vector<Triple> triples_;
  std::vector<Triple> classic_;
  // When packed: the triples, then the classic ones, their bytes laid out plane by plane (every
  // triple's first byte, then every second byte, ...), compressed by zstd.
  std::vector<unsigned char> packed_;
  size_t packed_triples_ = 0;
  size_t packed_classic_ = 0;
};

// How BuildDiffPatch treats matches whose control triple and diff bytes are estimated to cost
// more, compressed, than their new bytes as extra data: kept (kNone), or dropped by a moderate
// estimate that holds for most updates (kModerate) or by a stricter one that also weighs each
// triple's seek and lengths, which pays where code has moved a lot (kStrong). kClassic takes the
// classic differ's matches instead (bsdiff's scan, exact matches extended while more than half of
// the bytes match), when FindDiffMatches was asked for them.
enum class DiffPruning { kNone, kModerate, kStrong, kClassic };

// Finds the matches that turn `old_data` into `new_data` (either may be empty; a null pointer is
// fine with a size of 0) and stores them in `*matches`, replacing what it held; with `classic`
// also those of the classic differ, which costs a search at nearly every new byte where the files
// differ (meant for small files).
// With `may_park_new`, the new file's bytes are the caller's own writable, private memory that
// nothing else reads meanwhile: for an old file of 8 MiB or more they are kept compressed, their
// pages given back, while the suffix array is sorted, and stand as they were when it returns.
// STATUS_BAD_DATA when either input reaches kDiffInputLimit; STATUS_NO_MEMORY when memory runs out.
// Peak memory besides both files: a filter of up to the new file's size plus 8 MiB, then the
// suffix array (4 bytes per old byte while it is sorted, then as many bits per old byte as the
// old file's size needs, 27 for 66 MiB) and the triples; for an old file below 8 MiB the filter
// is held beside the suffix array, for a larger one only its answers, a bit per new byte at worst
// (compressed). Parked, the new file takes a fraction of its size while the array is sorted.
[[nodiscard]] int FindDiffMatches(const unsigned char* old_data, size_t old_size,
                                  const unsigned char* new_data, size_t new_size, bool classic,
                                  DiffMatches* matches, bool may_park_new = false);

// Lays out the patch of `matches` after the pruning asked for in `*patch`, replacing what it held.
// STATUS_NO_MEMORY when memory runs out; STATUS_BAD_DATA for kClassic when `matches` has no
// classic matches.
[[nodiscard]] int BuildDiffPatch(const DiffMatches& matches, DiffPruning pruning,
                                 DiffPatch* patch);

// How much of the new file is new: the share, in parts per million, of its strings of the
// shortest length a match may have (every few of them, sampled) that do not occur in the old
// file, as the filter of FindDiffMatches tells (its few false hits count as occurring). One pass
// over each file, a fraction of the time FindDiffMatches takes; memory: that filter.
// STATUS_NO_MEMORY when memory runs out.
[[nodiscard]] int NovelStringShare(const unsigned char* old_data, size_t old_size,
                                   const unsigned char* new_data, size_t new_size,
                                   uint32_t* per_million);

// Makes every allocation of 1 MiB or more a mapping of its own, returned to the system when it is
// freed. A program that generates patches calls it once at its start: glibc otherwise raises its
// threshold after the first large blocks are freed and serves the next ones from the heap, where
// the suffix arrays, patches and compressor tables of the candidates tried one after another
// (a plain and two rewritten x86-64 patches, several codecs) fragment it, and the peak resident
// memory grew by half again on a 5 MB library.
void SeparateLargeAllocations();

// Builds the patch that turns `old_data` into `new_data` (FindDiffMatches, then BuildDiffPatch
// with kModerate) and stores it in `*patch`, replacing what it held.
// STATUS_BAD_DATA when either input reaches kDiffInputLimit; STATUS_NO_MEMORY when memory runs out.
// Peak memory: that of FindDiffMatches, then the patch (about the new file's size).
[[nodiscard]] int GenerateDiff(const unsigned char* old_data, size_t old_size,
                               const unsigned char* new_data, size_t new_size, DiffPatch* patch);
