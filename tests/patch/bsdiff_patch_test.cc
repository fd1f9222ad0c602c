// Patches made by Debian's bsdiff, converted to KTDIFF10, turn the old file into the new one.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bsdiff_convert.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "patch/patch_format.h"
#include "test_support.h"

using ktdiff_test::ApplyResult;
using ktdiff_test::ApplyToFiles;
using testing_support::Bzip2Compress;
using testing_support::ConvertBsdiffToKtdiff;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The seek offsets of a KTDIFF10 patch's triples.
std::vector<int32_t> Seeks(const std::string& patch) {
  // The caller must pass a complete patch: the header is read without a check of the string's
  // size.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(patch.data());
  uint32_t control = LoadBe32(p + 20);
  std::vector<int32_t> seeks;
  // The control triples start right after the header. The condition admits whole triples only, so
  // the loop does not read past the control block.
  for (uint32_t off = 0; off + kControlTripleSize <= control; off += kControlTripleSize) {
    // The seek is the third 32-bit number of a triple, at byte 8. The cast brings back its sign:
    // 0xFFFFFFFD becomes -3.
    seeks.push_back(static_cast<int32_t>(LoadBe32(p + kDiffHeaderSize + off + 8)));
  }
  return seeks;
}

// Runs the real bsdiff on `old_data` and `new_data` and converts its patch.
std::string MakeKtdiff(const TempDir& dir, const std::string& old_data,
                       const std::string& new_data) {
  WriteFile(dir / "old", old_data);
  WriteFile(dir / "new", new_data);
  RunResult run = RunProgram({"/usr/bin/bsdiff", dir / "old", dir / "new", dir / "bsdiff"});
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // here and the caller stops on an empty patch.
  EXPECT_EQ(run.exit_code, 0) << "bsdiff (Debian package bsdiff) failed: " << run.err;
  std::string ktdiff, error;
  // The old contents are needed too: the KTDIFF header describes the source by length and
  // checksum, while a BSDIFF40 header holds only its magic and three sizes.
  EXPECT_TRUE(ConvertBsdiffToKtdiff(ReadFile(dir / "bsdiff"), old_data, &ktdiff, &error)) << error;
  return ktdiff;
}

// Adds delta, modulo 256, to one byte in each stretch of `every` bytes, starting half a stretch
// in; the length stays the same. With 997 on 40000 bytes it changes indexes 498, 1495 and so on,
// 40 bytes in all. `every` must not be 0, or the loop would not advance.
std::string Edit(std::string s, size_t every, unsigned char delta) {
  for (size_t i = every / 2; i < s.size(); i += every) s[i] = static_cast<char>(s[i] + delta);
  return s;
}

TEST(BsdiffPatchTest, ConvertedPatchesRebuildTheNewFile) {
  // Three unrelated random blocks, so a match between old and new data shows which block was
  // reused.
  const std::string a = RandomBytes(20000, 1), b = RandomBytes(20000, 2), c = RandomBytes(20000, 3);
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "entry " + std::to_string(i * 7) + " = value\n";
  struct Case {
    const char* name;
    std::string old_data;
    std::string new_data;
    // True where the new file uses old bytes again from further back, as when c, the last block,
    // comes first and a follows it. False only means that the seeks are not checked.
    bool needs_backward_seek;
  };
  const Case cases[] = {
      {"scattered byte changes", a + b, Edit(a + b, 997, 3), false},
      {"insertion and deletion", a + b + c, a + RandomBytes(3000, 4) + Edit(c, 501, 1), false},
      {"blocks moved to the front", a + b + c, Edit(c, 1499, 9) + a + b, true},
      {"text grown and shifted", lines, "header\n" + lines + lines.substr(0, 5000), true},
      {"unrelated contents", a, b, false},
      {"single bytes", "a", "b", false},
  };
  for (const Case& k : cases) {
    TempDir dir;
    std::string patch = MakeKtdiff(dir, k.old_data, k.new_data);
    // Seeks reads the header without a size check, so an empty patch must end the test here.
    ASSERT_FALSE(patch.empty()) << k.name;
    if (k.needs_backward_seek) {
      bool backward = false;
      for (int32_t seek : Seeks(patch)) backward = backward || seek < 0;
      EXPECT_TRUE(backward) << k.name << ": expected bsdiff to reuse old bytes";
    }
    ApplyResult r = ApplyToFiles(dir, k.old_data, patch);
    ASSERT_EQ(r.status, STATUS_OK) << k.name << ": " << r.failed_step;
    // Compared as a bool, so that a mismatch does not print both files.
    EXPECT_TRUE(r.output == k.new_data) << k.name << ": target differs from the new file";
  }
}

// Hand-made BSDIFF40 patches pin down the converter's reading of sign-magnitude numbers and its
// refusal of values that the 32-bit format cannot hold.
std::string SignMagnitude(int64_t v) {
  // Adding 1 before the negation keeps INT64_MIN from overflowing. For -3 this gives 2 + 1 = 3,
  // written as the byte 03, six zero bytes and 80, the sign bit.
  uint64_t m = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xff);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

// The header is 32 bytes: the magic, the compressed sizes of control and diff, and the new file's
// size. The extra block has no size of its own and runs to the end. Nothing checks new_size
// against the triples, so the caller must make them agree.
std::string Bsdiff40(const std::vector<int64_t>& triples, const std::string& diff,
                     const std::string& extra, int64_t new_size) {
  std::string control;
  for (int64_t v : triples) control += SignMagnitude(v);
  std::string c = Bzip2Compress(control), d = Bzip2Compress(diff), e = Bzip2Compress(extra);
  return "BSDIFF40" + SignMagnitude(static_cast<int64_t>(c.size())) +
         SignMagnitude(static_cast<int64_t>(d.size())) + SignMagnitude(new_size) + c + d + e;
}

TEST(BsdiffPatchTest, ConverterReadsSignsAndRefusesWhatDoesNotFit) {
  const std::string old_data = "ABCDEF";
  struct Case {
    const char* name;
    std::string bsdiff;
    bool converts;
    std::string target;
  };
  // The first case copies ABC through a zero diff, adds the dash, seeks from 3 back to 0 and
  // copies ABC again: 3 + 1 + 3 = 7 bytes. The refused seeks are one below the smallest 32-bit
  // number, and 7 in an old file of 6 bytes.
  const Case cases[] = {
      {"negative seek", Bsdiff40({3, 1, -3, 3, 0, 0}, std::string(6, '\0'), "-", 7), true,
       "ABC-ABC"},
      {"add length beyond 32 bits", Bsdiff40({int64_t{1} << 32, 0, 0}, "", "", 0), false, ""},
      {"seek below the 32-bit range", Bsdiff40({0, 0, INT64_C(-2147483649)}, "", "", 0), false, ""},
      {"seek outside the old file", Bsdiff40({0, 0, 7}, "", "", 0), false, ""},
  };
  for (const Case& k : cases) {
    std::string ktdiff, error;
    ASSERT_EQ(ConvertBsdiffToKtdiff(k.bsdiff, old_data, &ktdiff, &error), k.converts)
        << k.name << ": " << error;
    // A refused patch leaves nothing to apply.
    if (!k.converts) continue;
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, old_data, ktdiff);
    EXPECT_EQ(r.status, STATUS_OK) << k.name;
    EXPECT_EQ(r.output, k.target) << k.name;
  }
}

}  // namespace
