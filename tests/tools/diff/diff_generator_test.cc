// The patch generator: every generated patch is applied with the updater's own code and must
// rebuild the new file byte for byte; the compressed item that tov ships for the pair must
// decompress with the real bzip2 to exactly the patch it chose, which rebuilds the new file too. Cases cover the edges (empty files), the usual edits, and inputs that stress
// the matcher (repetitive data, tables whose records moved).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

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
using diffgen_test::PatchBytes;
using testing_support::RandomBytes;
using testing_support::TempDir;

namespace {

// A table of 24-byte records (address, type, addend), as in an ELF relocation section.
std::string RecordTable(int count, uint64_t base, uint64_t step, uint64_t shift) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    uint64_t fields[3] = {base + step * i + shift, 8, 0x300000 + 0x40 * (i % 97) + shift};
    for (uint64_t f : fields) {
      for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>(f >> (8 * b)));
    }
  }
  return out;
}

std::string WithEveryNth(std::string s, size_t n, int delta) {
  for (size_t i = n / 2; i < s.size(); i += n) s[i] = static_cast<char>(s[i] + delta);
  return s;
}

struct Case {
  const char* name;
  std::string old_data;
  std::string new_data;
  // Upper bounds that show the matches were found (-1: not checked).
  long max_extra = -1;
  long max_triples = -1;
  // The most distinct nonzero diff values a well-aligned patch leaves (-1: not checked).
  long max_diff_values = -1;
};

std::vector<Case> Cases() {
  const std::string base = RandomBytes(100000, 1);
  const std::string inserted = RandomBytes(3000, 2);
  std::string moved = base.substr(50000, 25000) + base.substr(0, 25000) +
                      base.substr(75000, 25000) + base.substr(25000, 25000);
  std::string zeros_old(1 << 20, '\0');
  std::string zeros_new(1 << 20, '\0');
  for (size_t i = 0; i < zeros_old.size(); i += 65536) zeros_old[i] = 'x';
  for (size_t i = 100; i < zeros_new.size(); i += 65536) zeros_new[i] = 'x';
  // One record more at the front, every address moved by 0x1000.
  std::string table_old = RecordTable(3000, 0x400000, 0x18, 0);
  std::string table_new = RecordTable(1, 0x3fffe8, 0x18, 0x1000) +
                          RecordTable(3000, 0x400000, 0x18, 0x1000);
  return {
      {"BothEmpty", "", "", 0, 1},
      {"EmptyOld", "", RandomBytes(5000, 3), 5000, 1},
      {"EmptyNew", RandomBytes(5000, 4), "", 0, 1},
      {"OneByteChanged", "a", "b"},
      {"Identical", base, base, 0, 1, 0},
      {"Insertion", base, base.substr(0, 50000) + inserted + base.substr(50000), 3000 + 64, 3},
      {"Deletion", base, base.substr(0, 40000) + base.substr(45000), 64, 3},
      {"MovedBlocks", base, moved, 256, 6},
      {"ScatteredEdits", base, WithEveryNth(base, 1000, 1), 64, 2, 1},
      {"Unrelated", RandomBytes(50000, 5), RandomBytes(60000, 6)},
      {"OneByteRepeated", std::string(10000, 'x'), std::string(12000, 'x'), 64, 3},
      {"LongZeroRuns", zeros_old, zeros_new, 256},
      {"MovedRecords", table_old, table_new, 64, -1, 8},
  };
}

class GenerateDiffTest : public ::testing::TestWithParam<Case> {};

TEST_P(GenerateDiffTest, PatchRebuildsTheNewFile) {
  const Case& c = GetParam();
  DiffPatch patch;
  ASSERT_EQ(GenerateDiff(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                         c.new_data.size(), &patch),
            STATUS_OK);

  // The header and the block offsets describe the buffer.
  ASSERT_GE(patch.size(), static_cast<size_t>(kDiffHeaderSize));
  const unsigned char* p = patch.data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), "KTDIFF10");
  EXPECT_EQ(LoadBe32(p + 8), c.old_data.size());
  EXPECT_EQ(LoadBe32(p + 12), ComputeCrc32(c.old_data.data(),
                                               static_cast<uint32_t>(c.old_data.size())));
  EXPECT_EQ(LoadBe32(p + 16), c.new_data.size());
  const size_t control = LoadBe32(p + 20);
  const size_t diff = LoadBe32(p + 24);
  const size_t extra = LoadBe32(p + 28);
  EXPECT_EQ(control % kControlTripleSize, 0u);
  EXPECT_EQ(control / kControlTripleSize, patch.triple_count());
  EXPECT_EQ(patch.diff_offset(), kDiffHeaderSize + control);
  EXPECT_EQ(patch.extra_offset(), kDiffHeaderSize + control + diff);
  EXPECT_EQ(patch.size(), kDiffHeaderSize + control + diff + extra);
  EXPECT_EQ(diff + extra, c.new_data.size());

  TempDir dir;
  Applied applied = ApplyPatch(dir, c.old_data, PatchBytes(patch));
  ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step << ": " << StatusName(applied.status);
  ASSERT_EQ(applied.output.size(), c.new_data.size());
  EXPECT_TRUE(applied.output == c.new_data) << "the patched file differs from the new file";

  if (c.max_extra >= 0) {
    EXPECT_LE(extra, static_cast<size_t>(c.max_extra));
  }
  if (c.max_triples >= 0) {
    EXPECT_LE(patch.triple_count(), static_cast<size_t>(c.max_triples));
  }
  if (c.max_diff_values >= 0) {
    std::set<unsigned char> values;
    for (size_t i = patch.diff_offset(); i < patch.extra_offset(); ++i) {
      if (p[i] != 0) values.insert(p[i]);
    }
    EXPECT_LE(values.size(), static_cast<size_t>(c.max_diff_values));
  }

  // The archive item that tov ships for the pair is one bzip2 stream holding exactly the patch it
  // chose, and that patch rebuilds the new file as well.
  std::vector<unsigned char> item;
  DiffPatch chosen;
  ASSERT_EQ(GenerateDiffItem(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                             c.new_data.size(), &item, &chosen),
            STATUS_OK);
  EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) == PatchBytes(chosen));
  Applied chosen_applied = ApplyPatch(dir, c.old_data, PatchBytes(chosen));
  ASSERT_EQ(chosen_applied.status, STATUS_OK)
      << chosen_applied.failed_step << ": " << StatusName(chosen_applied.status);
  EXPECT_TRUE(chosen_applied.output == c.new_data) << "the chosen patch differs from the new file";
}

INSTANTIATE_TEST_SUITE_P(Cases, GenerateDiffTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(GenerateDiffLimits, RefusesInputsOfTwoGibibytes) {
  // The sizes are refused before a byte is read, so a small buffer stands for the big file.
  const std::string small = "abc";
  DiffPatch patch;
  EXPECT_EQ(GenerateDiff(Bytes(small), kDiffInputLimit, Bytes(small), small.size(), &patch),
            STATUS_BAD_DATA);
  EXPECT_EQ(patch.size(), 0u);
  EXPECT_EQ(patch.data(), nullptr);
  EXPECT_EQ(GenerateDiff(Bytes(small), small.size(), Bytes(small), kDiffInputLimit, &patch),
            STATUS_BAD_DATA);
}

TEST(GenerateDiffLimits, SameInputsGiveTheSamePatch) {
  const std::string old_data = RandomBytes(200000, 7);
  const std::string new_data = WithEveryNth(old_data, 333, 5) + RandomBytes(1000, 8);
  DiffPatch first;
  DiffPatch second;
  ASSERT_EQ(GenerateDiff(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                         &first),
            STATUS_OK);
  ASSERT_EQ(GenerateDiff(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                         &second),
            STATUS_OK);
  EXPECT_TRUE(PatchBytes(first) == PatchBytes(second));
  // A moved-from patch is empty; the moved-to one owns the bytes.
  DiffPatch moved(std::move(first));
  EXPECT_EQ(first.size(), 0u);
  EXPECT_TRUE(PatchBytes(moved) == PatchBytes(second));
}

// Matches packed while others are found give, once unpacked, the same patch in every pruning,
// the classic differ's matches too; packed, they give none.
TEST(GenerateDiffLimits, PackedMatchesUnpackAsTheyWere) {
  const std::string old_data = RandomBytes(300000, 11);
  const std::string new_data = WithEveryNth(old_data, 97, 3) + RandomBytes(5000, 12);
  DiffMatches matches;
  ASSERT_EQ(FindDiffMatches(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                            true, &matches),
            STATUS_OK);
  ASSERT_TRUE(matches.has_classic());
  const size_t triples = matches.triple_count();
  const DiffPruning prunings[] = {DiffPruning::kNone, DiffPruning::kModerate,
                                  DiffPruning::kStrong, DiffPruning::kClassic};
  std::vector<std::string> before;
  for (DiffPruning pruning : prunings) {
    DiffPatch patch;
    ASSERT_EQ(BuildDiffPatch(matches, pruning, &patch), STATUS_OK);
    before.push_back(PatchBytes(patch));
  }
  ASSERT_EQ(matches.Pack(), STATUS_OK);
  EXPECT_TRUE(matches.packed());
  EXPECT_EQ(matches.triple_count(), 0u);
  DiffPatch none;
  EXPECT_EQ(BuildDiffPatch(matches, DiffPruning::kNone, &none), STATUS_BAD_DATA);
  ASSERT_EQ(matches.Unpack(), STATUS_OK);
  EXPECT_FALSE(matches.packed());
  EXPECT_EQ(matches.triple_count(), triples);
  for (size_t k = 0; k < before.size(); ++k) {
    DiffPatch patch;
    ASSERT_EQ(BuildDiffPatch(matches, prunings[k], &patch), STATUS_OK);
    EXPECT_TRUE(PatchBytes(patch) == before[k]) << k;
  }
}

}  // namespace

namespace {

// How much of the new file is new, which decides how a program's forms are tried: none of it for
// the same bytes or bytes moved about, all of it for unrelated bytes, the part appended for a
// file that grew, nothing to judge in a file shorter than a match.
TEST(NovelStringShare, CountsTheNewFilesStringsTheOldOneLacks) {
  const std::string old_data = RandomBytes(100000, 31);
  const std::string other = RandomBytes(100000, 32);
  const struct {
    const char* name;
    std::string old_data, new_data;
    uint32_t low, high;  // per million
  } cases[] = {
      {"same bytes", old_data, old_data, 0, 0},
      {"halves swapped", old_data, old_data.substr(50000) + old_data.substr(0, 50000), 0, 200},
      {"unrelated bytes", old_data, other, 900000, 1000000},
      {"half appended", old_data, old_data + other, 450000, 500100},
      {"an empty old file", "", other, 1000000, 1000000},
      {"a new file shorter than a match", old_data, "abc", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t share = 12345;
    ASSERT_EQ(NovelStringShare(Bytes(c.old_data), c.old_data.size(), Bytes(c.new_data),
                               c.new_data.size(), &share),
              STATUS_OK);
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
  }
}

}  // namespace
