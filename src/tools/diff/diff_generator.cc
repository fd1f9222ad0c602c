#include "tools/diff/diff_generator.h"

#include <divsufsort.h>
#include <zstd.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "tools/diff/parked_bytes.h"

// How the matches are chosen
// --------------------------
// The new file is scanned from the front while an alignment (an offset into the old file) is
// current. Where the current alignment matches, nothing is searched: a better match found there
// would still be better a byte later. Where it fails, the longest exact match in the old file is
// looked up in the suffix array, together with its neighbours in suffix order, and each candidate
// alignment is weighed against the current one over the next few bytes by an estimate of what its
// diff bytes cost once compressed: a matching byte is nearly free, a diff value that already
// occurred nearby is cheap (a table of pointers that all moved by the same distance leaves the same
// few values again and again), a fresh value is dear. A candidate is taken only when it saves more
// than a control triple costs. Every so often a failing alignment is also compared with the
// alignments a few bytes around it, which finds the right pairing of records in tables whose
// entries moved by a whole record (relocations, symbol tables), where exact matches are short and
// ambiguous.
//
// When a candidate is taken, the previous match is extended forwards and the new one backwards
// while more bytes match than not; what lies between goes to the extra block. Compared with the
// classic differ this leaves fewer, more regular diff bytes and fewer control triples.
//
// A search starts only where the new file's next kMinMatch bytes occur somewhere in the old file,
// as a Bloom filter of the old file's strings tells; the filter is sized to the old file, so that
// it stays sparse also for large files, where each search costs a dozen or more cache misses.
//
// Which matches are kept
// ----------------------
// Across a major version, code has moved and changed so much that many matches are short
// pieces found all over the old file: each costs a control triple whose seek and lengths look
// random (four to five bytes once compressed) plus its diff bytes, while the same new bytes as
// extra data would compress like the rest of the program. Once the matches are found, each one
// (but the first) is weighed by an estimate of its triple and its diff bytes against its new
// bytes as extra data, and one that costs more joins the extra data of the triple before it. Two
// estimates are used: a moderate one with a fixed cost per triple and per extra byte, which holds
// for the usual update, where triples are regular and cheap, and a strong one that charges each
// triple by the size of its seek (unless it repeats a recent one) and of its lengths, and each
// extra byte by the order-0 entropy of the new bytes around it. Which of them, or neither, gives
// the smallest item is decided by compressing (GenerateDiffItem in bzip2_blocks.h).
//
// For small files the classic differ's matches are one more candidate (ClassicScan): on data with
// few exact matches, such as bit streams (LLVM bitcode) and compressed files, its many approximate
// matches can beat the cost model's choice. It searches at nearly every byte where the files
// differ, which large files cannot afford.

namespace {

// Matches shorter than this are not looked up: they rarely pay for a control triple.
constexpr int64_t kMinMatch = 9;
// Candidates are weighed over at least this many bytes of the new file.
constexpr int64_t kGainWindow = 32;
// Estimated costs in sixteenths of a bit: a diff value new to its window, one seen in it before.
constexpr int64_t kFreshDiffCost = 128;
constexpr int64_t kRepeatDiffCost = 32;
// A candidate must save more than this (64 bits, about a compressed control triple).
constexpr int64_t kSwitchCost = 64 * 16;
// Suffixes examined on each side of the longest match.
constexpr int kNeighbours = 8;
// A failing alignment is compared with its surroundings at most once per this many bytes, ...
constexpr int64_t kRefineEvery = 1024;
// ... with every alignment up to this far from it, ...
constexpr int64_t kRefineRadius = 64;
// ... over this many bytes.
constexpr int64_t kRefineWindow = 128;

// Bits of order-0 entropy per byte above which a file is taken for compressed data.
constexpr double kCompressedEntropy = 7.9;

// The filter of the old file's strings may take as much memory as the new file plus this.
constexpr size_t kFilterAllowance = size_t{8} << 20;

// NovelStringShare looks at every this many strings of the new file.
constexpr size_t kNovelSampleStep = 4;

// Old files from this size on get a table of two-byte prefixes to start their searches.
constexpr size_t kBucketTableFrom = size_t{1} << 20;

// From this size of the old file on, the matcher keeps the filter's answers instead of the
// filter (GramAnswers) and parks the new file while the suffix array is sorted, when it may:
// the suffix array then never comes on top of the filter and both files.
constexpr size_t kParkFrom = size_t{8} << 20;

// Length of the common prefix of `a` and `b`, at most `n` bytes.
inline size_t CommonPrefix(const unsigned char* a, const unsigned char* b, size_t n) {
  size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= n) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + (static_cast<size_t>(__builtin_ctzll(x ^ y)) >> 3);
    i += 8;
  }
#endif
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A large anonymous mapping that asks for transparent huge pages: the suffix array is written
// and read all over, and huge pages spare both the page faults and the TLB misses.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer() { Free(); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  bool Allocate(size_t size) {
    Free();
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    madvise(p, size, MADV_HUGEPAGE);  // only a hint; failure changes nothing
#endif
    data_ = p;
    size_ = size;
    return true;
  }

  void Free() {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  // Returns the pages past the first `size` bytes to the system (the bytes before stay).
  void Shrink(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t keep = (size + page - 1) / page * page;
    if (data_ == nullptr || keep >= size_) return;
    munmap(static_cast<unsigned char*>(data_) + keep, size_ - keep);
    size_ = keep;
  }

  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The sorted suffixes of the old file, with a table of where each two-byte prefix starts, so a
// search begins inside the right bucket. Once sorted, the 32-bit positions are packed in place to
// as many bits as the largest position needs (27 for a 66 MiB file) and the rest of the array is
// given back: the array is the largest thing the generator holds.
class SuffixIndex {
 public:
  // With `parkable` (a buffer of `parkable_size` bytes that is not read meanwhile, such as the
  // new file), that buffer is parked (ParkedBytes) while the 32-bit array is sorted, and stands
  // as it was when Build returns.
  int Build(const unsigned char* old_data, size_t old_size, unsigned char* parkable = nullptr,
            size_t parkable_size = 0) {
    old_ = old_data;
    size_ = static_cast<int64_t>(old_size);
    built_ = true;
    if (old_size == 0) return STATUS_OK;
    ParkedBytes parked;
    if (parkable != nullptr && old_size >= kParkFrom) {
      const int status = parked.Park(parkable, parkable_size);
      if (status != STATUS_OK) return status;
    }
    if (!sa_.Allocate(old_size * sizeof(saidx_t) + sizeof(uint64_t))) return STATUS_NO_MEMORY;
    if (divsufsort(old_data, static_cast<saidx_t*>(sa_.data()), static_cast<saidx_t>(old_size)) !=
        0) {
      return STATUS_NO_MEMORY;
    }
    Pack();
    parked.Restore();
    // Bucket k (k = first byte * 256 + second byte) holds the suffixes that start with those two
    // bytes. The one-byte suffix at the end sorts before every bucket of its byte. A small file
    // is searched quickly enough without the table, which would cost more to build.
    if (old_size < kBucketTableFrom) return STATUS_OK;
    bucket_count_.assign(65536, 0);
    bucket_start_.assign(65536, 0);
    for (size_t i = 0; i + 1 < old_size; ++i) ++bucket_count_[old_data[i] << 8 | old_data[i + 1]];
    const int last = old_data[old_size - 1];
    int32_t sum = 0;
    for (int k = 0; k < 65536; ++k) {
      bucket_start_[k] = sum + ((k >> 8) >= last ? 1 : 0);
      sum += bucket_count_[k];
    }
    return STATUS_OK;
  }

  void Release() {
    sa_.Free();
    std::vector<int32_t>().swap(bucket_start_);
    std::vector<int32_t>().swap(bucket_count_);
  }

  bool built() const { return built_; }
  int64_t size() const { return size_; }
  int64_t At(int64_t rank) const {
    const uint64_t bit = static_cast<uint64_t>(rank) * bits_;
    uint64_t word;
    std::memcpy(&word, packed() + (bit >> 3), sizeof word);
    return static_cast<int64_t>((LittleEndian(word) >> (bit & 7)) & mask_);
  }

  // Finds the longest prefix of `q[0, n)` that occurs in the old file. Returns its length and
  // stores in `*rank` the rank of one suffix that starts with it.
  // Ties go to the lower rank, or with `ties_high` to the higher one (as in the classic differ).
  int64_t Find(const unsigned char* q, int64_t n, int64_t* rank, bool ties_high = false) const {
    *rank = 0;
    if (size_ == 0 || n == 0) return 0;
    int64_t lo = 0;
    int64_t hi = size_ - 1;
    int64_t known = 0;
    if (n >= 2 && !bucket_count_.empty()) {
      int k = q[0] << 8 | q[1];
      if (bucket_count_[k] > 0) {
        lo = bucket_start_[k];
        hi = lo + bucket_count_[k] - 1;
        known = 2;
      }
    }
    int64_t lo_len = known + Lcp(q, n, At(lo), known);
    int64_t hi_len = known + Lcp(q, n, At(hi), known);
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t start = std::min(lo_len, hi_len);
      int64_t s = At(mid);
      int64_t len = start + Lcp(q, n, s, start);
      // The suffix sorts below q if it ends within the match or has the smaller next byte.
      if (len < n && (s + len == size_ || old_[s + len] < q[len])) {
        lo = mid;
        lo_len = len;
      } else {
        hi = mid;
        hi_len = len;
      }
    }
    if (lo_len > hi_len || (lo_len == hi_len && !ties_high)) {
      *rank = lo;
      return lo_len;
    }
    *rank = hi;
    return hi_len;
  }

  // Common prefix of q[from, n) and the suffix at `s` from `from` on.
  int64_t Lcp(const unsigned char* q, int64_t n, int64_t s, int64_t from) const {
    int64_t limit = std::min(n, size_ - s);
    if (from >= limit) return 0;
    return static_cast<int64_t>(CommonPrefix(q + from, old_ + s + from, limit - from));
  }

 private:
  const unsigned char* old_ = nullptr;
  int64_t size_ = 0;
  bool built_ = false;
  // Bits per packed position and their mask.
  unsigned bits_ = 32;
  uint64_t mask_ = 0xffffffffu;
  const unsigned char* packed() const { return static_cast<const unsigned char*>(sa_.data()); }

  static uint64_t LittleEndian(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
  }

  // Packs the sorted positions, entry r at bit r * bits_ (bits in little-endian order), followed
  // by 8 zero bytes so that At may read a whole word at any entry. The writing never overtakes
  // the reading: after entry r it has written fewer than (r + 1) * 4 bytes, where entry r + 1
  // starts.
  void Pack() {
    bits_ = 1;
    while ((uint64_t{1} << bits_) < static_cast<uint64_t>(size_)) ++bits_;
    mask_ = (uint64_t{1} << bits_) - 1;
    unsigned char* bytes = static_cast<unsigned char*>(sa_.data());
    const saidx_t* sa = static_cast<const saidx_t*>(sa_.data());
    size_t out = 0;
    uint64_t pending = 0;
    unsigned pending_bits = 0;
    for (int64_t r = 0; r < size_; ++r) {
      pending |= static_cast<uint64_t>(static_cast<uint32_t>(sa[r])) << pending_bits;
      pending_bits += bits_;
      while (pending_bits >= 8) {
        bytes[out++] = static_cast<unsigned char>(pending);
        pending >>= 8;
        pending_bits -= 8;
      }
    }
    if (pending_bits > 0) bytes[out++] = static_cast<unsigned char>(pending);
    std::memset(bytes + out, 0, sizeof(uint64_t));
    sa_.Shrink(out + sizeof(uint64_t));
  }

  LargeBuffer sa_;
  std::vector<int32_t> bucket_start_;
  std::vector<int32_t> bucket_count_;
};

// A set of the old file's kMinMatch-byte strings, as a filter of their hashes: where the new
// file's next kMinMatch bytes are not in it, no match worth taking starts there and the suffix
// array is not searched. Each string sets two bits of one 64-bit word (a blocked Bloom filter, one
// memory access per look-up). About eight bits per old string keep false hits near 5%; a filter
// that fills up lets nearly every search through, and the searches, each a dozen or more cache
// misses in a large suffix array, are what the matching spends its time on.
class GramFilter {
 public:
  // `max_bytes` bounds the filter's size (at least 8 KiB are used).
  int Build(const unsigned char* old_data, size_t old_size, size_t max_bytes) {
    int bits = 16;  // log2 of the filter's size in bits
    while (bits < 40 && (uint64_t{1} << bits) < uint64_t{old_size} * 8 &&
           (uint64_t{1} << (bits + 1)) / 8 <= max_bytes) {
      ++bits;
    }
    shift_ = 64 - (bits - 6);
    if (!words_.Allocate((size_t{1} << bits) / 8)) return STATUS_NO_MEMORY;
    uint64_t* words = static_cast<uint64_t*>(words_.data());
    for (size_t i = 0; i + kMinMatch <= old_size; ++i) {
      const uint64_t h = Hash(old_data + i);
      words[h >> shift_] |= Mask(h);
    }
    return STATUS_OK;
  }

  void Release() { words_.Free(); }

  // `p` must have kMinMatch readable bytes.
  bool MayContain(const unsigned char* p) const {
    const uint64_t h = Hash(p);
    const uint64_t mask = Mask(h);
    return (static_cast<const uint64_t*>(words_.data())[h >> shift_] & mask) == mask;
  }

  // MayContain for the `count` strings from `p` on (`p` must have count + kMinMatch - 1
  // readable bytes), as bits of `bits` (bit i of bits[i / 8] for the string at p + i, set where
  // it may occur; the others are left as they are). The words of a batch of strings are fetched
  // together, so their cache misses overlap.
  void MayContainAll(const unsigned char* p, size_t count, unsigned char* bits) const {
    constexpr size_t kBatch = 256;
    const uint64_t* words = static_cast<const uint64_t*>(words_.data());
    uint64_t hashes[kBatch];
    for (size_t first = 0; first < count; first += kBatch) {
      const size_t n = std::min(kBatch, count - first);
      for (size_t i = 0; i < n; ++i) {
        hashes[i] = Hash(p + first + i);
        __builtin_prefetch(words + (hashes[i] >> shift_));
      }
      for (size_t i = 0; i < n; ++i) {
        const uint64_t mask = Mask(hashes[i]);
        if ((words[hashes[i] >> shift_] & mask) == mask) {
          bits[(first + i) >> 3] |= static_cast<unsigned char>(1u << ((first + i) & 7));
        }
      }
    }
  }

 private:
  static uint64_t Hash(const unsigned char* p) {
    static_assert(kMinMatch == 9, "the hash reads 8 + 1 bytes");
    uint64_t a;
    std::memcpy(&a, p, 8);
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (uint64_t{p[8]} * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 29;
    return h * 0x94D049BB133111EBull;
  }

  // The two bits within the word, from the hash's low bits (the word comes from the high ones).
  static uint64_t Mask(uint64_t h) { return (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63)); }

  int shift_ = 54;
  LargeBuffer words_;
};

// The filter's answers for every string of the new file, worked out in one pass so that the
// filter can go before the suffix array is sorted: a bit per string, kept compressed in pieces
// and unpacked a piece at a time as the scan comes to it (the scan only moves forwards, but any
// order works). For nearly equal files, where nearly every answer is yes, the pieces take a few
// bytes each; at worst a bit per new byte.
class GramAnswers {
 public:
  GramAnswers() = default;
  ~GramAnswers() { ZSTD_freeDCtx(dctx_); }
  GramAnswers(const GramAnswers&) = delete;
  GramAnswers& operator=(const GramAnswers&) = delete;

  int Build(const GramFilter& filter, const unsigned char* new_data, size_t new_size) {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return STATUS_NO_MEMORY;
    const size_t strings = new_size >= static_cast<size_t>(kMinMatch) ? new_size - kMinMatch + 1 : 0;
    std::vector<unsigned char> bits(kPieceStrings / 8);
    for (size_t first = 0; first < strings; first += kPieceStrings) {
      const size_t n = std::min(kPieceStrings, strings - first);
      std::fill(bits.begin(), bits.end(), 0);
      filter.MayContainAll(new_data + first, n, bits.data());
      std::vector<unsigned char> piece(ZSTD_compressBound((n + 7) / 8));
      const size_t got = ZSTD_compress(piece.data(), piece.size(), bits.data(), (n + 7) / 8, 1);
      if (ZSTD_isError(got)) return STATUS_NO_MEMORY;
      piece.resize(got);
      piece.shrink_to_fit();
      pieces_.push_back(std::move(piece));
    }
    current_.resize(kPieceStrings / 8);
    return STATUS_OK;
  }

  // Whether the string at new[at] may occur in the old file, as the filter said. Returns true
  // (as a filter may) if its piece cannot be unpacked, which never happens but costs only time.
  bool MayContain(size_t at) {
    const size_t piece = at / kPieceStrings;
    if (piece != current_piece_) {
      current_piece_ = SIZE_MAX;
      if (piece >= pieces_.size()) return true;
      const size_t got = ZSTD_decompressDCtx(dctx_, current_.data(), current_.size(),
                                             pieces_[piece].data(), pieces_[piece].size());
      if (ZSTD_isError(got)) return true;
      current_piece_ = piece;
    }
    const size_t i = at % kPieceStrings;
    return (current_[i >> 3] >> (i & 7)) & 1;
  }

 private:
  // Strings per piece.
  static constexpr size_t kPieceStrings = size_t{1} << 20;
  std::vector<std::vector<unsigned char>> pieces_;
  std::vector<unsigned char> current_;
  size_t current_piece_ = SIZE_MAX;
  ZSTD_DCtx* dctx_ = nullptr;
};

// Estimated costs in bits of what a match leaves in the patch once compressed, for the choice
// of which matches pay (see "Which matches are kept" above).
struct PruneModel {
  // A control triple: a fixed part, plus so many bits per bit of its seek's size (unless the seek
  // repeats one of the last few) and per bit of its two lengths.
  double triple_bits;
  double seek_weight;
  double length_weight;
  // An extra byte: a fixed cost, or if that is 0, this share of the order-0 entropy of the new
  // file around it.
  double extra_bits;
  double extra_share;
};

// Diff bytes: a zero, a value seen before in the same match, a value new to it.
constexpr double kZeroDiffBits = 0.25;
constexpr double kRepeatDiffBits = 3;
constexpr double kFreshDiffBits = 8;

constexpr PruneModel kModerateModel = {36, 0, 0, 2.5, 0};
constexpr PruneModel kStrongModel = {16, 1.5, 0.5, 0, 0.35};

// The matches chosen, as control triples, and the layout of the patch they make.
class PatchBuilder {
 public:
  using Triple = DiffMatches::Triple;

  explicit PatchBuilder(std::vector<Triple>* triples) : triples_(triples) {}

  void Add(int64_t add, int64_t copy, int64_t seek) {
    triples_->push_back({static_cast<uint32_t>(add), static_cast<uint32_t>(copy),
                         static_cast<int32_t>(seek)});
  }

 private:
  std::vector<Triple>* triples_;
};

// Order-0 entropy in bits per byte of each 4 KiB block of `data`.
std::vector<float> BlockEntropy(const unsigned char* data, size_t size) {
  std::vector<float> entropy((size >> 12) + 1, 8.0f);
  for (size_t blk = 0; (blk << 12) < size; ++blk) {
    const size_t from = blk << 12;
    const size_t to = std::min(size, from + 4096);
    uint32_t counts[256] = {};
    for (size_t i = from; i < to; ++i) ++counts[data[i]];
    const double n = static_cast<double>(to - from);
    double bits = 0;
    for (uint32_t c : counts) {
      if (c != 0) bits -= c * std::log2(c / n);
    }
    entropy[blk] = static_cast<float>(bits / n);
  }
  return entropy;
}

// Copies `in` to `*out` without the matches (all but the first) whose triple and diff bytes are
// estimated by `model` to cost more than their new bytes as extra data: they join the extra data
// of the triple before them.
void Prune(const std::vector<DiffMatches::Triple>& in, const PruneModel& model,
           const unsigned char* old_data, const unsigned char* new_data, size_t new_size,
           std::vector<DiffMatches::Triple>* out) {
  out->clear();
  out->reserve(in.size() / 2);
  std::vector<float> entropy;
  if (model.extra_bits == 0) entropy = BlockEntropy(new_data, new_size);
  int32_t recent[4] = {0, 0, 0, 0};
  size_t next_recent = 0;
  int64_t new_at = 0;
  int64_t old_at = 0;
  for (const DiffMatches::Triple& t : in) {
    const int64_t add = t.add;
    if (!out->empty()) {
      DiffMatches::Triple& prev = out->back();
      double keep = model.triple_bits;
      if (model.seek_weight > 0 &&
          std::find(std::begin(recent), std::end(recent), prev.seek) == std::end(recent)) {
        keep += model.seek_weight * std::log2(std::fabs(static_cast<double>(prev.seek)) + 1);
      }
      keep += model.length_weight * (std::log2(add + 1.0) + std::log2(t.copy + 1.0));
      uint64_t seen[4] = {0, 0, 0, 0};
      for (int64_t k = 0; k < add; ++k) {
        const unsigned char v =
            static_cast<unsigned char>(new_data[new_at + k] - old_data[old_at + k]);
        if (v == 0) {
          keep += kZeroDiffBits;
          continue;
        }
        const uint64_t bit = uint64_t{1} << (v & 63);
        keep += (seen[v >> 6] & bit) ? kRepeatDiffBits : kFreshDiffBits;
        seen[v >> 6] |= bit;
      }
      const double extra = model.extra_bits > 0 ? model.extra_bits
                                                : model.extra_share * entropy[new_at >> 12];
      new_at += add + t.copy;
      old_at += add + t.seek;
      if (extra * static_cast<double>(add) < keep) {
        prev.copy += t.add + t.copy;
        prev.seek += static_cast<int32_t>(add + t.seek);
        continue;
      }
      recent[next_recent++ & 3] = prev.seek;
    } else {
      new_at += add + t.copy;
      old_at += add + t.seek;
    }
    out->push_back(t);
  }
}

// Lays out the patch of `triples` (header, control, diff, extra) in one malloc'd buffer.
int LayOut(const std::vector<DiffMatches::Triple>& triples, const unsigned char* old_data,
           size_t old_size, uint32_t old_crc, const unsigned char* new_data, size_t new_size,
           unsigned char** bytes, size_t* size, size_t* diff_offset, size_t* extra_offset) {
  size_t diff = 0;
  for (const DiffMatches::Triple& t : triples) diff += t.add;
  const size_t control = triples.size() * kControlTripleSize;
  const size_t total = kDiffHeaderSize + control + new_size;
  unsigned char* out = static_cast<unsigned char*>(std::malloc(total));
  if (out == nullptr) return STATUS_NO_MEMORY;
  DiffHeader header{};
  header.source_length = static_cast<uint32_t>(old_size);
  header.source_crc = old_crc;
  header.target_length = static_cast<uint32_t>(new_size);
  header.control_length = static_cast<uint32_t>(control);
  header.diff_length = static_cast<uint32_t>(diff);
  header.extra_length = static_cast<uint32_t>(new_size - diff);
  WriteDiffHeader(header, out);
  unsigned char* c = out + kDiffHeaderSize;
  unsigned char* d = c + control;
  unsigned char* e = d + diff;
  const unsigned char* n = new_data;
  const unsigned char* o = old_data;
  for (const DiffMatches::Triple& t : triples) {
    WriteControlTriple({t.add, t.copy, t.seek}, c);
    c += kControlTripleSize;
    for (uint32_t i = 0; i < t.add; ++i) d[i] = static_cast<unsigned char>(n[i] - o[i]);
    d += t.add;
    std::memcpy(e, n + t.add, t.copy);
    e += t.copy;
    n += t.add + t.copy;
    o += static_cast<int64_t>(t.add) + t.seek;
  }
  *bytes = out;
  *size = total;
  *diff_offset = kDiffHeaderSize + control;
  *extra_offset = kDiffHeaderSize + control + diff;
  return STATUS_OK;
}

// Chooses the matches (see the top of this file) and feeds them to the builder.
class MatchFinder {
 public:
  // With `answers`, the filter's answers stand in for the filter, which may be gone; with
  // `parkable_new` (the new file's bytes as the caller's own writable buffer), the new file is
  // parked while the suffix array is sorted (SuffixIndex::Build).
  MatchFinder(const unsigned char* old_data, int64_t old_size, const unsigned char* new_data,
              int64_t new_size, SuffixIndex* index, const GramFilter& filter,
              GramAnswers* answers, unsigned char* parkable_new, PatchBuilder* out)
      : old_(old_data), old_size_(old_size), new_(new_data), new_size_(new_size), index_(*index),
        filter_(filter), answers_(answers), parkable_new_(parkable_new), out_(out) {}

  void Run() {
    // The current match starts at new[last_scan], old[last_pos]; `offset` is its alignment.
    int64_t scan = 0;
    int64_t last_scan = 0;
    int64_t last_pos = 0;
    int64_t offset = 0;
    while (scan < new_size_) {
      int64_t len = 0;
      int64_t pos = 0;
      if (!FindNext(&scan, offset, &pos, &len)) break;
      const int64_t back = EndMatch(last_scan, last_pos, scan, pos, true);
      last_scan = scan - back;
      last_pos = pos - back;
      offset = pos - scan;
      scan += len;
    }
    EndMatch(last_scan, last_pos, new_size_, 0, false);
  }

 private:
  // Moves `*scan` to where an alignment better than `offset` starts and returns true with that
  // match's old position and the length to skip (at least 1), or returns false at the end.
  bool FindNext(int64_t* scan_io, int64_t offset, int64_t* pos, int64_t* len) {
    int64_t scan = *scan_io;
    int64_t last_refine = scan;
    bool found = false;
    for (; scan < new_size_; ++scan) {
      if (Matches(scan, offset)) continue;
      if (refine_ && scan - last_refine >= kRefineEvery) {
        last_refine = scan;
        const int64_t window = std::min(kRefineWindow, new_size_ - scan);
        const int64_t here = WindowCost(scan, offset, 0, window);
        if (here > kSwitchCost) {
          int64_t cost;
          const int64_t best = Refine(scan, offset, window, &cost);
          if (best != offset && cost + kSwitchCost < here) {
            *pos = scan + best;
            *len = std::max<int64_t>(RunLength(scan, best), 1);
            found = true;
            break;
          }
        }
      }
      if (new_size_ - scan < kMinMatch || !MayOccur(scan)) continue;
      int64_t rank;
      // The suffix array is sorted when the first search needs it: where every difference is a
      // change in place, no search passes the filter and the sorting is spared.
      if (!index_.built()) {
        status_ = index_.Build(old_, static_cast<size_t>(old_size_), parkable_new_,
                               static_cast<size_t>(new_size_));
        if (status_ != STATUS_OK) break;
      }
      int64_t match = index_.Find(new_ + scan, new_size_ - scan, &rank);
      if (match < kMinMatch) continue;
      const int64_t candidate = Choose(scan, rank, offset, &match);
      if (Gain(scan, candidate - scan, offset, match) > kSwitchCost) {
        *pos = candidate;
        *len = match;
        found = true;
        break;
      }
    }
    *scan_io = scan;
    return found;
  }

  bool MayOccur(int64_t scan) {
    return answers_ != nullptr ? answers_->MayContain(static_cast<size_t>(scan))
                               : filter_.MayContain(new_ + scan);
  }

  bool Matches(int64_t new_at, int64_t offset) const {
    const int64_t o = new_at + offset;
    return o >= 0 && o < old_size_ && old_[o] == new_[new_at];
  }

  // Number of bytes from new[scan] on that match under alignment `offset`, without a break.
  int64_t RunLength(int64_t scan, int64_t offset) const {
    const int64_t o = scan + offset;
    if (o < 0 || o >= old_size_) return 0;
    const int64_t limit = std::min(new_size_ - scan, old_size_ - o);
    return static_cast<int64_t>(CommonPrefix(new_ + scan, old_ + o, static_cast<size_t>(limit)));
  }

  // Estimated compressed cost (sixteenths of a bit) of the diff bytes that alignment `offset`
  // leaves in new[scan + skip, scan + window): nothing for a matching byte, little for a diff value
  // already seen in the window, much for a fresh one or a byte outside the old file.
  int64_t WindowCost(int64_t scan, int64_t offset, int64_t skip, int64_t window) const {
    uint64_t seen[4] = {0, 0, 0, 0};
    int64_t cost = 0;
    for (int64_t i = scan + skip; i < scan + window; ++i) {
      const int64_t o = i + offset;
      if (o < 0 || o >= old_size_) {
        cost += kFreshDiffCost;
        continue;
      }
      const unsigned char v = static_cast<unsigned char>(new_[i] - old_[o]);
      if (v == 0) continue;
      const uint64_t bit = uint64_t{1} << (v & 63);
      cost += (seen[v >> 6] & bit) ? kRepeatDiffCost : kFreshDiffCost;
      seen[v >> 6] |= bit;
    }
    return cost;
  }

  // What switching from alignment `current` to `candidate`, which matches `len` bytes exactly at
  // new[scan], saves over the stretch ahead.
  int64_t Gain(int64_t scan, int64_t candidate, int64_t current, int64_t len) const {
    const int64_t window = std::min(std::max(len, kGainWindow), new_size_ - scan);
    return WindowCost(scan, current, 0, window) - WindowCost(scan, candidate, len, window);
  }

  // Among the suffixes next to `rank` in suffix order that share at least kMinMatch bytes with
  // new[scan..], picks the one that gains most over alignment `current` (ties go to the one
  // nearest to it). Returns its old position and stores its match length in `*len`.
  int64_t Choose(int64_t scan, int64_t rank, int64_t current, int64_t* len) const {
    int64_t best_pos = index_.At(rank);
    int64_t best_len = *len;
    int64_t best_gain = Gain(scan, best_pos - scan, current, best_len);
    auto distance = [&](int64_t p) { return std::llabs(p - scan - current); };
    for (int dir = -1; dir <= 1; dir += 2) {
      int64_t r = rank + dir;
      for (int k = 0; k < kNeighbours && r >= 0 && r < index_.size(); ++k, r += dir) {
        const int64_t p = index_.At(r);
        const int64_t l = index_.Lcp(new_ + scan, new_size_ - scan, p, 0);
        if (l < kMinMatch) break;  // suffix order: the ones further out share even less
        const int64_t g = Gain(scan, p - scan, current, l);
        if (g > best_gain || (g == best_gain && distance(p) < distance(best_pos))) {
          best_gain = g;
          best_pos = p;
          best_len = l;
        }
      }
    }
    *len = best_len;
    return best_pos;
  }

  // The alignment within kRefineRadius of `around` (starting inside the old file) whose diff
  // bytes over new[scan, scan + window) cost least, with that cost in `*cost`.
  int64_t Refine(int64_t scan, int64_t around, int64_t window, int64_t* cost) const {
    int64_t best = around;
    int64_t best_cost = WindowCost(scan, around, 0, window);
    for (int64_t d = -kRefineRadius; d <= kRefineRadius; ++d) {
      const int64_t o = scan + around + d;
      if (d == 0 || o < 0 || o >= old_size_) continue;
      const int64_t c = WindowCost(scan, around + d, 0, window);
      if (c < best_cost) {
        best_cost = c;
        best = around + d;
      }
    }
    *cost = best_cost;
    return best;
  }

  // Ends the match that started at new[last_scan], old[last_pos], before the next one at
  // new[scan], old[pos] (when `next`): extends the first forwards and the next backwards while
  // more bytes match than not, splits an overlap where it costs least, and writes the triple.
  // Returns how far the next match was extended backwards.
  int64_t EndMatch(int64_t last_scan, int64_t last_pos, int64_t scan, int64_t pos, bool next) {
    int64_t forward = 0;
    {
      int64_t score = 0;
      int64_t best = 0;
      for (int64_t i = 0; last_scan + i < scan && last_pos + i < old_size_;) {
        score += old_[last_pos + i] == new_[last_scan + i] ? 1 : -1;
        ++i;
        if (score > best) {
          best = score;
          forward = i;
        }
      }
    }
    int64_t back = 0;
    if (next) {
      int64_t score = 0;
      int64_t best = 0;
      for (int64_t i = 1; scan - i >= last_scan && pos - i >= 0; ++i) {
        score += old_[pos - i] == new_[scan - i] ? 1 : -1;
        if (score > best) {
          best = score;
          back = i;
        }
      }
    }
    if (last_scan + forward > scan - back) {
      const int64_t overlap = (last_scan + forward) - (scan - back);
      int64_t score = 0;
      int64_t best = 0;
      int64_t split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (new_[last_scan + forward - overlap + i] == old_[last_pos + forward - overlap + i]) {
          ++score;
        }
        if (new_[scan - back + i] == old_[pos - back + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      back -= split;
    }
    const int64_t copy = (scan - back) - (last_scan + forward);
    const int64_t seek = (pos - back) - (last_pos + forward);
    out_->Add(forward, copy, seek);
    return back;
  }

  const unsigned char* old_;
  const int64_t old_size_;
  const unsigned char* new_;
  const int64_t new_size_;
  SuffixIndex& index_;
  const GramFilter& filter_;
  GramAnswers* answers_;
  unsigned char* parkable_new_;
  PatchBuilder* out_;
  bool refine_ = true;
  int status_ = STATUS_OK;

 public:
  // STATUS_OK, or why the suffix array could not be built (the matches then stop short).
  int status() const { return status_; }
  // Compressed data (an archive, a gzip file) changes in ways that no shift of a few bytes
  // repairs; there, the alignments nearby only ever win by chance.
  void set_refine(bool refine) { refine_ = refine; }
};

// Whether `data` looks like compressed data: its bytes are spread nearly evenly, at more than
// kCompressedEntropy bits each.
bool LooksCompressed(const unsigned char* data, size_t size) {
  if (size < 4096) return false;
  uint64_t counts[256] = {};
  for (size_t i = 0; i < size; ++i) ++counts[data[i]];
  double bits = 0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(size);
    bits -= p * std::log2(p);
  }
  return bits > kCompressedEntropy;
}

// The classic differ's scan (bsdiff's): from where the last match ended, the longest exact match
// is looked up at each position until it is more than 8 bytes longer than what the current
// alignment matches over the same stretch (or equal to it); then the last match is extended
// forwards and the next one backwards while more than half of the bytes match, an overlap is
// split where it costs least, and the triple is written. Exact matches only, no cost model: on
// data with few exact matches (bitcode, compressed files) its many approximate matches can beat
// ours, so it is one more candidate for small files.
void ClassicScan(const unsigned char* old_data, int64_t old_size, const unsigned char* new_data,
                 int64_t new_size, const SuffixIndex& index, PatchBuilder* out) {
  int64_t scan = 0;
  int64_t len = 0;
  int64_t pos = 0;
  int64_t last_scan = 0;
  int64_t last_pos = 0;
  int64_t last_offset = 0;
  auto old_matches = [&](int64_t at) {
    return at + last_offset >= 0 && at + last_offset < old_size &&
           old_data[at + last_offset] == new_data[at];
  };
  while (scan < new_size) {
    int64_t old_score = 0;
    int64_t scsc = scan += len;
    for (; scan < new_size; ++scan) {
      int64_t rank;
      len = index.Find(new_data + scan, new_size - scan, &rank, true);
      pos = len > 0 ? index.At(rank) : 0;
      for (; scsc < scan + len; ++scsc) old_score += old_matches(scsc);
      if ((len == old_score && len != 0) || len > old_score + 8) break;
      if (old_matches(scan)) --old_score;
    }
    if (len == old_score && scan != new_size) continue;
    int64_t forward = 0;
    {
      int64_t s = 0;
      int64_t best = 0;
      for (int64_t i = 0; last_scan + i < scan && last_pos + i < old_size;) {
        if (old_data[last_pos + i] == new_data[last_scan + i]) ++s;
        ++i;
        if (s * 2 - i > best * 2 - forward) {
          best = s;
          forward = i;
        }
      }
    }
    int64_t back = 0;
    if (scan < new_size) {
      int64_t s = 0;
      int64_t best = 0;
      for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
        if (old_data[pos - i] == new_data[scan - i]) ++s;
        if (s * 2 - i > best * 2 - back) {
          best = s;
          back = i;
        }
      }
    }
    if (last_scan + forward > scan - back) {
      const int64_t overlap = (last_scan + forward) - (scan - back);
      int64_t s = 0;
      int64_t best = 0;
      int64_t split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (new_data[last_scan + forward - overlap + i] ==
            old_data[last_pos + forward - overlap + i]) {
          ++s;
        }
        if (new_data[scan - back + i] == old_data[pos - back + i]) --s;
        if (s > best) {
          best = s;
          split = i + 1;
        }
      }
      forward += split - overlap;
      back -= split;
    }
    // At the end the seek goes back to the start of the old file, which is always valid.
    const int64_t next_pos = scan < new_size ? pos - back : 0;
    out->Add(forward, (scan - back) - (last_scan + forward), next_pos - (last_pos + forward));
    last_scan = scan - back;
    last_pos = next_pos;
    last_offset = pos - scan;
  }
}

const unsigned char kNothing[1] = {0};

int FindMatches(const unsigned char* old_data, size_t old_size, const unsigned char* new_data,
                size_t new_size, unsigned char* parkable_new,
                std::vector<DiffMatches::Triple>* triples,
                std::vector<DiffMatches::Triple>* classic) {
  SuffixIndex index;
  GramFilter filter;
  int status = filter.Build(old_data, old_size, new_size + kFilterAllowance);
  if (status != STATUS_OK) return status;
  // A large old file: the filter's answers replace it before the suffix array is sorted.
  GramAnswers answers;
  const bool lean = old_size >= kParkFrom;
  if (lean) {
    status = answers.Build(filter, new_data, new_size);
    if (status != STATUS_OK) return status;
    filter.Release();
  }
  // Room for a triple per 8 new bytes, more than a real pair needs: only the pages written count,
  // and a vector that grows while the suffix array is held would copy itself at the peak.
  triples->reserve(new_size / 8 + 16);
  PatchBuilder builder(triples);
  MatchFinder finder(old_data, static_cast<int64_t>(old_size), new_data,
                     static_cast<int64_t>(new_size), &index, filter, lean ? &answers : nullptr,
                     parkable_new, &builder);
  finder.set_refine(!LooksCompressed(old_data, old_size));
  finder.Run();
  if (finder.status() != STATUS_OK) return finder.status();
  if (classic != nullptr) {
    if (!index.built()) {
      status = index.Build(old_data, old_size, parkable_new, new_size);
      if (status != STATUS_OK) return status;
    }
    PatchBuilder classic_builder(classic);
    ClassicScan(old_data, static_cast<int64_t>(old_size), new_data,
                static_cast<int64_t>(new_size), index, &classic_builder);
  }
  return STATUS_OK;
}

}  // namespace

DiffPatch::~DiffPatch() { Reset(); }

DiffPatch::DiffPatch(DiffPatch&& other) noexcept { *this = std::move(other); }

DiffPatch& DiffPatch::operator=(DiffPatch&& other) noexcept {
  if (this != &other) {
    Reset();
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(diff_offset_, other.diff_offset_);
    std::swap(extra_offset_, other.extra_offset_);
    std::swap(triple_count_, other.triple_count_);
    std::swap(prefix_size_, other.prefix_size_);
    std::swap(compact_, other.compact_);
  }
  return *this;
}

void DiffPatch::Reset() {
  std::free(bytes_);
  bytes_ = nullptr;
  size_ = diff_offset_ = extra_offset_ = triple_count_ = 0;
  prefix_size_ = kDiffHeaderSize;
  compact_ = false;
}

int DiffPatch::MakeCompact() {
  if (bytes_ == nullptr || prefix_size_ != kDiffHeaderSize || compact_) return STATUS_BAD_DATA;
  DiffHeader header;
  int status = ParseDiffHeader(bytes_, &header);
  if (status != STATUS_OK) return status;
  const size_t triples = header.control_length / kControlTripleSize;
  // The varint control block first, at most as long as the fixed one.
  MallocBuffer<unsigned char> control(static_cast<unsigned char*>(
      std::malloc(triples * kMaxCompactTripleSize + 1)));
  if (!control) return STATUS_NO_MEMORY;
  unsigned char* c = control.get();
  for (size_t k = 0; k < triples; ++k) {
    const unsigned char* t = bytes_ + kDiffHeaderSize + k * kControlTripleSize;
    const int32_t seek = k + 1 == triples ? 0 : static_cast<int32_t>(LoadBe32(t + 8));
    c = PutVarint(LoadBe32(t), c);
    c = PutVarint(LoadBe32(t + 4), c);
    c = PutVarint(static_cast<uint32_t>(ZigzagEncode(seek)), c);
  }
  const size_t control_length = static_cast<size_t>(c - control.get());
  header.control_length = static_cast<uint32_t>(control_length);
  unsigned char prefix[kMaxCompactPrefix];
  const size_t prefix_length = WriteCompactPrefix(header, prefix);
  const size_t blocks = size_t{header.diff_length} + header.extra_length;
  const size_t total = prefix_length + control_length + blocks;
  unsigned char* out = static_cast<unsigned char*>(std::malloc(total));
  if (out == nullptr) return STATUS_NO_MEMORY;
  std::memcpy(out, prefix, prefix_length);
  std::memcpy(out + prefix_length, control.get(), control_length);
  std::memcpy(out + prefix_length + control_length, bytes_ + diff_offset_, blocks);
  std::free(bytes_);
  bytes_ = out;
  size_ = total;
  diff_offset_ = prefix_length + control_length;
  extra_offset_ = diff_offset_ + header.diff_length;
  prefix_size_ = prefix_length;
  compact_ = true;
  return STATUS_OK;
}

int DiffPatch::AddCodeTable(const PatchCode& code, uint32_t source_crc,
                            const std::vector<X86AddressShift>* map) {
  if (bytes_ == nullptr || prefix_size_ != kDiffHeaderSize || code.fields == 0) {
    return STATUS_BAD_DATA;
  }
  const bool mapped = (code.fields & kX86MappedSource) != 0;
  if (mapped != (map != nullptr) ||
      (mapped && map->size() * kAddressShiftSize != code.map_length)) {
    return STATUS_BAD_DATA;
  }
  DiffHeader header;
  int status = ParseDiffHeader(bytes_, &header);
  if (status != STATUS_OK) return status;
  header.source_crc = source_crc;
  const size_t prefix = PatchPrefixSize(code);
  unsigned char* grown = static_cast<unsigned char*>(std::malloc(size_ - kDiffHeaderSize + prefix));
  if (grown == nullptr) return STATUS_NO_MEMORY;
  WriteExecutablePrefix(header, code, grown);
  if (mapped) WriteAddressMap(*map, grown + PatchFixedPrefixSize(code));
  std::memcpy(grown + prefix, bytes_ + kDiffHeaderSize, size_ - kDiffHeaderSize);
  std::free(bytes_);
  bytes_ = grown;
  const size_t added = prefix - kDiffHeaderSize;
  size_ += added;
  diff_offset_ += added;
  extra_offset_ += added;
  prefix_size_ = prefix;
  return STATUS_OK;
}

int FindDiffMatches(const unsigned char* old_data, size_t old_size,
                    const unsigned char* new_data, size_t new_size, bool classic,
                    DiffMatches* matches, bool may_park_new) {
  matches->triples_.clear();
  matches->classic_.clear();
  std::vector<unsigned char>().swap(matches->packed_);
  matches->packed_triples_ = matches->packed_classic_ = 0;
  matches->old_data_ = matches->new_data_ = nullptr;
  matches->old_size_ = matches->new_size_ = 0;
  if (old_size >= kDiffInputLimit || new_size >= kDiffInputLimit) return STATUS_BAD_DATA;
  if (old_size == 0) old_data = kNothing;
  if (new_size == 0) new_data = kNothing;
  int status;
  try {
    // The sorting reads the old file: a new file that shares its bytes is not parked.
    const uintptr_t old_at = reinterpret_cast<uintptr_t>(old_data);
    const uintptr_t new_at = reinterpret_cast<uintptr_t>(new_data);
    const bool apart = new_at + new_size <= old_at || old_at + old_size <= new_at;
    status = FindMatches(old_data, old_size, new_data, new_size,
                         may_park_new && new_size > 0 && apart
                             ? const_cast<unsigned char*>(new_data)
                             : nullptr,
                         &matches->triples_, classic ? &matches->classic_ : nullptr);
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  }
  if (status != STATUS_OK) {
    std::vector<DiffMatches::Triple>().swap(matches->triples_);
    std::vector<DiffMatches::Triple>().swap(matches->classic_);
    return status;
  }
  matches->old_data_ = old_data;
  matches->old_size_ = old_size;
  matches->old_crc_ = ComputeCrc32(old_data, static_cast<uint32_t>(old_size));
  matches->new_data_ = new_data;
  matches->new_size_ = new_size;
  return STATUS_OK;
}

int DiffMatches::Pack() {
  if (packed()) return STATUS_OK;
  constexpr size_t kSize = sizeof(Triple);
  const size_t count = triples_.size() + classic_.size();
  if (count == 0) return STATUS_OK;
  try {
    std::vector<unsigned char> planes(count * kSize);
    size_t k = 0;
    for (const std::vector<Triple>* list : {&triples_, &classic_}) {
      for (const Triple& t : *list) {
        unsigned char bytes[kSize];
        std::memcpy(bytes, &t, kSize);
        for (size_t b = 0; b < kSize; ++b) planes[b * count + k] = bytes[b];
        ++k;
      }
    }
    std::vector<unsigned char> packed(ZSTD_compressBound(planes.size()));
    const size_t n = ZSTD_compress(packed.data(), packed.size(), planes.data(), planes.size(), 1);
    if (ZSTD_isError(n)) return STATUS_NO_MEMORY;
    packed.resize(n);
    packed.shrink_to_fit();
    packed_.swap(packed);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  packed_triples_ = triples_.size();
  packed_classic_ = classic_.size();
  std::vector<Triple>().swap(triples_);
  std::vector<Triple>().swap(classic_);
  return STATUS_OK;
}

int DiffMatches::Unpack() {
  if (!packed()) return STATUS_OK;
  constexpr size_t kSize = sizeof(Triple);
  const size_t count = packed_triples_ + packed_classic_;
  try {
    std::vector<unsigned char> planes(count * kSize);
    const size_t n = ZSTD_decompress(planes.data(), planes.size(), packed_.data(), packed_.size());
    if (ZSTD_isError(n) || n != planes.size()) return STATUS_BAD_DATA;
    std::vector<Triple> triples(packed_triples_);
    std::vector<Triple> classic(packed_classic_);
    size_t k = 0;
    for (std::vector<Triple>* list : {&triples, &classic}) {
      for (Triple& t : *list) {
        unsigned char bytes[kSize];
        for (size_t b = 0; b < kSize; ++b) bytes[b] = planes[b * count + k];
        std::memcpy(&t, bytes, kSize);
        ++k;
      }
    }
    triples_.swap(triples);
    classic_.swap(classic);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  std::vector<unsigned char>().swap(packed_);
  packed_triples_ = packed_classic_ = 0;
  return STATUS_OK;
}

int BuildDiffPatch(const DiffMatches& matches, DiffPruning pruning, DiffPatch* patch) {
  patch->Reset();
  if (matches.packed()) return STATUS_BAD_DATA;
  int status;
  try {
    std::vector<DiffMatches::Triple> pruned;
    if (pruning == DiffPruning::kModerate || pruning == DiffPruning::kStrong) {
      Prune(matches.triples_, pruning == DiffPruning::kStrong ? kStrongModel : kModerateModel,
            matches.old_data_, matches.new_data_, matches.new_size_, &pruned);
    }
    if (pruning == DiffPruning::kClassic && !matches.has_classic()) return STATUS_BAD_DATA;
    const std::vector<DiffMatches::Triple>& triples =
        pruning == DiffPruning::kNone      ? matches.triples_
        : pruning == DiffPruning::kClassic ? matches.classic_
                                           : pruned;
    status = LayOut(triples, matches.old_data_, matches.old_size_, matches.old_crc_,
                    matches.new_data_, matches.new_size_, &patch->bytes_, &patch->size_,
                    &patch->diff_offset_, &patch->extra_offset_);
    patch->triple_count_ = triples.size();
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  }
  if (status != STATUS_OK) patch->Reset();
  return status;
}

int NovelStringShare(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size, uint32_t* per_million) {
  *per_million = 0;
  if (new_size < static_cast<size_t>(kMinMatch)) return STATUS_OK;
  if (old_size < static_cast<size_t>(kMinMatch)) {
    *per_million = 1000000;
    return STATUS_OK;
  }
  try {
    GramFilter filter;
    int status = filter.Build(old_data, old_size, new_size + kFilterAllowance);
    if (status != STATUS_OK) return status;
    uint64_t sampled = 0;
    uint64_t novel = 0;
    for (size_t i = 0; i + kMinMatch <= new_size; i += kNovelSampleStep) {
      ++sampled;
      novel += !filter.MayContain(new_data + i);
    }
    *per_million = static_cast<uint32_t>(novel * 1000000 / sampled);
    return STATUS_OK;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

int GenerateDiff(const unsigned char* old_data, size_t old_size, const unsigned char* new_data,
                 size_t new_size, DiffPatch* patch) {
  patch->Reset();
  DiffMatches matches;
  int status = FindDiffMatches(old_data, old_size, new_data, new_size, false, &matches);
  if (status != STATUS_OK) return status;
  return BuildDiffPatch(matches, DiffPruning::kModerate, patch);
}

void SeparateLargeAllocations() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }
