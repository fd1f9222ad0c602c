#include "tools/diff/bzip2_blocks.h"

#include <bzlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/status.h"
#include "tools/diff/diff_generator.h"

namespace {

// Allocations of the compressor from this size on are mapped with huge pages.
constexpr size_t kHugeFrom = size_t{1} << 20;

// bzip2 counts input and output in unsigned ints: feed at most this much per call.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Ends the stream on every return.
class CompressStream {
 public:
  CompressStream() { std::memset(&stream_, 0, sizeof stream_); }
  ~CompressStream() {
    if (open_) BZ2_bzCompressEnd(&stream_);
  }
  CompressStream(const CompressStream&) = delete;
  CompressStream& operator=(const CompressStream&) = delete;

  int Open() {
    stream_.bzalloc = Allocate;
    stream_.bzfree = Release;
    int rc = BZ2_bzCompressInit(&stream_, 9, 0, 0);
    if (rc == BZ_MEM_ERROR) return STATUS_NO_MEMORY;
    if (rc != BZ_OK) return STATUS_BAD_DATA;
    open_ = true;
    return STATUS_OK;
  }

  // Runs BZ2_bzCompress with `action` over `size` bytes until the library has taken all of them
  // and, for BZ_FLUSH and BZ_FINISH, has written out everything the action calls for.
  // Compressing stops early, leaving over() true, once the output reaches `limit` bytes.
  void set_limit(size_t limit) { limit_ = limit; }
  bool over() const { return over_; }

  int Run(const unsigned char* data, size_t size, int action, std::vector<unsigned char>* out) {
    // Once BZ_FLUSH or BZ_FINISH is given, the library must see the same remaining input until
    // it is done, and it counts input in an unsigned int: more than 1 GiB goes in with BZ_RUN
    // first.
    while (size > kMaxChunk || (action == BZ_RUN && size > 0)) {
      size_t chunk = size > kMaxChunk ? kMaxChunk : size;
      int status = Step(data, chunk, BZ_RUN, out);
      if (status != STATUS_OK || over_) return status;
      data += chunk;
      size -= chunk;
    }
    if (action == BZ_RUN) return STATUS_OK;
    return Step(data, size, action, out);
  }

 private:
  int Step(const unsigned char* data, size_t size, int action, std::vector<unsigned char>* out) {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream_.avail_in = static_cast<unsigned>(size);
    for (;;) {
      // Output goes straight into the vector, in pieces of 64 KiB to 1 MiB, so that a small
      // result does not touch much more memory than it needs.
      size_t used = out->size();
      size_t room = stream_.avail_in / 8;
      if (room < (size_t{64} << 10)) room = size_t{64} << 10;
      if (room > (size_t{1} << 20)) room = size_t{1} << 20;
      out->resize(used + room);
      stream_.next_out = reinterpret_cast<char*>(out->data() + used);
      stream_.avail_out = static_cast<unsigned>(room);
      int rc = BZ2_bzCompress(&stream_, action);
      out->resize(used + (room - stream_.avail_out));
      bool done;
      if (action == BZ_RUN) {
        if (rc != BZ_RUN_OK) return Failure(rc);
        done = stream_.avail_in == 0;
      } else if (action == BZ_FLUSH) {
        if (rc != BZ_RUN_OK && rc != BZ_FLUSH_OK) return Failure(rc);
        done = rc == BZ_RUN_OK;  // the block is out
      } else {
        if (rc != BZ_STREAM_END && rc != BZ_FINISH_OK) return Failure(rc);
        done = rc == BZ_STREAM_END;
      }
      if (out->size() >= limit_) {
        over_ = true;
        return STATUS_OK;
      }
      if (done) return STATUS_OK;
    }
  }

  // The compressor's work arrays (about 8 MB at level 9) are sorted all over; large ones get
  // transparent huge pages, which spares page faults and TLB misses. Each block starts with its
  // size so that it can be unmapped.
  static void* Allocate(void*, int count, int size) {
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    if (bytes < kHugeFrom) {
      auto* p = static_cast<size_t*>(std::malloc(bytes + 16));
      if (p == nullptr) return nullptr;
      p[0] = 0;
      return reinterpret_cast<unsigned char*>(p) + 16;
    }
    const size_t total = bytes + 16;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, total, MADV_HUGEPAGE);  // only a hint
#endif
    static_cast<size_t*>(p)[0] = total;
    return static_cast<unsigned char*>(p) + 16;
  }

  static void Release(void*, void* block) {
    if (block == nullptr) return;
    void* start = static_cast<unsigned char*>(block) - 16;
    const size_t total = static_cast<size_t*>(start)[0];
    if (total == 0) {
      std::free(start);
    } else {
      munmap(start, total);
    }
  }

  static int Failure(int rc) { return rc == BZ_MEM_ERROR ? STATUS_NO_MEMORY : STATUS_BAD_DATA; }

  bz_stream stream_;
  bool open_ = false;
  size_t limit_ = SIZE_MAX;
  bool over_ = false;
};

// Compresses like Bzip2CompressBlocks, but gives up once the output reaches `limit` bytes:
// `*fits` tells whether it stayed below; `out` is empty when it did not.
int CompressBlocks(const unsigned char* data, size_t size, const size_t* flush_points,
                   size_t flush_count, size_t limit, std::vector<unsigned char>* out,
                   bool* fits) {
  *fits = false;
  out->clear();
  // A patch of mostly unchanged bytes shrinks a lot; start small and let the vector grow.
  out->reserve(std::min(size / 16 + 1024, limit));
  CompressStream stream;
  stream.set_limit(limit);
  int status = stream.Open();
  if (status != STATUS_OK) return status;
  size_t done = 0;
  for (size_t i = 0; i < flush_count; ++i) {
    size_t point = flush_points[i];
    if (point < done || point > size) return STATUS_BAD_DATA;
    if (point == done || point == size) continue;
    status = stream.Run(data + done, point - done, BZ_FLUSH, out);
    if (status != STATUS_OK) return status;
    if (stream.over()) break;
    done = point;
  }
  if (!stream.over()) {
    status = stream.Run(data + done, size - done, BZ_FINISH, out);
    if (status != STATUS_OK) return status;
  }
  if (stream.over()) {
    std::vector<unsigned char>().swap(*out);
    return STATUS_OK;
  }
  *fits = true;
  out->shrink_to_fit();
  return STATUS_OK;
}

}  // namespace

int Bzip2CompressBlocks(const unsigned char* data, size_t size, const size_t* flush_points,
                        size_t flush_count, std::vector<unsigned char>* out) {
  try {
    bool fits;
    return CompressBlocks(data, size, flush_points, flush_count, SIZE_MAX, out, &fits);
  } catch (const std::bad_alloc&) {
    out->clear();
    return STATUS_NO_MEMORY;
  }
}

int Bzip2CompressWithin(const unsigned char* data, size_t size, size_t limit,
                        std::vector<unsigned char>* out, bool* fits) {
  // A level-9 block holds at most 900 000 bytes and its output appears once it is full, so the
  // size is checked after each such piece of input; the stream is the same however it is fed.
  constexpr size_t kPiece = 900000;
  *fits = false;
  try {
    out->clear();
    CompressStream stream;
    int status = stream.Open();
    size_t done = 0;
    while (status == STATUS_OK && size - done > kPiece && out->size() < limit) {
      status = stream.Run(data + done, kPiece, BZ_RUN, out);
      done += kPiece;
    }
    if (status == STATUS_OK && out->size() < limit) {
      status = stream.Run(data + done, size - done, BZ_FINISH, out);
    }
    if (status != STATUS_OK) return status;
    *fits = out->size() < limit;
    if (*fits) {
      out->shrink_to_fit();
    } else {
      out->clear();
    }
    return STATUS_OK;
  } catch (const std::bad_alloc&) {
    out->clear();
    return STATUS_NO_MEMORY;
  }
}

namespace {

// A diff block is cut after this many nonzero bytes.
constexpr size_t kNonzeroPerBlock = 16000;
// Patterns are sampled over windows of this many diff bytes that start at a nonzero byte.
constexpr size_t kWindow = 16;
// A sampled window that occurred this far back or more counts as a far repeat ...
constexpr size_t kFarDistance = size_t{256} << 10;
// ... and with more than one far repeat in this many samples the diff block is kept whole.
constexpr size_t kFarRepeatShare = 50;
// Patches up to this size are compressed more than once to pick the best flush points.
constexpr size_t kRetrySize = size_t{256} << 10;
// New files below this size get every candidate item (see GenerateDiffItem).
constexpr size_t kEveryCandidateBelow = size_t{1} << 20;
// Versions with at least this many matches per KiB of the new file count as far apart.
constexpr size_t kFarApartTriplesPerKiB = 2;

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether the diff block's nonzero patterns recur far apart often enough that cutting it into
// blocks would lose more than it gains.
bool HasFarRepeats(const unsigned char* diff, size_t size) {
  if (size < kWindow) return false;
  std::vector<uint64_t> keys;
  std::vector<uint32_t> where;
  size_t mask = 0;
  size_t filled = 0;
  size_t samples = 0;
  size_t repeats = 0;
  for (size_t i = 0; i + kWindow <= size; ++i) {
    // Skip zeros a word at a time.
    if (diff[i] == 0) {
      while (i + kWindow + 8 <= size && Load64(diff + i) == 0) i += 8;
      if (diff[i] == 0) continue;
    }
    uint64_t a = Load64(diff + i);
    uint64_t b = Load64(diff + i + 8);
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 29;
    if ((h & 7) != 0) continue;  // one window in eight, chosen by content
    int nonzero = 0;
    for (size_t k = 0; k < kWindow; ++k) nonzero += diff[i + k] != 0;
    if (nonzero < 4) continue;
    if (filled * 2 >= mask) {
      // Grow the open-addressed table and re-insert.
      size_t capacity = mask ? (mask + 1) * 2 : 4096;
      std::vector<uint64_t> old_keys;
      std::vector<uint32_t> old_where;
      old_keys.swap(keys);
      old_where.swap(where);
      keys.assign(capacity, 0);
      where.assign(capacity, 0);
      mask = capacity - 1;
      for (size_t j = 0; j < old_keys.size(); ++j) {
        if (old_keys[j] == 0) continue;
        size_t slot = old_keys[j] & mask;
        while (keys[slot] != 0) slot = (slot + 1) & mask;
        keys[slot] = old_keys[j];
        where[slot] = old_where[j];
      }
    }
    uint64_t key = h | 1;  // 0 marks an empty slot
    size_t slot = key & mask;
    while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & mask;
    ++samples;
    if (keys[slot] == key) {
      if (i - where[slot] >= kFarDistance) ++repeats;
    } else {
      keys[slot] = key;
      ++filled;
    }
    where[slot] = static_cast<uint32_t>(i);
  }
  return repeats * kFarRepeatShare > samples;
}

void PlanPoints(const DiffPatch& patch, std::vector<size_t>* points) {
  points->clear();
  const size_t begin = patch.diff_offset();
  const size_t end = patch.extra_offset();
  points->push_back(begin);
  const unsigned char* data = patch.data();
  if (!HasFarRepeats(data + begin, end - begin)) {
    size_t nonzero = 0;
    size_t last_cut = begin;
    for (size_t i = begin; i < end; ++i) {
      if (data[i] == 0) {
        while (i + 8 <= end && Load64(data + i) == 0) i += 8;
        if (i >= end || data[i] == 0) continue;
      }
      if (++nonzero == kNonzeroPerBlock) {
        points->push_back(i + 1);
        last_cut = i + 1;
        nonzero = 0;
      }
    }
    // A short tail goes with the block before it.
    if (nonzero < kNonzeroPerBlock / 2 && last_cut != begin) points->pop_back();
  }
  points->push_back(end);
  // Drop points that do not lie strictly inside the patch, and repeats.
  std::vector<size_t> kept;
  for (size_t p : *points) {
    if (p > 0 && p < patch.size() && (kept.empty() || p > kept.back())) kept.push_back(p);
  }
  points->swap(kept);
}

}  // namespace

int PlanDiffFlushPoints(const DiffPatch& patch, std::vector<size_t>* points) {
  try {
    PlanPoints(patch, points);
    return STATUS_OK;
  } catch (const std::bad_alloc&) {
    points->clear();
    return STATUS_NO_MEMORY;
  }
}

namespace {

// Compresses `patch` as an item with the planned flush points (`planned`), or else without flush
// points and, when `small`, also with cuts only between its parts, into `*out` unless that comes
// to `limit` bytes or more. The item goes to `out` only if it is smaller than `limit` (then
// `*fits` is true), and the smallest of the variants is kept.
int CompressPatchWithin(const DiffPatch& patch, bool planned, bool small, size_t limit,
                        std::vector<unsigned char>* out, bool* fits) {
  *fits = false;
  std::vector<size_t> points;
  if (planned) PlanPoints(patch, &points);
  // The unplanned variants of a small patch: a block for each of its three parts, or one block
  // for the control and diff parts and one for the extra part.
  const bool retry = !planned && small;
  const size_t parts[2] = {patch.diff_offset(), patch.extra_offset()};
  const size_t only_extra[1] = {patch.extra_offset()};
  const struct {
    const size_t* points;
    size_t count;
  } variants[3] = {{points.data(), points.size()},
                   {parts, retry ? size_t{2} : size_t{0}},
                   {only_extra, retry ? size_t{1} : size_t{0}}};
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && variants[i].count == 0) break;
    std::vector<unsigned char> other;
    bool smaller = false;
    int status = CompressBlocks(patch.data(), patch.size(), variants[i].points, variants[i].count,
                                limit, &other, &smaller);
    if (status != STATUS_OK) return status;
    if (smaller) {
      out->swap(other);
      limit = out->size();
      *fits = true;
    }
  }
  return STATUS_OK;
}

}  // namespace

int CompressDiffPatch(const DiffPatch& patch, std::vector<unsigned char>* out) {
  try {
    bool fits;
    int status = CompressPatchWithin(patch, true, false, SIZE_MAX, out, &fits);
    if (status != STATUS_OK) return status;
    return CompressPatchWithin(patch, false, patch.size() <= kRetrySize, out->size(), out, &fits);
  } catch (const std::bad_alloc&) {
    out->clear();
    return STATUS_NO_MEMORY;
  }
}

int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size,
                     std::vector<unsigned char>* item, DiffPatch* chosen) {
  item->clear();
  if (chosen != nullptr) chosen->Reset();
  // Small files get every candidate: the classic differ's matches too, and each patch with and
  // without its planned block cuts, which costs little at their size.
  const bool small = new_size < kEveryCandidateBelow;
  DiffMatches matches;
  int status = FindDiffMatches(old_data, old_size, new_data, new_size, small, &matches);
  if (status != STATUS_OK) return status;
  try {
    // The moderate pruning first: it is best on most updates, and the others then only need to
    // be compressed as far as they stay smaller. A large file gets the other prunings only when
    // its versions lie far apart (many matches for its size, as across a major version; between
    // close versions they change a few triples and the item by a few bytes, for a compression of
    // the whole patch each), no pruning only when the strong one lost to the moderate one (when
    // pruning more paid, pruning less will not), and only the winner is compressed without its
    // planned flush points too. A pruning that leaves as many triples as one tried before is not
    // tried again.
    const bool far_apart =
        small || matches.triple_count() * 1024 >= new_size * kFarApartTriplesPerKiB;
    const DiffPruning order[4] = {DiffPruning::kModerate, DiffPruning::kStrong,
                                  DiffPruning::kNone, DiffPruning::kClassic};
    std::vector<size_t> tried;
    DiffPruning best = DiffPruning::kModerate;
    for (DiffPruning pruning : order) {
      if (pruning != DiffPruning::kModerate && !far_apart) continue;
      if (pruning == DiffPruning::kNone && !small && best == DiffPruning::kStrong) continue;
      if (pruning == DiffPruning::kClassic && !matches.has_classic()) continue;
      DiffPatch patch;
      status = BuildDiffPatch(matches, pruning, &patch);
      if (status != STATUS_OK) return status;
      if (pruning != DiffPruning::kClassic) {
        if (std::find(tried.begin(), tried.end(), patch.triple_count()) != tried.end()) continue;
        tried.push_back(patch.triple_count());
      }
      bool won = false;
      for (bool planned : {true, false}) {
        if (!planned && !small) break;
        bool smaller = false;
        status = CompressPatchWithin(patch, planned, small,
                                     item->empty() ? SIZE_MAX : item->size(), item, &smaller);
        if (status != STATUS_OK) return status;
        won |= smaller;
      }
      if (won) {
        best = pruning;
        if (small && chosen != nullptr) *chosen = std::move(patch);
      }
    }
    if (small) return STATUS_OK;
    DiffPatch patch;
    status = BuildDiffPatch(matches, best, &patch);
    if (status != STATUS_OK) return status;
    bool smaller = false;
    status = CompressPatchWithin(patch, false, false, item->size(), item, &smaller);
    if (status != STATUS_OK) return status;
    if (chosen != nullptr) *chosen = std::move(patch);
    return STATUS_OK;
  } catch (const std::bad_alloc&) {
    item->clear();
    if (chosen != nullptr) chosen->Reset();
    return STATUS_NO_MEMORY;
  }
}
