// The choice of matches and of the item: every pruning of the matches must still give a patch that
// the updater's own code applies byte for byte, pruning must drop the short matches that cost more
// than their bytes, and the item that GenerateDiffItem keeps must be the patch it hands back, no
// larger than the moderate pruning's item nor than its own patch with or without block cuts.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/status.h"
#include "diff_test_util.h"
#include "patch/patch_format.h"
#include "test_support.h"
#include "tools/diff/bzip2_blocks.h"
#include "tools/diff/diff_generator.h"

using diffgen_test::ApplyPatch;
using diffgen_test::Applied;
using diffgen_test::Bunzip2;
using diffgen_test::Bytes;
using diffgen_test::Bzip2CompressBlocks;
using diffgen_test::PatchBytes;
using testing_support::RandomBytes;
using testing_support::TempDir;

namespace {

// Like code after a major version: the new file is made of short pieces of the old one, taken
// from all over it, between stretches of new bytes. Only a few pieces are long.
std::string Text(size_t size, uint64_t seed);

std::string ScatteredPieces(const std::string& old_data, size_t pieces, uint64_t seed,
                            bool text_gaps = false) {
  std::string out;
  uint64_t x = seed;
  auto next = [&x]() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(x >> 33);
  };
  for (size_t i = 0; i < pieces; ++i) {
    const size_t length = (i % 50 == 0) ? 400 : 14 + next() % 8;
    out += old_data.substr(next() % (old_data.size() - length), length);
    const size_t gap = 4 + next() % 20;
    out += text_gaps ? Text(gap, seed + i) : RandomBytes(gap, seed + i);
  }
  return out;
}

// Bytes of a 16-letter alphabet, about four bits each as extra data.
std::string Text(size_t size, uint64_t seed) {
  std::string out = RandomBytes(size, seed);
  for (char& c : out) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 16);
  return out;
}

struct ItemCase {
  const char* name;
  std::string old_data;
  std::string new_data;
};

// `data` with every 97th byte changed: a patch whose diff block is as long as the file.
std::string EveryNinetySeventhChanged(std::string data) {
  for (size_t i = 7; i < data.size(); i += 97) data[i] = static_cast<char>(data[i] + 3);
  return data;
}

std::vector<ItemCase> ItemCases() {
  const std::string base = RandomBytes(200000, 11);
  const std::string text = Text(200000, 12);
  const std::string tiny = RandomBytes(2000, 31);
  const std::string large = RandomBytes(300000, 31);
  std::string edited = base;
  for (size_t i = 500; i < edited.size(); i += 700) edited[i] = static_cast<char>(edited[i] ^ 0x40);
  return {
      {"BothEmpty", "", ""},
      {"EmptyOld", "", RandomBytes(3000, 13)},
      {"EmptyNew", base, ""},
      {"ScatteredEdits", base, edited},
      {"Insertion", base, base.substr(0, 90000) + RandomBytes(5000, 14) + base.substr(90000)},
      {"ScatteredPiecesOfRandomData", base, ScatteredPieces(base, 3000, 15)},
      {"ScatteredPiecesOfText", text, ScatteredPieces(text, 3000, 16)},
      {"Unrelated", RandomBytes(40000, 17), RandomBytes(50000, 18)},
      // Block cuts that cost more than they gain, on a tiny patch and on one above 256 KiB.
      {"EveryNinetySeventhByteOfATinyFile", tiny, EveryNinetySeventhChanged(tiny)},
      {"EveryNinetySeventhByteOfALargerFile", large, EveryNinetySeventhChanged(large)},
  };
}

class DiffItemTest : public ::testing::TestWithParam<ItemCase> {};

// Checks that `patch` is well formed and rebuilds `c.new_data` from `c.old_data`.
void ExpectRebuilds(const ItemCase& c, const DiffPatch& patch, const char* what) {
  SCOPED_TRACE(what);
  // A compact patch too is never shorter than a KTDIFF10 header.
  ASSERT_GE(patch.size(), static_cast<size_t>(kDiffHeaderSize));
  DiffHeader header;
  PatchCode code;
  ASSERT_EQ(ParsePatchPrefix(patch.data(), patch.size(), &header, &code), STATUS_OK);
  EXPECT_EQ(patch.compact(), code.compact_prefix != 0);
  if (!patch.compact()) {
    EXPECT_EQ(header.control_length, patch.triple_count() * kControlTripleSize);
  }
  EXPECT_EQ(patch.prefix_size(), PatchPrefixSize(code));
  EXPECT_EQ(patch.diff_offset(), PatchPrefixSize(code) + header.control_length);
  EXPECT_EQ(patch.extra_offset(), patch.diff_offset() + header.diff_length);
  EXPECT_EQ(patch.size(), patch.extra_offset() + header.extra_length);
  TempDir dir;
  Applied applied = ApplyPatch(dir, c.old_data, PatchBytes(patch));
  ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step << ": " << StatusName(applied.status);
  EXPECT_TRUE(applied.output == c.new_data) << "the patched file differs from the new file";
}

TEST_P(DiffItemTest, EveryPruningRebuildsTheNewFile) {
  const ItemCase& c = GetParam();
  DiffMatches matches;
  ASSERT_EQ(FindDiffMatches(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                            c.new_data.size(), true, &matches),
            STATUS_OK);
  const struct {
    DiffPruning pruning;
    const char* name;
  } prunings[] = {{DiffPruning::kNone, "none"},
                  {DiffPruning::kModerate, "moderate"},
                  {DiffPruning::kStrong, "strong"},
                  {DiffPruning::kClassic, "classic"}};
  EXPECT_EQ(matches.has_classic(), !c.new_data.empty());
  for (const auto& p : prunings) {
    DiffPatch patch;
    if (p.pruning == DiffPruning::kClassic && c.new_data.empty()) {
      EXPECT_EQ(BuildDiffPatch(matches, p.pruning, &patch), STATUS_BAD_DATA);
      continue;
    }
    ASSERT_EQ(BuildDiffPatch(matches, p.pruning, &patch), STATUS_OK) << p.name;
    ExpectRebuilds(c, patch, p.name);
    if (p.pruning != DiffPruning::kClassic) {
      EXPECT_LE(patch.triple_count(), matches.triple_count()) << p.name;
    }
  }
  // GenerateDiff is the moderate pruning.
  DiffPatch generated;
  DiffPatch moderate;
  ASSERT_EQ(GenerateDiff(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                         c.new_data.size(), &generated),
            STATUS_OK);
  ASSERT_EQ(BuildDiffPatch(matches, DiffPruning::kModerate, &moderate), STATUS_OK);
  EXPECT_TRUE(PatchBytes(generated) == PatchBytes(moderate));
}

TEST_P(DiffItemTest, ItemHoldsTheChosenPatchAndIsTheSmallest) {
  const ItemCase& c = GetParam();
  std::vector<unsigned char> item;
  DiffPatch chosen;
  ASSERT_EQ(GenerateDiffItem(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                             c.new_data.size(), &item, &chosen),
            STATUS_OK);
  ExpectRebuilds(c, chosen, "chosen");
  TempDir dir;
  EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) == PatchBytes(chosen))
      << "the item does not hold the patch handed back";

  // No larger than the chosen patch with its planned block cuts or with none, ...
  std::vector<size_t> points;
  ASSERT_EQ(PlanDiffFlushPoints(chosen, &points), STATUS_OK);
  std::vector<unsigned char> planned, whole;
  ASSERT_EQ(Bzip2CompressBlocks(chosen.data(), chosen.size(), points.data(), points.size(),
                                &planned),
            STATUS_OK);
  ASSERT_EQ(Bzip2CompressBlocks(chosen.data(), chosen.size(), nullptr, 0, &whole), STATUS_OK);
  EXPECT_LE(item.size(), planned.size());
  EXPECT_LE(item.size(), whole.size());
  // ... nor than the item of GenerateDiff's patch with its planned cuts or with none (a file
  // below 1 MiB has its patches compressed both ways, where block cuts would cost more).
  DiffPatch moderate;
  ASSERT_EQ(GenerateDiff(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                         c.new_data.size(), &moderate),
            STATUS_OK);
  ASSERT_EQ(PlanDiffFlushPoints(moderate, &points), STATUS_OK);
  ASSERT_EQ(Bzip2CompressBlocks(moderate.data(), moderate.size(), points.data(), points.size(),
                                &planned),
            STATUS_OK);
  ASSERT_EQ(Bzip2CompressBlocks(moderate.data(), moderate.size(), nullptr, 0, &whole), STATUS_OK);
  EXPECT_LE(item.size(), planned.size());
  EXPECT_LE(item.size(), whole.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DiffItemTest, ::testing::ValuesIn(ItemCases()),
                         [](const ::testing::TestParamInfo<ItemCase>& info) {
                           return std::string(info.param.name);
                         });

// Short pieces taken from all over the old file: the strong pruning weighs their triples' large
// seeks and folds the short ones into the extra data, the moderate one drops no more than that,
// and both keep the long pieces as matches. Which of them pays is for the compressed items to
// tell (see ItemHoldsTheChosenPatchAndIsTheSmallest).
TEST(DiffPruning, DropsShortScatteredMatchesAndKeepsLongOnes) {
  const std::string old_data = Text(300000, 21);
  const std::string new_data = ScatteredPieces(old_data, 4000, 22, true);
  DiffMatches matches;
  ASSERT_EQ(FindDiffMatches(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                            false, &matches),
            STATUS_OK);
  DiffPatch none, moderate, strong;
  ASSERT_EQ(BuildDiffPatch(matches, DiffPruning::kNone, &none), STATUS_OK);
  ASSERT_EQ(BuildDiffPatch(matches, DiffPruning::kModerate, &moderate), STATUS_OK);
  ASSERT_EQ(BuildDiffPatch(matches, DiffPruning::kStrong, &strong), STATUS_OK);
  ASSERT_GT(none.triple_count(), 2000u) << "the matcher did not find the short pieces";
  EXPECT_LE(moderate.triple_count(), none.triple_count());
  EXPECT_LT(strong.triple_count(), none.triple_count() / 10);
  // The 80 pieces of 400 bytes stay matches.
  EXPECT_GE(strong.triple_count(), 80u);
  EXPECT_GE(moderate.triple_count(), 80u);
}

TEST(FindDiffMatches, RefusesInputsOfTwoGibibytes) {
  const std::string small = "abc";
  DiffMatches matches;
  EXPECT_EQ(FindDiffMatches(Bytes(small), kDiffInputLimit, Bytes(small), small.size(), true,
                            &matches),
            STATUS_BAD_DATA);
  std::vector<unsigned char> item = {1, 2, 3};
  DiffPatch chosen;
  EXPECT_EQ(GenerateDiffItem(Bytes(small), small.size(), Bytes(small), kDiffInputLimit, &item,
                             &chosen),
            STATUS_BAD_DATA);
  EXPECT_TRUE(item.empty());
  EXPECT_EQ(chosen.size(), 0u);
}

}  // namespace

namespace {

// `data` from byte `from` on shifted by `bits` bits, as when a field is inserted into a bit
// stream (LLVM bitcode): few exact matches remain, and those are short.
std::string ShiftedBits(const std::string& data, size_t from, int bits) {
  std::string out = data.substr(0, from);
  for (size_t i = from; i + 1 < data.size(); ++i) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 8 | static_cast<unsigned char>(data[i + 1]);
    out.push_back(static_cast<char>(v >> bits));
  }
  return out;
}

// On small files the item is never larger than the patch file of Debian's bsdiff, also where our
// matcher finds little: the classic differ's matches are a candidate there.
TEST(GenerateDiffItem, SmallFilesAreNoLargerThanBsdiffs) {
  const std::string text = Text(150000, 41);
  std::string edited = text;
  for (size_t i = 1000; i < edited.size(); i += 5000) edited.insert(i, "inserted");
  const struct {
    const char* name;
    std::string old_data, new_data;
  } cases[] = {
      {"ShiftedBits", text, ShiftedBits(text, 20000, 3)},
      {"ShiftedBitsOfEdited", text, ShiftedBits(edited, 70000, 5)},
      {"Edited", text, edited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::WriteFile(dir / "old", c.old_data);
    testing_support::WriteFile(dir / "new", c.new_data);
    testing_support::RunResult run =
        testing_support::RunProgram({"/usr/bin/bsdiff", dir / "old", dir / "new", dir / "bsdiff"});
    ASSERT_EQ(run.exit_code, 0) << "bsdiff (Debian package bsdiff) failed: " << run.err;
    std::vector<unsigned char> item;
    DiffPatch chosen;
    ASSERT_EQ(GenerateDiffItem(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                               c.new_data.size(), &item, &chosen),
              STATUS_OK);
    EXPECT_LE(item.size(), testing_support::ReadFile(dir / "bsdiff").size());
    Applied applied = ApplyPatch(dir, c.old_data, PatchBytes(chosen));
    ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
    EXPECT_TRUE(applied.output == c.new_data);
  }
}

// Which kind of patch the generator keeps: KTDIFX10 for a program whose code moved (and it
// rebuilds the new program), with its source mapped through the moves where functions that
// others call moved, a plain one (KTDIFF10 or its compact form) for everything else, whatever
// the codecs, or with zstd among them a KTDIFZ one, stored as the item itself, where that is
// smaller still; made in place, the same item, with the files as they were afterwards.
TEST(GenerateDiffItem, RewritesCodeOnlyWhereItPays) {
  const std::string old_program =
      ktdiff_test::TinyProgram(ktdiff_test::CodeLike(60000, 0x1000, 5));
  const std::string new_program =
      ktdiff_test::TinyProgram(std::string(5, '\x90') + ktdiff_test::CodeLike(60000, 0x1005, 5));
  const std::string old_text = RandomBytes(60000, 21);
  std::string new_text = old_text;
  new_text.insert(3000, "inserted");
  // The same bytes without the ELF header: no code ranges, so nothing to rewrite.
  const std::string old_plain = old_program.substr(0x100), new_plain = new_program.substr(0x100);
  const std::string old_functions = ktdiff_test::MovedFunctions(400, 0, 7);
  const std::string new_functions = ktdiff_test::MovedFunctions(400, 40, 7);
  enum Kind { kPlain, kRewritten, kMapped };
  const struct {
    const char* name;
    const std::string& old_data;
    const std::string& new_data;
    Kind kind;
  } cases[] = {
      {"moved code", old_program, new_program, kRewritten},
      {"moved functions", old_functions, new_functions, kMapped},
      {"random data", old_text, new_text, kPlain},
      {"code without ELF headers", old_plain, new_plain, kPlain},
      {"a program for an empty file", "", new_program, kRewritten},
  };
  for (CodecChoice choice : {CodecChoice::kBzip2, CodecChoice::kSmallest}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<unsigned char> item;
      ItemCodec codec;
      DiffPatch chosen;
      ASSERT_EQ(GenerateDiffItem(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                                 c.new_data.size(), choice, &item, &codec, &chosen),
                STATUS_OK);
      const bool stored = codec == ItemCodec::kStored;
      EXPECT_TRUE(!stored || choice == CodecChoice::kSmallest);
      const std::string patch =
          stored ? std::string(item.begin(), item.end()) : PatchBytes(chosen);
      if (c.kind != kPlain) {
        ASSERT_EQ(patch.substr(0, 8), "KTDIFX10");
        const uint32_t fields = LoadBe32(reinterpret_cast<const unsigned char*>(patch.data()) + 32);
        EXPECT_EQ((fields & kX86MappedSource) != 0, c.kind == kMapped) << "fields " << fields;
      } else {
        EXPECT_TRUE(patch.substr(0, 8) == "KTDIFF10" || patch.substr(0, 2) == "KC" ||
                    (stored && patch.substr(0, 1) == "Z"));
      }
      TempDir dir;
      Applied applied = ApplyPatch(dir, c.old_data, patch);
      ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
      EXPECT_TRUE(applied.output == c.new_data);
      if (codec == ItemCodec::kBzip2) {
        EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) == patch);
      }
      // Made in place, the same item, and the files stand as they were.
      std::vector<unsigned char> old_bytes(c.old_data.begin(), c.old_data.end());
      std::vector<unsigned char> new_bytes(c.new_data.begin(), c.new_data.end());
      std::vector<unsigned char> in_place;
      ItemCodec in_place_codec;
      ASSERT_EQ(GenerateDiffItemInPlace(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                                        new_bytes.size(), choice, &in_place, &in_place_codec,
                                        nullptr),
                STATUS_OK);
      EXPECT_TRUE(in_place == item);
      EXPECT_EQ(in_place_codec, codec);
      EXPECT_TRUE(std::string(old_bytes.begin(), old_bytes.end()) == c.old_data);
      EXPECT_TRUE(std::string(new_bytes.begin(), new_bytes.end()) == c.new_data);
    }
  }
}

// A program of 1 MiB and more, whose forms xz first ranks at a fast preset before it compresses
// the best of them in full: the form that wins is kept (rewritten where code moved, plain where
// it stayed), the item rebuilds the new program, and with every codec tried the item is no
// larger than the xz one.
TEST(GenerateDiffItem, XzRanksTheFormsOfALargeProgramByItself) {
  const std::string code = ktdiff_test::CodeLike(1200000, 0x1000, 7);
  const std::string old_program = ktdiff_test::TinyProgram(code);
  std::string changed = code;
  for (size_t i = 1000; i < changed.size(); i += 50000) changed[i] = static_cast<char>(~changed[i]);
  const std::string same_place = ktdiff_test::TinyProgram(changed);
  const std::string moved =
      ktdiff_test::TinyProgram(std::string(5, '\x90') + ktdiff_test::CodeLike(1200000, 0x1005, 7));
  const struct {
    const char* name;
    const std::string& new_data;
    bool rewritten;
  } cases[] = {{"moved code", moved, true}, {"code in place", same_place, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t xz_size = 0;
    for (CodecChoice choice : {CodecChoice::kXz, CodecChoice::kSmallest}) {
      std::vector<unsigned char> item;
      ItemCodec codec;
      DiffPatch chosen;
      ASSERT_EQ(GenerateDiffItem(Bytes(old_program), old_program.size(), Bytes(c.new_data),
                                 c.new_data.size(), choice, &item, &codec, &chosen),
                STATUS_OK);
      const std::string patch = PatchBytes(chosen);
      EXPECT_EQ(patch.substr(0, 8), c.rewritten ? "KTDIFX10" : "KTDIFF10");
      TempDir dir;
      Applied applied = ApplyPatch(dir, old_program, patch);
      ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
      EXPECT_TRUE(applied.output == c.new_data);
      if (choice == CodecChoice::kXz) {
        EXPECT_EQ(codec, ItemCodec::kXz);
        xz_size = item.size();
      } else {
        EXPECT_LE(item.size(), xz_size);
      }
    }
  }
}

// The compact form (KTDIFC) is kept where it makes the item smaller, in every codec: a small file
// with a few changes. A larger file tries it only when its versions lie far apart (many
// triples), so not for one byte changed in 1 MiB. Never when it would be shorter than a KTDIFF10
// header, which an older updater would take for a patch cut short. With zstd among the codecs,
// the small files get a KTDIFZ item instead, smaller than the compact one.
TEST(GenerateDiffItem, CompactFormWhereItIsSmaller) {
  const std::string small = RandomBytes(6000, 51);
  std::string small_edited = small;
  small_edited[3000] ^= 0x21;
  const std::string large = RandomBytes(size_t{1} << 20, 52);
  std::string large_edited = large;
  large_edited[500000] ^= 0x21;
  const struct {
    const char* name;
    std::string old_data, new_data;
    bool compact;
    bool zstd_diff;  // with zstd among the codecs, a KTDIFZ item instead
  } cases[] = {
      {"a few KB with one byte changed", small, small_edited, true, true},
      {"a new file of 12 bytes", "0123456789", "0123456789ab", false, true},
      {"1 MiB with one byte changed", large, large_edited, false, false},
  };
  for (CodecChoice choice :
       {CodecChoice::kBzip2, CodecChoice::kXz, CodecChoice::kZstd, CodecChoice::kSmallest}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<unsigned char> item;
      ItemCodec codec;
      DiffPatch chosen;
      ASSERT_EQ(GenerateDiffItem(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                                 c.new_data.size(), choice, &item, &codec, &chosen),
                STATUS_OK);
      const bool with_zstd = choice == CodecChoice::kZstd || choice == CodecChoice::kSmallest;
      if (with_zstd && c.zstd_diff) {
        // The stored item is the KTDIFZ patch, smaller than the compact form's item in zstd.
        ASSERT_EQ(codec, ItemCodec::kStored);
        const std::string patch(item.begin(), item.end());
        EXPECT_EQ(patch.substr(0, 1), "Z");
        TempDir dir;
        Applied applied = ApplyPatch(dir, c.old_data, patch);
        ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
        EXPECT_TRUE(applied.output == c.new_data);
        // Smaller than the items of the codecs that never make one.
        for (CodecChoice other : {CodecChoice::kBzip2, CodecChoice::kXz}) {
          std::vector<unsigned char> other_item;
          ItemCodec other_codec;
          ASSERT_EQ(GenerateDiffItem(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                                     c.new_data.size(), other, &other_item, &other_codec,
                                     nullptr),
                    STATUS_OK);
          EXPECT_LT(item.size(), other_item.size());
        }
        continue;
      }
      const std::string patch = PatchBytes(chosen);
      EXPECT_EQ(patch.substr(0, 2) == "KC", c.compact) << ItemCodecName(codec);
      EXPECT_EQ(chosen.compact(), c.compact);
      TempDir dir;
      Applied applied = ApplyPatch(dir, c.old_data, patch);
      ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
      EXPECT_TRUE(applied.output == c.new_data);
      if (!c.compact) continue;
      EXPECT_GE(patch.size(), static_cast<size_t>(kDiffHeaderSize));
      // Smaller than the item of the same patch in its plain form.
      DiffPatch plain;
      ASSERT_EQ(GenerateDiff(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                             c.new_data.size(), &plain),
                STATUS_OK);
      // The plain patch's item in the ways the generator compresses patches: bzip2 with its
      // planned cuts, with cuts between its parts or with none; xz with a block per part or one.
      std::vector<size_t> planned;
      ASSERT_EQ(PlanDiffFlushPoints(plain, &planned), STATUS_OK);
      std::vector<ItemCompression> ways(3);
      ways[0].flush_points = planned;
      ways[1].flush_points = {plain.diff_offset(), plain.extra_offset()};
      ways[2].xz_blocks = {{plain.diff_offset(), XzContent::kRecords},
                           {plain.extra_offset(), XzContent::kSparse},
                           {plain.size(), XzContent::kGeneral}};
      size_t smallest_plain = SIZE_MAX;
      for (ItemCompression& how : ways) {
        how.state_size = false;
        std::vector<unsigned char> plain_item;
        bool fits = false;
        ASSERT_EQ(CompressItem(codec, plain.data(), plain.size(), how, &plain_item, &fits),
                  STATUS_OK);
        smallest_plain = std::min(smallest_plain, plain_item.size());
      }
      EXPECT_LT(item.size(), smallest_plain) << ItemCodecName(codec);
    }
  }
}

}  // namespace

// From 8 MiB of old file on, the generator keeps the filter's answers instead of the filter and,
// where it may write to the files (GenerateDiffItemInPlace), parks the new file while the suffix
// array is sorted and both files while zstd compresses: the item is the one made without parking,
// and the files stand as they were.
TEST(GenerateDiffItem, LargeFilesParkedInPlaceGiveTheSameItem) {
  std::string old_data;
  for (int i = 0; old_data.size() < (size_t{9} << 20); ++i) {
    old_data += "entry " + std::to_string(i) + " value " + std::to_string(i * 2654435761u % 100003) +
                "\n";
  }
  std::string new_data = old_data;
  for (size_t at = 1000; at + 100 < new_data.size(); at += 700000) {
    new_data.insert(at, "inserted " + std::to_string(at));
    new_data[at + 5000] ^= 0x20;
  }
  std::vector<unsigned char> item;
  ItemCodec codec;
  DiffPatch chosen;
  ASSERT_EQ(GenerateDiffItem(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                             CodecChoice::kZstd, &item, &codec, &chosen),
            STATUS_OK);
  TempDir dir;
  Applied applied = ApplyPatch(dir, old_data, PatchBytes(chosen));
  ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
  EXPECT_TRUE(applied.output == new_data);
  std::vector<unsigned char> old_bytes(old_data.begin(), old_data.end());
  std::vector<unsigned char> new_bytes(new_data.begin(), new_data.end());
  std::vector<unsigned char> in_place;
  ItemCodec in_place_codec;
  ASSERT_EQ(GenerateDiffItemInPlace(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                                    new_bytes.size(), CodecChoice::kZstd, &in_place,
                                    &in_place_codec, nullptr),
            STATUS_OK);
  EXPECT_TRUE(in_place == item);
  EXPECT_EQ(in_place_codec, codec);
  EXPECT_TRUE(std::string(old_bytes.begin(), old_bytes.end()) == old_data);
  EXPECT_TRUE(std::string(new_bytes.begin(), new_bytes.end()) == new_data);
}
