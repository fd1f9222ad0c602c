#include "tools/diff/bzip2_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/item_codec.h"
#include "common/status.h"
#include "patch/crc32.h"
#include "patch/patch_format.h"
#include "patch/x86_code.h"
#include "tools/diff/diff_generator.h"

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

// Compresses `patch` as a bzip2 item with the planned flush points (`planned`), or else without
// flush points and, when `small`, also with cuts only between its parts, into `*out` unless that
// comes to `limit` bytes or more. The item goes to `out` only if it is smaller than `limit`
// (then `*fits` is true), and the smallest of the variants is kept.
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
    ItemCompression how;
    int status = WithHeaderCut(patch, variants[i].points, variants[i].count, &how.flush_points);
    if (status != STATUS_OK) return status;
    how.limit = limit;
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
int CompressPatchIn(ItemCodec codec, const DiffPatch& patch, bool small, bool x86, size_t budget,
                    size_t limit, std::vector<unsigned char>* out, bool* fits) {
  *fits = false;
  if (codec == ItemCodec::kBzip2) return STATUS_BAD_DATA;
  ItemCompression how;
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
};

// BuildDiffPatch, then the code table when there is one.
int BuildPatch(const CodeTable& table, const DiffMatches& matches, DiffPruning pruning,
               DiffPatch* patch) {
  int status = BuildDiffPatch(matches, pruning, patch);
  if (status != STATUS_OK || table.code == nullptr) return status;
  return patch->AddCodeTable(*table.code, table.source_crc);
}

// The bzip2 items of the prunings, smallest kept: `*best` is the pruning of `*item`, and `tried`
// lists the prunings compressed (each one that left a distinct number of triples).
int RankPrunings(const CodeTable& table, const DiffMatches& matches, size_t new_size, bool small,
                 bool far_apart, std::vector<unsigned char>* item, DiffPruning* best,
                 std::vector<DiffPruning>* tried) {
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
  std::vector<size_t> counts;
  *best = DiffPruning::kModerate;
  item->clear();
  for (DiffPruning pruning : order) {
    if (pruning != DiffPruning::kModerate && pruning != DiffPruning::kClassic && !far_apart) {
      continue;
    }
    if (pruning == DiffPruning::kNone && !small && *best == DiffPruning::kStrong) continue;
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
      status = CompressPatchWithin(patch, planned, small, item->empty() ? SIZE_MAX : item->size(),
                                   item, &smaller);
      if (status != STATUS_OK) return status;
      won |= smaller;
    }
    if (won) *best = pruning;
  }
  if (small) return STATUS_OK;
  DiffPatch patch;
  int status = BuildPatch(table, matches, *best, &patch);
  if (status != STATUS_OK) return status;
  bool smaller = false;
  return CompressPatchWithin(patch, false, false, item->size(), item, &smaller);
}

// The patch of `pruning` in its compact form (KTDIFC), compressed in each codec of `codecs` as
// the plain one was (with bzip2, with its planned cuts and, for a `small` file, without); it
// replaces `*item` (and `*codec`) when smaller, and `*compact` tells whether it did. Small files
// gain by the header, patches of many triples by their varints. A compact patch shorter than a
// KTDIFF10 header is never kept: an updater that knows only KTDIFF10 would find it too short to
// read rather than of an unknown kind.
int TryCompact(const DiffMatches& matches, DiffPruning pruning, const std::vector<ItemCodec>& codecs,
               bool small, bool x86, size_t budget, std::vector<unsigned char>* item,
               ItemCodec* codec, bool* compact) {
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
                                     smaller ? other.size() : item->size(), &other, &fits);
        if (status != STATUS_OK) return status;
        smaller |= fits;
      }
    } else {
      status = CompressPatchIn(c, patch, small, x86, budget - std::min(budget, patch.diff_offset()),
                               item->size(), &other, &smaller);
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

// GenerateDiffItem for one pair, plain or rewritten (`table`).
int GenerateItem(const unsigned char* old_data, size_t old_size, const unsigned char* new_data,
                 size_t new_size, CodecChoice choice, const CodeTable& table,
                 std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  item->clear();
  if (chosen != nullptr) chosen->Reset();
  // Small files get every candidate: the classic differ's matches too, and each patch with and
  // without its planned block cuts, which costs little at their size.
  const bool small = new_size < kEveryCandidateBelow;
  DiffMatches matches;
  int status = FindDiffMatches(old_data, old_size, new_data, new_size, small, &matches);
  if (status != STATUS_OK) return status;
  if (!small && matches.unmatched_bytes() * 100 > new_size * kClassicUnmatchedPercent) {
    // Found again with the classic differ's matches beside ours (the suffix array is not kept
    // from the first search): the cost falls on the few files that match this poorly.
    status = FindDiffMatches(old_data, old_size, new_data, new_size, true, &matches);
    if (status != STATUS_OK) return status;
  }
  try {
    const std::vector<ItemCodec> codecs = ChoiceCodecs(choice);
    const bool far_apart =
        small || matches.triple_count() * 1024 >= new_size * kFarApartTriplesPerKiB;
    const bool bzip2 = std::find(codecs.begin(), codecs.end(), ItemCodec::kBzip2) != codecs.end();
    // The prunings are ranked by their bzip2 items, the quickest to make, when bzip2 is wanted
    // or there is more than one pruning to rank; xz and zstd then compress the winner (a small
    // file: every pruning ranked).
    std::vector<unsigned char> bzip2_item;
    DiffPruning best = DiffPruning::kModerate;
    std::vector<DiffPruning> tried;
    if (bzip2 || far_apart) {
      status = RankPrunings(table, matches, new_size, small, far_apart, &bzip2_item, &best, &tried);
      if (status != STATUS_OK) return status;
    }
    std::vector<DiffPruning> for_others = small && !tried.empty() ? tried
                                                                   : std::vector<DiffPruning>{best};
    // What the compressors may take besides the inputs and the patch: the memory budget is
    // 5 x old + 2 x new + 16 MiB, of which the inputs, the patch, the matches and the item hold
    // up to about 2 x old + 2 x new, and the process itself (the program, its libraries, bzip2's
    // work space) about 8 MiB.
    const size_t budget = 3 * old_size + (size_t{8} << 20);
    const bool x86 = IsX86Executable(new_data, new_size);
    DiffPruning winner = best;
    bool have = false;
    for (ItemCodec c : codecs) {
      if (c == ItemCodec::kBzip2) {
        // Last in the order of ties: it wins only when smaller.
        if (!have || bzip2_item.size() < item->size()) {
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
                                 have ? item->size() : SIZE_MAX, &other, &smaller);
        if (status != STATUS_OK) return status;
        if (smaller) {
          item->swap(other);
          *codec = c;
          winner = pruning;
          have = true;
        }
      }
    }
    bool compact = false;
    // The compact form saves its header's bytes and some per triple: a larger file tries it only
    // when it has many triples for its size, and in the winning codec only (elsewhere a whole
    // compression more would buy a few bytes).
    if (table.code == nullptr && have && (small || far_apart)) {
      const std::vector<ItemCodec> compact_codecs =
          small ? codecs : std::vector<ItemCodec>{*codec};
      status = TryCompact(matches, winner, compact_codecs, small, x86, budget, item, codec,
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
  } catch (const std::bad_alloc&) {
    item->clear();
    if (chosen != nullptr) chosen->Reset();
    return STATUS_NO_MEMORY;
  }
}

// The rewrites of x86-64 code tried, each against the plain patch: either can be the better one
// (see patch/x86_code.h).
constexpr uint32_t kTriedRewrites[] = {kX86RipOperands, kX86Calls | kX86RipOperands};

}  // namespace

int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size, CodecChoice choice,
                     std::vector<unsigned char>* item, ItemCodec* codec, DiffPatch* chosen) {
  int status = GenerateItem(old_data, old_size, new_data, new_size, choice, CodeTable(), item,
                            codec, chosen);
  if (status != STATUS_OK) return status;
  PatchCode code;
  FindX86CodeRanges(new_data, new_size, &code.target);
  if (code.target.count == 0) return STATUS_OK;
  FindX86CodeRanges(old_data, old_size, &code.source);
  try {
    const CodeTable table{&code, ComputeCrc32(old_data, static_cast<uint32_t>(old_size))};
    std::vector<unsigned char> old_code(old_size), new_code(new_size);
    for (uint32_t fields : kTriedRewrites) {
      code.fields = fields;
      if (old_size > 0) std::memcpy(old_code.data(), old_data, old_size);
      std::memcpy(new_code.data(), new_data, new_size);
      EncodeX86Code(old_code.data(), code.source, fields);
      EncodeX86Code(new_code.data(), code.target, fields);
      std::vector<unsigned char> other;
      ItemCodec other_codec;
      DiffPatch other_patch;
      status = GenerateItem(old_code.data(), old_size, new_code.data(), new_size, choice, table,
                            &other, &other_codec, chosen != nullptr ? &other_patch : nullptr);
      if (status != STATUS_OK) break;
      // Kept only when smaller: a rewrite that does not pay is never chosen.
      if (other.size() < item->size()) {
        item->swap(other);
        *codec = other_codec;
        if (chosen != nullptr) *chosen = std::move(other_patch);
      }
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  }
  if (status != STATUS_OK) {
    item->clear();
    if (chosen != nullptr) chosen->Reset();
  }
  return status;
}

int GenerateDiffItem(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size,
                     std::vector<unsigned char>* item, DiffPatch* chosen) {
  ItemCodec codec;
  return GenerateDiffItem(old_data, old_size, new_data, new_size, CodecChoice::kBzip2, item,
                          &codec, chosen);
}
