#include "tools/diff/bzip2_blocks.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <zstd.h>
#include <zstd_errors.h>

#include "archive/item_codec.h"
#include "common/status.h"
#include "patch/crc32.h"
#include "patch/patch_format.h"
#include "patch/x86_code.h"
#include "tools/diff/address_map.h"
#include "tools/diff/diff_generator.h"
#include "tools/diff/parked_bytes.h"
#include "tools/diff/zstd_diff.h"

namespace {

// A diff block is cut after this many nonzero bytes.
constexpr size_t kNonzeroPerBlock = 16000;
// Patterns are sampled over windows of this many diff bytes that start at a nonzero byte.
constexpr size_t kWindow = 16;
// A sampled window that occurred this far back or more counts as a far repeat ...
constexpr size_t kFarDistance = size_t{256} << 10;
// ... and with more than one far repeat in this many samples the diff block is kept whole.
constexpr size_t kFarRepeatShare = 50;
// New files below this size get every candidate item (see GenerateDiffItem).
constexpr size_t kEveryCandidateBelow = size_t{1} << 20;
// A small patch's zstd item is also made at this level when the patch is below this size.
constexpr int kSecondZstdLevel = 9;
constexpr size_t kSecondZstdLevelBelow = size_t{256} << 10;
// Versions with at least this many matches per KiB of the new file count as far apart.
constexpr size_t kFarApartTriplesPerKiB = 2;
// A larger file gets the classic differ's matches too when our matches leave more than this
// share of its bytes unmatched (in percent): data with few exact matches, such as bit streams
// (LLVM bitcode) and compressed files, where the classic differ's approximate matches may win.
constexpr uint64_t kClassicUnmatchedPercent = 50;
// The zstd level of the quick estimates that rank the forms of a program's item (EstimateItem),
// and how far above the best estimate (in percent) a form's may lie for it to be compressed.
// Over the 127 x86-64 programs of the release pairs the estimate never ranked a form that won
// more than 3.5% above the best one (with xz).
// Items in bzip2 alone rank closer: there the estimate never ranked a winner more than 1.5%
// above the best one.
constexpr int kEstimateLevel = 3;
constexpr size_t kEstimateMarginPercent = 5;
constexpr size_t kBzip2EstimateMarginPercent = 3;
// With zstd among the codecs, the forms compressed in it are those whose bzip2 item lies within
// this many percent of the smallest form's, when that is of this size or more (below it, the
// codecs' framing differs too much for bzip2 to rank them). On the release pairs the zstd item
// kept never came from a form more than 1% above the smallest bzip2 item. With xz among them,
// every form is matched and compressed in xz: xz's x86 filter, which works on the extra block,
// can rank the forms otherwise than any estimate (cc1 from gcc 11 to 12: the rewrite of calls
// gives the smallest bzip2 and zstd items, and an xz item 7% larger than the other rewrite's).
constexpr size_t kZstdMarginPercent = 2;
constexpr size_t kZstdMarginFrom = size_t{16} << 10;
// The margin that lets every form through.
constexpr size_t kEveryForm = SIZE_MAX;
// With xz among the codecs, the forms of a program of 1 MiB or more are ranked by xz at this
// preset (with the blocks and filters of the item), and only those within this many percent of
// the best estimate are compressed at xz's strongest settings, which take some ten times as long.
// On the 17 x86-64 programs of 1 MiB and more of the release and bench pairs this keeps every
// item as it was; the forms that lost lay 5% and more above the best estimate.
constexpr int kXzEstimatePreset = 1;
constexpr size_t kXzEstimateMarginPercent = 2;
// ... unless the forms' zstd estimates all lie within this many per mille of the best: then xz
// compresses every form (libLLVM from 14 to 15: zstd estimates within 1.9%, xz's fast ones
// within 0.3%, and the three fast compressions of its 121 MB patches cost some 25 s).
constexpr size_t kXzEstimateSkipPerMille = 25;
// Parts per million of new strings (NovelStringShare) below which a program's versions count as
// nearly the same. On the 127 x86-64 programs of the release pairs, the plain form had the best
// estimate on all 87 below 1%, a rewritten one on all 38 above 5%.
constexpr uint32_t kNearlySameNovelShare = 10000;
// Files from this size on are parked (ParkedBytes) while xz or zstd compresses their patch, when
// the generator may.
constexpr size_t kParkFilesFrom = size_t{8} << 20;

// The two files of a pair as buffers the generator may park while a compressor works (their
// patch laid out, nothing reads them until it is done): set only when the generator may write
// to them (GenerateDiffItemInPlace, or its own copies), and only while one compression runs at a
// time: a patch laid out, or another compression parking them, on another thread meanwhile would
// read or park bytes that are not there.
struct Parkable {
  unsigned char* old_data = nullptr;
  size_t old_size = 0;
  unsigned char* new_data = nullptr;
  size_t new_size = 0;
};

// Parks the files of `files` that are large enough, for the guard's life.
class ParkedFiles {
 public:
  int Park(const Parkable* files) {
    if (files == nullptr) return STATUS_OK;
    int status = STATUS_OK;
    if (files->old_size >= kParkFilesFrom) status = old_.Park(files->old_data, files->old_size);
    if (status == STATUS_OK && files->new_size >= kParkFilesFrom) {
      status = new_.Park(files->new_data, files->new_size);
    }
    return status;
  }

 private:
  ParkedBytes old_;
  ParkedBytes new_;
};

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

// A bzip2 patch item of at least this size ends its first compressed block right after the
// patch header, so that reading the header (the updater's prepare phase) decodes 32 bytes rather
// than a block of up to 900 kB (which may stand for megabytes of patch). A smaller patch saves
// the cut's bytes (some 40) and decodes its first block quickly enough.
constexpr size_t kHeaderCutFrom = size_t{512} << 10;
// ... and where its first block is no longer than this anyway (the header and a short control
// block, ended by a planned cut), which the prepare phase decodes about as quickly, the cut is
// made only when it makes the item smaller.
constexpr size_t kCheapFirstBlock = size_t{64} << 10;

// The flush points of a bzip2 variant: `points`, after the cut behind the header when the patch
// is large enough to want it and either the first block would be long without it or the cut
// makes the item smaller. Compressed blocks are independent, so the two ways differ only in the
// first block: they are weighed by compressing that much of the patch alone both ways.
int WithHeaderCut(const DiffPatch& patch, const size_t* points, size_t count,
                  std::vector<size_t>* all) {
  all->clear();
  const size_t first_block = count > 0 ? points[0] : patch.size();
  const size_t cut = patch.header_cut();
  bool wanted = patch.size() >= kHeaderCutFrom && first_block > cut;
  if (wanted && first_block <= kCheapFirstBlock) {
    std::vector<unsigned char> with_cut, without;
    ItemCompression how;
    bool fits = false;
    int status = CompressItem(ItemCodec::kBzip2, patch.data(), first_block, how, &without, &fits);
    how.flush_points.push_back(cut);
    if (status == STATUS_OK) {
      status = CompressItem(ItemCodec::kBzip2, patch.data(), first_block, how, &with_cut, &fits);
    }
    if (status != STATUS_OK) return status;
    wanted = with_cut.size() < without.size();
  }
  if (wanted) all->push_back(cut);
  for (size_t i = 0; i < count; ++i) {
    if (all->empty() || points[i] > all->back()) all->push_back(points[i]);
  }
  return STATUS_OK;
}

// Items being generated in this process at the moment (GenerateItem), which share its cores.
std::atomic<unsigned> generating{0};

// Counts an item as being generated while it lives.
class Generating {
 public:
  Generating() { generating.fetch_add(1); }
  ~Generating() { generating.fetch_sub(1); }
  Generating(const Generating&) = delete;
  Generating& operator=(const Generating&) = delete;
};

// The cores this process may run on.
unsigned AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The threads a bzip2 item of a patch against an old file of `old_size` bytes is compressed on
// (ItemCompression::threads): its share of the cores among the items being generated at once,
// and no more than the memory budget leaves room for. While bzip2 compresses, the 3 x old that
// FinishItem's budget gives xz and zstd is unused; each thread beyond the first takes
// kBzip2ThreadBytes of it.
constexpr size_t kBzip2ThreadBytes = size_t{8} << 20;
unsigned Bzip2Threads(size_t old_size) {
  static const unsigned cores = AvailableCores();
  const unsigned busy = std::max(1u, generating.load());
  const size_t by_memory = 1 + 3 * old_size / kBzip2ThreadBytes;
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(cores / busy, by_memory)));
}

// Compresses `patch` as a bzip2 item with the planned flush points (`planned`), or else without
// flush points and, when `small`, also with cuts only between its parts, into `*out` unless that
// comes to `limit` bytes or more. The item goes to `out` only if it is smaller than `limit`
// (then `*fits` is true), and the smallest of the variants is kept.
int CompressPatchWithin(const DiffPatch& patch, bool planned, bool small, size_t limit,
                        unsigned threads, std::vector<unsigned char>* out, bool* fits) {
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
    ItemCompression how;
    int status = WithHeaderCut(patch, variants[i].points, variants[i].count, &how.flush_points);
    if (status != STATUS_OK) return status;
    how.limit = limit;
    how.threads = threads;
    std::vector<unsigned char> other;
    bool smaller = false;
    status = CompressItem(ItemCodec::kBzip2, patch.data(), patch.size(), how, &other, &smaller);
    if (status != STATUS_OK) return status;
    if (smaller) {
      out->swap(other);
      limit = out->size();
      *fits = true;
    }
  }
  return STATUS_OK;
}

// Compresses `patch` as an xz or zstd item into `*out` if that comes out below `limit` (then
// `*fits` is true), with the compressor's tables within `budget` bytes. xz gets a block per part
// of the patch, each with filters for what it holds: the header and control triples are records
// of 4-byte numbers, the diff block sparse bytes, the extra block new bytes (x86 code when the new
// file is an x86 executable); a small patch is also tried as one block, and the smaller kept.
// An `xz_preset` other than 0 makes a quick estimate at that preset instead (ItemCompression).
int CompressPatchIn(ItemCodec codec, const DiffPatch& patch, bool small, bool x86, size_t budget,
                    size_t limit, const Parkable* files, std::vector<unsigned char>* out,
                    bool* fits, int xz_preset = 0) {
  *fits = false;
  if (codec == ItemCodec::kBzip2) return STATUS_BAD_DATA;
  // The compressor's tables, up to `budget`, need not come on top of both files.
  ParkedFiles parked;
  const int park_status = parked.Park(files);
  if (park_status != STATUS_OK) return park_status;
  ItemCompression how;
  how.xz_preset = xz_preset;
  how.memory_budget = budget;
  how.limit = limit;
  // The patch header states the patch's size: the frame need not.
  how.state_size = false;
  std::vector<std::vector<XzBlock>> variants;
  // zstd: a small patch also at a middle level, whose parameters win on some inputs of a few KB
  // (by a few bytes, which is what the frame of such an item is about).
  std::vector<int> levels = {0};
  if (codec == ItemCodec::kZstd && small && patch.size() < kSecondZstdLevelBelow) {
    levels.push_back(kSecondZstdLevel);
  }
  if (codec == ItemCodec::kXz) {
    // A compact patch's triples are varints, not records of 4-byte numbers.
    variants.push_back({{patch.diff_offset(),
                         patch.compact() ? XzContent::kGeneral : XzContent::kRecords},
                        {patch.extra_offset(), XzContent::kSparse},
                        {patch.size(), x86 ? XzContent::kX86Code : XzContent::kGeneral}});
    if (small) variants.push_back({{patch.size(), XzContent::kGeneral}});
  } else {
    variants.push_back({});
  }
  for (const std::vector<XzBlock>& blocks : variants) {
    for (int level : levels) {
      how.xz_blocks = blocks;
      how.zstd_level = level;
      std::vector<unsigned char> other;
      bool smaller = false;
      int status = CompressItem(codec, patch.data(), patch.size(), how, &other, &smaller);
      if (status != STATUS_OK) return status;
      if (smaller) {
        out->swap(other);
        how.limit = out->size();
        *fits = true;
      }
    }
  }
  return STATUS_OK;
}

// What the patches of a pair of rewritten x86-64 programs carry besides their triples: the code
// table and the checksum of the source as it stands. No table (null) for a plain pair.
struct CodeTable {
  const PatchCode* code = nullptr;
  uint32_t source_crc = 0;
  // The address map, for a source rewritten through one (kX86MappedSource).
  const std::vector<X86AddressShift>* map = nullptr;
};

// BuildDiffPatch, then the code table when there is one.
int BuildPatch(const CodeTable& table, const DiffMatches& matches, DiffPruning pruning,
               DiffPatch* patch) {
  int status = BuildDiffPatch(matches, pruning, patch);
  if (status != STATUS_OK || table.code == nullptr) return status;
  return patch->AddCodeTable(*table.code, table.source_crc, table.map);
}

// The bzip2 items of the prunings, smallest kept: `*best` is the pruning of `*item`, and `tried`
// lists the prunings compressed (each one that left a distinct number of triples). Only items
// below `limit` are kept: `*item` stays empty when none comes out below it.
int RankPrunings(const CodeTable& table, const DiffMatches& matches, size_t new_size, bool small,
                 bool far_apart, size_t limit, std::vector<unsigned char>* item,
                 DiffPruning* best, std::vector<DiffPruning>* tried) {
  // The moderate pruning first: it is best on most updates, and the others then only need to be
  // compressed as far as they stay smaller. A large file gets the other prunings only when its
  // versions lie far apart (many matches for its size, as across a major version; between close
  // versions they change a few triples and the item by a few bytes, for a compression of the
  // whole patch each), no pruning only when the strong one lost to the moderate one (when
  // pruning more paid, pruning less will not), and only the winner is compressed without its
  // planned flush points too. A pruning that leaves as many triples as one tried before is not
  // tried again.
  (void)new_size;
  const DiffPruning order[4] = {DiffPruning::kModerate, DiffPruning::kStrong, DiffPruning::kNone,
                                DiffPruning::kClassic};
  const unsigned threads = Bzip2Threads(matches.old_size());
  std::vector<size_t> counts;
  *best = DiffPruning::kModerate;
  item->clear();
  for (DiffPruning pruning : order) {
    if (pruning != DiffPruning::kModerate && pruning != DiffPruning::kClassic && !far_apart) {
      continue;
    }
    // Nor when no pruning came out below `limit`: the pair loses to another one already, and
    // pruning less does not turn that round.
    if (pruning == DiffPruning::kNone && !small &&
        (*best == DiffPruning::kStrong || (limit != SIZE_MAX && item->empty()))) {
      continue;
    }
    if (pruning == DiffPruning::kClassic && !matches.has_classic()) continue;
    DiffPatch patch;
    int status = BuildPatch(table, matches, pruning, &patch);
    if (status != STATUS_OK) return status;
    if (pruning != DiffPruning::kClassic) {
      if (std::find(counts.begin(), counts.end(), patch.triple_count()) != counts.end()) continue;
      counts.push_back(patch.triple_count());
    }
    tried->push_back(pruning);
    bool won = false;
    for (bool planned : {true, false}) {
      if (!planned && !small) break;
      bool smaller = false;
      status = CompressPatchWithin(patch, planned, small, item->empty() ? limit : item->size(),
                                   threads, item, &smaller);
      if (status != STATUS_OK) return status;
      won |= smaller;
    }
    if (won) *best = pruning;
  }
  if (small) return STATUS_OK;
  // Also when the winner's planned item did not come out below `limit`: without its cuts it may.
  DiffPatch patch;
  int status = BuildPatch(table, matches, *best, &patch);
  if (status != STATUS_OK) return status;
  bool smaller = false;
  return CompressPatchWithin(patch, false, false, item->empty() ? limit : item->size(), threads,
                             item, &smaller);
}

// The patch of `pruning` in its compact form (KTDIFC), compressed in each codec of `codecs` as
// the plain one was (with bzip2, with its planned cuts and, for a `small` file, without); it
// replaces `*item` (and `*codec`) when smaller, and `*compact` tells whether it did. Small files
// gain by the header, patches of many triples by their varints. A compact patch shorter than a
// KTDIFF10 header is never kept: an updater that knows only KTDIFF10 would find it too short to
// read rather than of an unknown kind.
int TryCompact(const DiffMatches& matches, DiffPruning pruning, const std::vector<ItemCodec>& codecs,
               bool small, bool x86, size_t budget, const Parkable* files,
               std::vector<unsigned char>* item, ItemCodec* codec, bool* compact) {
  *compact = false;
  DiffPatch patch;
  int status = BuildDiffPatch(matches, pruning, &patch);
  if (status == STATUS_OK) status = patch.MakeCompact();
  if (status != STATUS_OK) return status;
  if (patch.size() < kDiffHeaderSize) return STATUS_OK;
  for (ItemCodec c : codecs) {
    std::vector<unsigned char> other;
    bool smaller = false;
    if (c == ItemCodec::kBzip2) {
      for (bool planned : {true, false}) {
        if (!planned && !small) break;
        bool fits = false;
        status = CompressPatchWithin(patch, planned, small,
                                     smaller ? other.size() : item->size(),
                                     Bzip2Threads(matches.old_size()), &other, &fits);
        if (status != STATUS_OK) return status;
        smaller |= fits;
      }
    } else {
      status = CompressPatchIn(c, patch, small, x86, budget - std::min(budget, patch.diff_offset()),
                               item->size(), files, &other, &smaller);
      if (status != STATUS_OK) return status;
    }
    if (smaller && other.size() < item->size()) {
      item->swap(other);
      *codec = c;
      *compact = true;
    }
  }
  return STATUS_OK;
}

// The matches of one pair of inputs for GenerateDiffItem: small files get every candidate, the
// classic differ's matches too, and so does a larger file whose matches leave much of it
// unmatched.
int FindItemMatches(const unsigned char* old_data, size_t old_size, const unsigned char* new_data,
                    size_t new_size, bool may_park, DiffMatches* matches) {
  const bool small = new_size < kEveryCandidateBelow;
  int status = FindDiffMatches(old_data, old_size, new_data, new_size, small, matches, may_park);
  if (status != STATUS_OK || small ||
      matches->unmatched_bytes() * 100 <= new_size * kClassicUnmatchedPercent) {
    return status;
  }
  // Found again with the classic differ's matches beside ours (the suffix array is not kept
  // from the first search): the cost falls on the few files that match this poorly.
  return FindDiffMatches(old_data, old_size, new_data, new_size, true, matches, may_park);
}

// The bzip2 ranking of one pair's prunings (RankPrunings), from which its item is finished.
struct RankedPrunings {
  bool ranked = false;
  std::vector<unsigned char> bzip2_item;  // empty when none came out below the limit
  DiffPruning best = DiffPruning::kModerate;
  std::vector<DiffPruning> tried;
};

// Ranks the prunings of `matches` (plain or rewritten, `table`) by their bzip2 items, below
// `limit`, when `choice` wants bzip2 or there is more than one pruning to rank.
int RankMatches(const DiffMatches& matches, size_t new_size, CodecChoice choice,
                const CodeTable& table, size_t limit, RankedPrunings* ranked) {
  // Small files get every candidate: the classic differ's matches too, and each patch with and
  // without its planned block cuts, which costs little at their size.
  const bool small = new_size < kEveryCandidateBelow;
  const std::vector<ItemCodec> codecs = ChoiceCodecs(choice);
  const bool far_apart =
      small || matches.triple_count() * 1024 >= new_size * kFarApartTriplesPerKiB;
  const bool bzip2 = std::find(codecs.begin(), codecs.end(), ItemCodec::kBzip2) != codecs.end();
  // The prunings are ranked by their bzip2 items, the quickest to make, when bzip2 is wanted
  // or there is more than one pruning to rank; xz and zstd then compress the winner (a small
  // file: every pruning ranked).
  ranked->ranked = bzip2 || far_apart;
  if (!ranked->ranked) return STATUS_OK;
  return RankPrunings(table, matches, new_size, small, far_apart, limit, &ranked->bzip2_item,
                      &ranked->best, &ranked->tried);
}

// The item of one ranked pair (RankMatches) in the codecs of `choice` (without zstd unless
// `with_zstd`): only an item below `limit` is kept, and `*item` stays empty (and `*chosen`
// too) when none comes out below it. `x86` tells whether the new file is an x86 program. Takes
// the bzip2 item out of `ranked`. A plain patch is then tried in its compact form too.
int FinishItem(const DiffMatches& matches, RankedPrunings* ranked, size_t old_size,
               size_t new_size, bool x86, CodecChoice choice, bool with_zstd, bool with_xz,
               const CodeTable& table, size_t limit, const Parkable* files,
               std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  item->clear();
  if (chosen != nullptr) chosen->Reset();
  const bool small = new_size < kEveryCandidateBelow;
  const std::vector<ItemCodec> codecs = ChoiceCodecs(choice);
  const DiffPruning best = ranked->best;
  const std::vector<DiffPruning> for_others =
      small && !ranked->tried.empty() ? ranked->tried : std::vector<DiffPruning>{best};
  // What the compressors may take besides the inputs and the patch: the memory budget is
  // 5 x old + 2 x new + 16 MiB, of which the inputs, the patch, the matches and the item hold
  // up to about 2 x old + 2 x new, and the process itself (the program, its libraries, bzip2's
  // work space) about 8 MiB. (The other forms of a program wait meanwhile with their matches
  // packed and, only with kSmallest, their bzip2 items: see GenerateProgramItem. With `files`,
  // large inputs wait parked while xz or zstd work: CompressPatchIn.)
  const size_t budget = 3 * old_size + (size_t{8} << 20);
  DiffPruning winner = best;
  bool have = false;
  int status;
  for (ItemCodec c : codecs) {
    if (c == ItemCodec::kZstd && !with_zstd) continue;
    if (c == ItemCodec::kXz && !with_xz) continue;
    if (c == ItemCodec::kBzip2) {
      // Last in the order of ties: it wins only when smaller.
      std::vector<unsigned char>& bzip2_item = ranked->bzip2_item;
      if (!bzip2_item.empty() && bzip2_item.size() < (have ? item->size() : limit)) {
        item->swap(bzip2_item);
        *codec = c;
        winner = best;
        have = true;
      }
      continue;
    }
    for (DiffPruning pruning : for_others) {
      DiffPatch patch;
      status = BuildPatch(table, matches, pruning, &patch);
      if (status != STATUS_OK) return status;
      std::vector<unsigned char> other;
      bool smaller = false;
      status = CompressPatchIn(c, patch, small, x86, budget - std::min(budget, patch.diff_offset()),
                               have ? item->size() : limit, files, &other, &smaller);
      if (status != STATUS_OK) return status;
      if (smaller) {
        item->swap(other);
        *codec = c;
        winner = pruning;
        have = true;
      }
    }
  }
  if (!have) {
    item->clear();
    return STATUS_OK;
  }
  bool compact = false;
  // The compact form saves its header's bytes and some per triple: a larger file tries it only
  // when it has many triples for its size, and in the winning codec only (elsewhere a whole
  // compression more would buy a few bytes).
  const bool far_apart =
      small || matches.triple_count() * 1024 >= new_size * kFarApartTriplesPerKiB;
  if (table.code == nullptr && far_apart) {
    std::vector<ItemCodec> compact_codecs{*codec};
    if (small) {
      compact_codecs.clear();
      for (ItemCodec c : codecs) {
        if ((c != ItemCodec::kZstd || with_zstd) && (c != ItemCodec::kXz || with_xz)) {
          compact_codecs.push_back(c);
        }
      }
    }
    status = TryCompact(matches, winner, compact_codecs, small, x86, budget, files, item, codec,
                        &compact);
    if (status != STATUS_OK) return status;
  }
  if (chosen != nullptr) {
    status = BuildPatch(table, matches, winner, chosen);
    if (status == STATUS_OK && compact) status = chosen->MakeCompact();
    if (status != STATUS_OK) {
      item->clear();
      return status;
    }
  }
  return STATUS_OK;
}

// A quick estimate of the compressed size of the item of `matches`: the patch of the moderate
// pruning compressed by zstd at a fast level (some 1 ms per MB), its output counted and dropped.
// Between the plain and the rewritten forms of a program, it ranks the items as bzip2, xz and
// zstd at their strongest settings do, to within a few percent.
int EstimateItem(const CodeTable& table, const DiffMatches& matches, size_t* estimate) {
  DiffPatch patch;
  int status = BuildPatch(table, matches, DiffPruning::kModerate, &patch);
  if (status != STATUS_OK) return status;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return STATUS_NO_MEMORY;
  status = STATUS_OK;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kEstimateLevel))) {
    status = STATUS_BAD_DATA;
  }
  unsigned char out[size_t{64} << 10];
  ZSTD_inBuffer input = {patch.data(), patch.size(), 0};
  size_t total = 0;
  for (size_t rc = 1; status == STATUS_OK && rc != 0;) {
    ZSTD_outBuffer output = {out, sizeof out, 0};
    rc = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(rc)) {
      status = ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? STATUS_NO_MEMORY
                                                                     : STATUS_BAD_DATA;
    }
    total += output.pos;
  }
  ZSTD_freeCCtx(cctx);
  *estimate = total;
  return status;
}

// The rewrites of x86-64 code tried, each against the plain patch: either can be the better one
// (see patch/x86_code.h).
constexpr uint32_t kTriedRewrites[] = {kX86RipOperands, kX86Calls | kX86RipOperands};

constexpr size_t kMaxForms = 1 + sizeof kTriedRewrites / sizeof kTriedRewrites[0];

// One form of a program's pair of files: as they stand (fields 0) or rewritten, with its matches
// and the estimate of its item.
struct ProgramForm {
  uint32_t fields = 0;
  DiffMatches matches;
  size_t estimate = 0;
};

// Matches and estimates (EstimateItem) the forms of a program worth matching, and lists them in
// `order[0, *matched)`. One form is matched first: the plain one when the new file is nearly all
// made of the old one's strings (below kNearlySameNovelShare new), where the plain form won on
// every program of the release pairs, or else the last rewrite (calls and RIP-relative operands),
// which won on most of the others. Each other form is then estimated along the first one's
// matches (the files in that form laid out with the same alignment, which on released programs
// comes within a fraction of a percent of its estimate with its own matches), and only one within
// `margin` percent of the best of these (any, for kEveryForm) is matched itself. `prepare` puts the files into a form
// and returns the table of its patches.
template <typename Prepare>
int SelectProgramForms(const unsigned char* old_data, size_t old_size,
                       const unsigned char* new_data, size_t new_size, size_t margin,
                       Prepare& prepare, ProgramForm* forms, size_t count, size_t* order,
                       size_t* matched) {
  *matched = 0;
  uint32_t novel = 0;
  int status = NovelStringShare(old_data, old_size, new_data, new_size, &novel);
  if (status != STATUS_OK) return status;
  const size_t first = novel < kNearlySameNovelShare ? 0 : count - 1;
  const CodeTable first_table = prepare(forms[first].fields);
  status = FindItemMatches(old_data, old_size, new_data, new_size, true, &forms[first].matches);
  if (status == STATUS_OK) {
    status = EstimateItem(first_table, forms[first].matches, &forms[first].estimate);
  }
  if (status != STATUS_OK) return status;
  std::vector<size_t> along_first(count, forms[first].estimate);
  size_t best = forms[first].estimate;
  for (size_t i = 0; i < count; ++i) {
    if (i == first) continue;
    status = EstimateItem(prepare(forms[i].fields), forms[first].matches, &along_first[i]);
    if (status != STATUS_OK) return status;
    best = std::min(best, along_first[i]);
  }
  // The matches wait packed while the other forms are matched (the suffix array's peak).
  status = forms[first].matches.Pack();
  if (status != STATUS_OK) return status;
  for (size_t i = 0; i < count; ++i) {
    if (i != first) {
      if (margin != kEveryForm && along_first[i] * 100 > best * (100 + margin)) continue;
      const CodeTable table = prepare(forms[i].fields);
      status = FindItemMatches(old_data, old_size, new_data, new_size, true, &forms[i].matches);
      if (status == STATUS_OK) status = EstimateItem(table, forms[i].matches, &forms[i].estimate);
      if (status == STATUS_OK) status = forms[i].matches.Pack();
      if (status != STATUS_OK) return status;
    }
    order[(*matched)++] = i;
  }
  return STATUS_OK;
}

// The form of a program whose source's fields (`fields`) are rewritten through `map`
// (EncodeX86CodeMapped) and whose target's are rewritten as usual: laid out along `matches`,
// those of the form that won (the map changes the fields, not where the code lies, and a
// matching of its own would take as long as the rest of the item), ranked and compressed as the
// other forms are but in the codec of `*item` alone, and its item kept in `*item` (and its patch
// in `*chosen`) only when smaller than the one there; not even compressed when its estimate (EstimateItem) is not below
// `winner_estimate`, that of the winner. The files, as they stand, are rewritten in place and restored, whatever it
// returns; a copy of the source is kept aside meanwhile (a source rewritten through a map cannot
// be rewritten back).
int TryMappedForm(const DiffMatches& matches, size_t winner_estimate, unsigned char* old_data,
                  size_t old_size, unsigned char* new_data, size_t new_size, bool x86,
                  uint32_t fields,
                  const std::vector<X86AddressShift>& map, uint32_t source_crc, PatchCode* code,
                  std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  struct Mapped {
    unsigned char* old_data;
    unsigned char* new_data;
    const PatchCode& code;
    uint32_t fields;
    size_t old_size;
    std::vector<unsigned char> kept;  // the source as it stands
    bool rewritten = false;
    void Rewrite(const std::vector<X86AddressShift>& map) {
      kept.assign(old_data, old_data + old_size);
      rewritten = true;
      EncodeX86CodeMapped(old_data, code.source, fields, {map.data(), map.size()});
      MapX86Tables(old_data, old_size, {map.data(), map.size()});
      EncodeX86Code(new_data, code.target, fields);
    }
    ~Mapped() {
      if (!rewritten) return;
      std::memcpy(old_data, kept.data(), old_size);
      DecodeX86Code(new_data, code.target, fields);
    }
  } files{old_data, new_data, *code, fields, old_size, {}};
  if (map.size() * kAddressShiftSize > kMaxAddressMapLength) return STATUS_OK;
  files.Rewrite(map);
  code->fields = fields | kX86MappedSource;
  code->map_length = static_cast<uint32_t>(map.size() * kAddressShiftSize);
  const CodeTable table{code, source_crc, &map};
  RankedPrunings ranked;
  // Only a form that the quick estimate deems smaller than the winner's is compressed: where
  // the map does not pay (versions that share little code), that spares the time of an item.
  size_t estimate = 0;
  int status = EstimateItem(table, matches, &estimate);
  if (status == STATUS_OK && estimate >= winner_estimate) {
    code->fields = 0;
    code->map_length = 0;
    return STATUS_OK;
  }
  // Compressed in the codec of the item to beat alone: across the codecs of kSmallest, the
  // forms of a program rank alike, and a form more in every codec would add a third of the time.
  const CodecChoice alone = *codec == ItemCodec::kXz     ? CodecChoice::kXz
                            : *codec == ItemCodec::kZstd ? CodecChoice::kZstd
                                                         : CodecChoice::kBzip2;
  if (status == STATUS_OK) {
    // As for the other forms: only bzip2's own items must come out below the one to beat.
    status = RankMatches(matches, new_size, alone, table,
                         alone == CodecChoice::kBzip2 ? item->size() : SIZE_MAX, &ranked);
  }
  std::vector<unsigned char> other;
  ItemCodec other_codec = ItemCodec::kBzip2;
  DiffPatch other_patch;
  if (status == STATUS_OK) {
    // The files are the generator's, rewritten here: they wait parked while xz or zstd work, and
    // so does the source's copy (restored before `files` puts it back).
    const Parkable parkable{old_data, old_size, new_data, new_size};
    ParkedBytes kept;
    if (old_size >= kParkFilesFrom && alone != CodecChoice::kBzip2) {
      status = kept.Park(files.kept.data(), files.kept.size());
    }
    if (status == STATUS_OK) {
      status = FinishItem(matches, &ranked, old_size, new_size, x86, alone, true, true, table,
                          item->size(), &parkable, &other, &other_codec,
                          chosen != nullptr ? &other_patch : nullptr);
    }
  }
  code->fields = 0;
  code->map_length = 0;
  if (status != STATUS_OK || other.empty()) return status;
  item->swap(other);
  *codec = other_codec;
  if (chosen != nullptr) *chosen = std::move(other_patch);
  return STATUS_OK;
}

// Which of the forms `order[0, considered)`, ranked (`ranked`), xz compresses at its strongest
// settings (`with_xz`): with xz among the codecs, the patch of each form's best pruning in a file
// of kEveryCandidateBelow or more is first compressed at xz preset kXzEstimatePreset, with the
// blocks and filters of its item, and only the forms whose estimate lies within
// kXzEstimateMarginPercent of the best one are compressed in full. A smaller file, a form alone,
// or forms whose zstd estimates lie within kXzEstimateSkipPerMille of each other get every form.
// Memory: one patch and a fast encoder, within FinishItem's budget.
template <typename Prepare>
int SelectXzForms(ProgramForm* forms, const size_t* order, size_t considered,
                  const RankedPrunings* ranked, size_t old_size, size_t new_size, bool x86,
                  bool xz, Prepare& prepare, bool* with_xz) {
  for (size_t k = 0; k < considered; ++k) with_xz[order[k]] = xz;
  if (!xz || considered < 2 || new_size < kEveryCandidateBelow) return STATUS_OK;
  // Forms whose quick zstd estimates (SelectProgramForms) all lie this close together are as
  // close in xz at the fast preset too: its estimates would spare no compression.
  size_t lowest = SIZE_MAX, highest = 0;
  for (size_t k = 0; k < considered; ++k) {
    lowest = std::min(lowest, forms[order[k]].estimate);
    highest = std::max(highest, forms[order[k]].estimate);
  }
  if (highest * 1000 <= lowest * (1000 + kXzEstimateSkipPerMille)) return STATUS_OK;
  const size_t budget = 3 * old_size + (size_t{8} << 20);
  size_t estimate[kMaxForms] = {};
  size_t best = SIZE_MAX;
  for (size_t k = 0; k < considered; ++k) {
    const size_t i = order[k];
    const CodeTable table = prepare(forms[i].fields);
    int status = forms[i].matches.Unpack();
    DiffPatch patch;
    if (status == STATUS_OK) status = BuildPatch(table, forms[i].matches, ranked[i].best, &patch);
    if (status == STATUS_OK) status = forms[i].matches.Pack();
    std::vector<unsigned char> out;
    bool fits = false;
    if (status == STATUS_OK) {
      status = CompressPatchIn(ItemCodec::kXz, patch, false, x86,
                               budget - std::min(budget, patch.diff_offset()), SIZE_MAX, nullptr,
                               &out, &fits, kXzEstimatePreset);
    }
    if (status != STATUS_OK) return status;
    estimate[i] = out.size();
    best = std::min(best, estimate[i]);
  }
  for (size_t k = 0; k < considered; ++k) {
    const size_t i = order[k];
    with_xz[i] = estimate[i] * 100 <= best * (100 + kXzEstimateMarginPercent);
  }
  return STATUS_OK;
}

// GenerateDiffItem for a new file with code ranges (`code`, without fields): the plain form and
// the rewrites of kTriedRewrites worth it are matched and estimated (SelectProgramForms); only
// the forms whose estimate lies within a margin of the best one (kEstimateMarginPercent, or
// kBzip2EstimateMarginPercent for bzip2 alone) are compressed, the best estimate first,
// each only as far as it can still win. The item kept is the smallest of those compressed, ties
// going to the plain form, then to the rewrites in their order, so the result does not depend on
// the order in which they were compressed. The files are rewritten in place for each form (the
// matches of every form refer to them) and restored before it returns.
int GenerateProgramItem(unsigned char* old_data, size_t old_size, unsigned char* new_data,
                        size_t new_size, bool x86, CodecChoice choice, PatchCode* code,
                        std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  const uint32_t source_crc = ComputeCrc32(old_data, static_cast<uint32_t>(old_size));
  // The files are rewritten in place, form after form, and stand as they were on every return.
  struct InPlace {
    unsigned char* old_data;
    unsigned char* new_data;
    const PatchCode& code;
    uint32_t fields = 0;  // the form the files are in
    void Become(uint32_t wanted) {
      if (wanted == fields) return;
      if (fields != 0) {
        DecodeX86Code(old_data, code.source, fields);
        DecodeX86Code(new_data, code.target, fields);
      }
      fields = wanted;
      if (fields != 0) {
        EncodeX86Code(old_data, code.source, fields);
        EncodeX86Code(new_data, code.target, fields);
      }
    }
    ~InPlace() { Become(0); }
  } files{old_data, new_data, *code};
  // Puts the files into form `fields` and returns the table of its patches.
  auto prepare = [&](uint32_t fields) {
    files.Become(fields);
    code->fields = fields;
    return fields == 0 ? CodeTable() : CodeTable{code, source_crc};
  };
  // The files are the generator's to rewrite, and so to park.
  const Parkable files_to_park{old_data, old_size, new_data, new_size};
  constexpr size_t kForms = 1 + sizeof kTriedRewrites / sizeof kTriedRewrites[0];
  ProgramForm forms[kForms];
  for (size_t i = 0; i < kForms; ++i) forms[i].fields = i == 0 ? 0 : kTriedRewrites[i - 1];
  size_t order[kForms];
  size_t matched = 0;
  const std::vector<ItemCodec> codecs = ChoiceCodecs(choice);
  const bool xz = std::find(codecs.begin(), codecs.end(), ItemCodec::kXz) != codecs.end();
  const size_t margin = xz                            ? kEveryForm
                        : choice == CodecChoice::kBzip2 ? kBzip2EstimateMarginPercent
                                                        : kEstimateMarginPercent;
  int status = SelectProgramForms(old_data, old_size, new_data, new_size, margin, prepare, forms,
                                  kForms, order, &matched);
  if (status != STATUS_OK) return status;
  std::stable_sort(order, order + matched,
                   [&](size_t a, size_t b) { return forms[a].estimate < forms[b].estimate; });
  const size_t best_estimate = forms[order[0]].estimate;
  size_t considered = 0;
  while (considered < matched &&
         (margin == kEveryForm ||
          forms[order[considered]].estimate * 100 <= best_estimate * (100 + margin))) {
    ++considered;
  }
  // The forms outside the margin are not compressed: their matches go now.
  for (size_t k = considered; k < matched; ++k) forms[order[k]].matches = DiffMatches();
  size_t holder = kForms;  // the form of `*item`
  std::vector<X86AddressShift> map;  // where the holder's patch shows the code moved
  // A form before the holder in the order of ties wins at an equal size, one after it only when
  // smaller.
  auto limit_for = [&](size_t i) {
    return holder == kForms ? SIZE_MAX : i < holder ? item->size() + 1 : item->size();
  };
  // Makes the item of form `i`, which the files stand in (`table`), and keeps it when it wins.
  auto finish = [&](size_t i, const CodeTable& table, RankedPrunings* ranked, bool with_zstd,
                    bool with_xz) -> int {
    std::vector<unsigned char> other;
    ItemCodec other_codec = ItemCodec::kBzip2;
    DiffPatch other_patch;
    // The patch also tells where the program's code and data moved.
    const bool mapping = true;
    int status = FinishItem(forms[i].matches, ranked, old_size, new_size, x86, choice, with_zstd,
                            with_xz, table, limit_for(i), &files_to_park, &other, &other_codec,
                            chosen != nullptr || mapping ? &other_patch : nullptr);
    if (status != STATUS_OK || other.empty()) return status;
    item->swap(other);
    *codec = other_codec;
    map.clear();
    // Versions far apart (many triples for the size: a major version) share too little code
    // for a map to pay: on cc1 from gcc 11 to 12 it never did, and it takes a matching more.
    // Nor where most of the new file matches nothing (its patch's extra block): the map can
    // only make matched bytes agree (cc1 from gcc 11 to 12: 83% new bytes, and the form never
    // won there, while its xz item takes long).
    const size_t extra = other_patch.size() - other_patch.extra_offset();
    if (mapping && other_patch.triple_count() * 1024 < new_size * kFarApartTriplesPerKiB &&
        extra * 2 <= new_size) {
      BuildX86AddressMap(old_data, old_size, new_data, new_size, other_patch, &map);
    }
    if (chosen != nullptr) *chosen = std::move(other_patch);
    holder = i;
    return STATUS_OK;
  };
  // Once its item is made, a form's matches are of no more use, but the holder's: they serve the
  // form with a mapped source.
  DiffMatches holder_matches;
  auto keep_or_drop = [&](size_t i) {
    if (holder == i) {
      holder_matches = std::move(forms[i].matches);
    }
    forms[i].matches = DiffMatches();
  };
  if (choice == CodecChoice::kBzip2) {
    // Each form compressed only as far as it can still win.
    for (size_t k = 0; k < considered; ++k) {
      const size_t i = order[k];
      RankedPrunings ranked;
      const CodeTable table = prepare(forms[i].fields);
      int status = forms[i].matches.Unpack();
      if (status == STATUS_OK) {
        status = RankMatches(forms[i].matches, new_size, choice, table, limit_for(i), &ranked);
      }
      if (status == STATUS_OK) status = finish(i, table, &ranked, true, true);
      if (status != STATUS_OK) return status;
      keep_or_drop(i);
    }
  } else {
    // Other codecs: every form considered is ranked by its bzip2 items in full, and zstd, which
    // takes many times as long, compresses only the forms whose best bzip2 item lies within
    // kZstdMarginPercent of the smallest one (any form when that is below kZstdMarginFrom).
    // xz compresses the forms that xz itself, at a fast preset, ranks near the best one
    // (SelectXzForms), every form of a small file: its x86 filter on the extra block can rank
    // them otherwise than bzip2 or zstd.
    // What a form holds is released as soon as it is of no more use, for the budget of
    // FinishItem: a bzip2 item outside `choice` only ranks the forms, by its size, and a form's
    // matches serve until its item is made, or go at once when it is not made. (On cc1 from gcc
    // 11 to 12 a form's bzip2 item takes 9 MB and its matches 7 MB.) Only with bzip2 among the
    // codecs do the bzip2 items of the forms not yet finished stay beside the compressors.
    RankedPrunings ranked[kForms];
    size_t bzip2_size[kForms] = {};
    const bool bzip2 = std::find(codecs.begin(), codecs.end(), ItemCodec::kBzip2) != codecs.end();
    size_t smallest = SIZE_MAX;
    for (size_t k = 0; k < considered; ++k) {
      const size_t i = order[k];
      int status = forms[i].matches.Unpack();
      if (status == STATUS_OK) {
        status = RankMatches(forms[i].matches, new_size, choice, prepare(forms[i].fields),
                             SIZE_MAX, &ranked[i]);
      }
      if (status == STATUS_OK) status = forms[i].matches.Pack();
      if (status != STATUS_OK) return status;
      bzip2_size[i] = ranked[i].bzip2_item.size();
      if (!bzip2) std::vector<unsigned char>().swap(ranked[i].bzip2_item);
      if (!ranked[i].ranked) smallest = 0;  // nothing to go by
      if (ranked[i].ranked && bzip2_size[i] < smallest) smallest = bzip2_size[i];
    }
    bool with_xz[kForms] = {};
    int status = SelectXzForms(forms, order, considered, ranked, old_size, new_size, x86, xz,
                               prepare, with_xz);
    if (status != STATUS_OK) return status;
    bool with_zstd[kForms] = {};
    for (size_t k = 0; k < considered; ++k) {
      const size_t i = order[k];
      with_zstd[i] = smallest < kZstdMarginFrom ||
                     bzip2_size[i] * 100 <= smallest * (100 + kZstdMarginPercent);
      if (!with_zstd[i] && !with_xz[i] && !bzip2) forms[i].matches = DiffMatches();
    }
    for (size_t k = 0; k < considered; ++k) {
      const size_t i = order[k];
      if (!with_zstd[i] && !with_xz[i] && !bzip2) continue;
      status = forms[i].matches.Unpack();
      if (status == STATUS_OK) {
        status = finish(i, prepare(forms[i].fields), &ranked[i], with_zstd[i], with_xz[i]);
      }
      if (status != STATUS_OK) return status;
      keep_or_drop(i);
      std::vector<unsigned char>().swap(ranked[i].bzip2_item);
    }
  }
  if (holder == kForms) return STATUS_BAD_DATA;
  if (map.empty() || holder_matches.triple_count() == 0) return STATUS_OK;
  // Calls and RIP-relative operands once more, with the source's fields mapped to where the
  // winner's patch shows their targets went: kept when smaller still. (Mapped, calls pay even
  // where they did not in absolute form: a call to a function that moved reads the same.)
  files.Become(0);
  return TryMappedForm(holder_matches, forms[holder].estimate, old_data, old_size, new_data,
                       new_size, x86, kX86Calls | kX86RipOperands, map, source_crc, code,
                       item, codec, chosen);
}

}  // namespace

namespace {

// GenerateDiffItem, on files it may rewrite in place when `in_place`, or else on copies.
int GenerateItem(const unsigned char* old_data, size_t old_size, const unsigned char* new_data,
                 size_t new_size, bool in_place, CodecChoice choice,
                 std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  Generating counted;
  item->clear();
  if (chosen != nullptr) chosen->Reset();
  const bool x86 = IsX86Executable(new_data, new_size);
  PatchCode code;
  FindX86CodeRanges(new_data, new_size, &code.target);
  if (code.target.count != 0) FindX86CodeRanges(old_data, old_size, &code.source);
  int status = STATUS_OK;
  try {
    if (code.target.count == 0) {
      DiffMatches matches;
      RankedPrunings ranked;
      const Parkable files{const_cast<unsigned char*>(old_data), old_size,
                           const_cast<unsigned char*>(new_data), new_size};
      status = FindItemMatches(old_data, old_size, new_data, new_size, in_place, &matches);
      if (status == STATUS_OK) {
        status = RankMatches(matches, new_size, choice, CodeTable(), SIZE_MAX, &ranked);
      }
      if (status == STATUS_OK) {
        status = FinishItem(matches, &ranked, old_size, new_size, x86, choice, true, true,
                            CodeTable(), SIZE_MAX, in_place ? &files : nullptr, item, codec,
                            chosen);
      }
    } else if (in_place) {
      status = GenerateProgramItem(const_cast<unsigned char*>(old_data), old_size,
                                   const_cast<unsigned char*>(new_data), new_size, x86, choice,
                                   &code, item, codec, chosen);
    } else {
      std::vector<unsigned char> old_copy(old_data, old_data + old_size);
      std::vector<unsigned char> new_copy(new_data, new_data + new_size);
      status = GenerateProgramItem(old_copy.data(), old_size, new_copy.data(), new_size, x86,
                                   choice, &code, item, codec, chosen);
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  }
  // With zstd among the codecs, a small file also gets the new file compressed against the old
  // one (KTDIFZ), kept only when it is smaller than every item above.
  const std::vector<ItemCodec> codecs = ChoiceCodecs(choice);
  if (status == STATUS_OK && ZstdDiffWorthTrying(old_size, new_size, item->size()) &&
      std::find(codecs.begin(), codecs.end(), ItemCodec::kZstd) != codecs.end()) {
    std::vector<unsigned char> stored;
    bool smaller = false;
    status = MakeZstdDiffItem(old_data, old_size, new_data, new_size,
                              item->empty() ? SIZE_MAX : item->size(), &stored, &smaller);
    if (status == STATUS_OK && smaller) {
      item->swap(stored);
      *codec = ItemCodec::kStored;
      if (chosen != nullptr) chosen->Reset();
    }
  }
  if (status != STATUS_OK) {
    item->clear();
    if (chosen != nullptr) chosen->Reset();
  }
  return status;
}

}  // namespace

int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size, CodecChoice choice,
                     std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  return GenerateItem(old_data, old_size, new_data, new_size, false, choice, item, codec, chosen);
}

int GenerateDiffItemInPlace(unsigned char* old_data, size_t old_size, unsigned char* new_data,
                            size_t new_size, CodecChoice choice, std::vector<unsigned char>* item,
                            ItemCodec* codec, DiffPatch* chosen) {
  return GenerateItem(old_data, old_size, new_data, new_size, true, choice, item, codec, chosen);
}

int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size,
                     std::vector<unsigned char>* item, DiffPatch* chosen) {
  ItemCodec codec;
  return GenerateDiffItem(old_data, old_size, new_data, new_size, CodecChoice::kBzip2, item,
                          &codec, chosen);
}
