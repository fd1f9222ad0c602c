// KTDIFZ, the new file as a zstd frame with the old file as its prefix: made by the generator and
// applied through the updater's own code it rebuilds the new file, from and to empty files
// included; a source of the wrong length or content is refused as for every kind (8, 4); a body
// cut short or damaged, a wrong target checksum and a frame that asks for a window beyond its
// bound are refused with 8 and write nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "patch/crc32.h"
#include "patch/patch_format.h"
#include "test_support.h"
#include "tools/diff/zstd_diff.h"

namespace {

using ktdiff_test::ApplyResult;
using ktdiff_test::ApplyToFiles;
using testing_support::RandomBytes;
using testing_support::TempDir;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The KTDIFZ patch from `old_data` to `new_data`, as the generator makes it.
std::string ZstdPatch(const std::string& old_data, const std::string& new_data) {
  std::vector<unsigned char> item;
  bool fits = false;
  EXPECT_EQ(MakeZstdDiffItem(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                             SIZE_MAX, &item, &fits),
            STATUS_OK);
  EXPECT_TRUE(fits);
  return std::string(item.begin(), item.end());
}

uint32_t Crc(const std::string& s) {
  return ComputeCrc32(Bytes(s), static_cast<uint32_t>(s.size()));
}

// A KTDIFZ header for the two files.
std::string Prefix(const std::string& old_data, const std::string& new_data) {
  unsigned char raw[kMaxZstdDiffPrefix];
  const size_t n = WriteZstdDiffPrefix(static_cast<uint32_t>(old_data.size()), Crc(old_data),
                                       static_cast<uint32_t>(new_data.size()), Crc(new_data), raw);
  return std::string(reinterpret_cast<const char*>(raw), n);
}

// A KTDIFZ header for `old_data` and a target of 2 GiB.
std::string TooLong(const std::string& old_data) {
  unsigned char raw[kMaxZstdDiffPrefix];
  const size_t n = WriteZstdDiffPrefix(static_cast<uint32_t>(old_data.size()), Crc(old_data),
                                       uint32_t{1} << 31, 0, raw);
  return std::string(reinterpret_cast<const char*>(raw), n);
}

// A magicless frame by hand: no content size, no checksum, a window of 2^window_log bytes, and
// `data` in one raw block.
std::string RawFrame(const std::string& data, int window_log) {
  std::string frame;
  frame += '\0';                                            // frame header descriptor
  frame += static_cast<char>((window_log - 10) << 3);      // window descriptor, mantissa 0
  const uint32_t block = 1 | (static_cast<uint32_t>(data.size()) << 3);  // last, raw
  frame += static_cast<char>(block & 0xFF);
  frame += static_cast<char>((block >> 8) & 0xFF);
  frame += static_cast<char>((block >> 16) & 0xFF);
  return frame + data;
}

TEST(ZstdPatchTest, RebuildsTheNewFile) {
  const std::string text = RandomBytes(7000, 3);
  std::string edited = text;
  edited.replace(2000, 10, "ten bytes!");
  edited.insert(5000, "and some more");
  const struct {
    const char* name;
    std::string old_data, new_data;
  } cases[] = {
      {"both empty", "", ""},
      {"from an empty file", "", "a line that is new\n"},
      {"to an empty file", "a line that goes\n", ""},
      {"identical files", text, text},
      {"a few edits", text, edited},
      {"unrelated random data", RandomBytes(5000, 4), RandomBytes(9000, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = ZstdPatch(c.old_data, c.new_data);
    ASSERT_EQ(patch.substr(0, 1), "Z");
    DiffHeader header;
    PatchCode code;
    ASSERT_EQ(ParsePatchPrefix(Bytes(patch), patch.size(), &header, &code), STATUS_OK);
    EXPECT_EQ(header.source_length, c.old_data.size());
    EXPECT_EQ(header.source_crc, Crc(c.old_data));
    EXPECT_EQ(header.target_length, c.new_data.size());
    EXPECT_EQ(code.target_crc, Crc(c.new_data));
    EXPECT_EQ(patch.substr(0, code.zstd_prefix), Prefix(c.old_data, c.new_data));
    TempDir dir;
    const ApplyResult applied = ApplyToFiles(dir, c.old_data, patch);
    ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step;
    EXPECT_TRUE(applied.output == c.new_data);
  }
  // Files that repeat each other gain from the prefix: a few edits cost a few dozen bytes.
  EXPECT_LT(ZstdPatch(text, edited).size(), 80u);
}

TEST(ZstdPatchTest, RefusesWhatItCannotRebuild) {
  const std::string old_data = RandomBytes(6000, 7);
  std::string new_data = old_data;
  new_data.replace(100, 5, "fives");
  const std::string patch = ZstdPatch(old_data, new_data);
  const std::string prefix = Prefix(old_data, new_data);
  ASSERT_EQ(patch.substr(0, prefix.size()), prefix);
  const std::string frame = patch.substr(prefix.size());
  std::string changed = old_data;
  changed[3000] ^= 1;
  std::string damaged = patch;
  damaged[prefix.size() + frame.size() / 2] ^= 0x55;
  std::string wrong_crc = patch;
  wrong_crc[prefix.size() - 1] ^= 1;  // the target's CRC ends the header
  const struct {
    const char* name;
    std::string source, patch;
    int status;
    const char* step;
  } cases[] = {
      {"a changed source", changed, patch, STATUS_CHECKSUM_MISMATCH, "LoadSourceFile"},
      {"a source of another length", old_data + "x", patch, STATUS_BAD_DATA, "LoadSourceFile"},
      {"the header cut short", old_data, patch.substr(0, 4), STATUS_READ_ERROR, "ReadDiffHeader"},
      {"the tag alone", old_data, "Z", STATUS_READ_ERROR, "ReadDiffHeader"},
      {"the body cut short", old_data, patch.substr(0, patch.size() - 1), STATUS_BAD_DATA,
       "ApplyDiff"},
      {"no body", old_data, prefix, STATUS_BAD_DATA, "ApplyDiff"},
      {"bytes after the frame", old_data, patch + '\0', STATUS_BAD_DATA, "ApplyDiff"},
      {"a damaged frame", old_data, damaged, STATUS_BAD_DATA, "ApplyDiff"},
      {"a wrong target checksum", old_data, wrong_crc, STATUS_BAD_DATA, "ApplyDiff"},
      // Frames made by hand: within the window bound they apply, beyond it they are refused.
      {"a frame within the window bound", old_data, prefix + RawFrame(new_data, 14), STATUS_OK,
       ""},
      {"a frame asking for a larger window", old_data, prefix + RawFrame(new_data, 15),
       STATUS_BAD_DATA, "ApplyDiff"},
      {"a frame of fewer bytes than the target", old_data,
       prefix + RawFrame(new_data.substr(1), 14), STATUS_BAD_DATA, "ApplyDiff"},
      // The target is built in memory: it must be shorter than 2 GiB.
      {"a target of 2 GiB", old_data, TooLong(old_data) + frame, STATUS_BAD_DATA,
       "ReadDiffHeader"},
  };
  // Source and target of 6000 bytes each: a window of 2^14 bytes holds both.
  ASSERT_EQ(ZstdDiffWindowLog(old_data.size(), new_data.size()), 14);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ApplyResult applied = ApplyToFiles(dir, c.source, c.patch);
    EXPECT_EQ(applied.status, c.status);
    EXPECT_EQ(applied.failed_step, c.step);
    if (c.status == STATUS_OK) {
      EXPECT_TRUE(applied.output == new_data);
    } else {
      EXPECT_EQ(applied.output, "") << "a refused patch writes nothing";
    }
  }
}

}  // namespace
