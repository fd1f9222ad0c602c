// KTDIFC, the compact form of a KTDIFF10 patch: applied through the updater's own code it gives
// what its plain form gives, failures included; a header or triple cut short, numbers out of
// range and a file of the wrong length are refused; an updater that reads only KTDIFF10 refuses
// it with 8.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "common/guards.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "patch/patch_format.h"
#include "test_support.h"

namespace {

using ktdiff_test::ApplyResult;
using ktdiff_test::ApplyToFiles;
using ktdiff_test::BuildPatch;
using ktdiff_test::CompactForm;
using ktdiff_test::Triples;
using testing_support::RandomBytes;
using testing_support::TempDir;

std::string Zeros(size_t n) { return std::string(n, '\0'); }

// A varint of `bytes` bytes for `value`, padded with continuation bytes where it needs fewer
// (which the format allows up to 5 bytes).
std::string Varint(uint64_t value, int bytes) {
  std::string out;
  for (int k = 0; k < bytes; ++k) {
    unsigned char b = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (k + 1 < bytes) b |= 0x80;
    out += static_cast<char>(b);
  }
  return out;
}

std::string Be32(uint32_t v) {
  std::string out(4, '\0');
  StoreBe32(reinterpret_cast<unsigned char*>(&out[0]), v);
  return out;
}

// A compact header written field by field.
std::string Header(const std::string& source, const std::string& length_change,
                   const std::string& control_length, const std::string& extra_length) {
  return std::string("KC") + Varint(source.size(), 1) +
         Be32(ComputeCrc32(source.data(), static_cast<uint32_t>(source.size()))) + length_change +
         control_length + extra_length;
}

TEST(CompactPatch, AppliesAsItsPlainForm) {
  const std::string big = RandomBytes(70000, 3);
  struct Case {
    const char* name;
    std::string source, control, diff, extra;
  };
  const Case cases[] = {
      {"empty control block gives an empty target", "ABC", "", "", ""},
      {"diff added to source, then extra copied", "ABCD", Triples({{2, 3, 0}}), "\x01\x02", "xyz"},
      {"negative seeks reuse source bytes", "ABCDEF",
       Triples({{3, 0, -3}, {3, 0, -1}, {2, 0, 0}}), Zeros(8), ""},
      {"seek to exactly the end", "ABC", Triples({{0, 0, 3}, {0, 2, -1}, {1, 0, 0}}), Zeros(1),
       "xy"},
      {"empty source, extra only", "", Triples({{0, 3, 0}}), "", "new"},
      {"target shorter than the source", big, Triples({{10, 0, 60000}, {5, 0, 0}}), Zeros(15), ""},
      {"lengths of three-byte varints", big,
       Triples({{65000, 1, -30000}, {4000, 0, 0}}), RandomBytes(69000, 4), "x"},
      {"seek below the start", "ABC", Triples({{2, 0, -3}, {0, 1, 0}}), Zeros(2), "x"},
      {"add past the end of the source", "ABC", Triples({{2, 0, 0}, {2, 0, 0}}), Zeros(4), ""},
      {"copy past the extra block", "ABC", Triples({{1, 1, 0}, {2, 3, 0}}), Zeros(3), "xyz"},
      {"largest backward seek", "ABC", Triples({{3, 0, INT32_MIN}}), Zeros(3), ""},
      {"largest forward seek", "ABC", Triples({{1, 0, INT32_MAX}}), Zeros(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = BuildPatch(c.source, c.control, c.diff, c.extra);
    const std::string compact = CompactForm(plain);
    ASSERT_EQ(compact.substr(0, 2), "KC");
    TempDir plain_dir, compact_dir;
    const ApplyResult expected = ApplyToFiles(plain_dir, c.source, plain);
    const ApplyResult got = ApplyToFiles(compact_dir, c.source, compact);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.failed_step, expected.failed_step);
    EXPECT_TRUE(got.output == expected.output);
  }
  // The compact header and triples are what make it shorter.
  const std::string plain = BuildPatch(big, Triples({{70000, 0, 0}}), Zeros(70000), "");
  EXPECT_EQ(plain.size() - CompactForm(plain).size(), 44u - 17u);
}

// What the header and the triples must hold. Each case is refused before anything is written,
// when the header is read (a header cut short is a read error, as for KTDIFF10) or when the
// control block is expanded.
TEST(CompactPatch, RefusesWhatIsCutShortOrOutOfRange) {
  const std::string source = "source bytes";
  const std::string good =
      CompactForm(BuildPatch(source, Triples({{6, 2, 0}, {2, 0, 0}}), Zeros(8), "xy"));
  // The target is 10 bytes (a length change of -2, zigzag 3), 2 of them extra; the control
  // block is 6 bytes.
  const std::string body = good.substr(good.size() - (6 + 8 + 2));
  const struct {
    const char* name;
    std::string patch;
    const char* step;
    int status;
  } cases[] = {
      {"the tag alone", "KC", "ReadDiffHeader", STATUS_READ_ERROR},
      {"cut within the CRC", good.substr(0, 5), "ReadDiffHeader", STATUS_READ_ERROR},
      {"cut within the last header field", good.substr(0, 8), "ReadDiffHeader",
       STATUS_READ_ERROR},
      {"a byte too few", good.substr(0, good.size() - 1), "ReadDiffHeader", STATUS_BAD_DATA},
      {"a byte too many", good + "x", "ReadDiffHeader", STATUS_BAD_DATA},
      {"a varint of six bytes", Header(source, Varint(3, 6), Varint(6, 1), Varint(2, 1)) + body,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"a length of 2^32", Header(source, "\x03", Varint(uint64_t{1} << 32, 5), "\x02") + body,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"a target below zero", Header(source, Varint(2 * 12 + 1, 1), "\x06", "\x02") + body,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"a target of 2^32 bytes",
       Header(source, Varint(2 * ((uint64_t{1} << 32) - 12), 5), "\x06", "\x02") + body,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"more extra than target", Header(source, "\x03", "\x06", Varint(11, 1)) + body,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"a triple cut short",
       Header(source, "\x03", "\x05", "\x02") + std::string("\x06\x02\x00\x02\x00", 5) +
           Zeros(8) + "xy",
       "ApplyDiff", STATUS_BAD_DATA},
      {"a seek beyond 32 bits",
       Header(source, "\x03", "\x0a", "\x02") + std::string("\x06\x02", 2) +
           Varint(uint64_t{1} << 32, 5) + std::string("\x02\x00\x00", 3) + Zeros(8) + "xy",
       "ApplyDiff", STATUS_BAD_DATA},
      {"the source changed", CompactForm(BuildPatch("other bytes!", Triples({{2, 0, 0}}), Zeros(2), "")),
       "LoadSourceFile", STATUS_CHECKSUM_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ApplyResult r = ApplyToFiles(dir, source, c.patch);
    EXPECT_EQ(r.failed_step, c.step);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, "");
  }
  TempDir dir;
  const ApplyResult r = ApplyToFiles(dir, source, good);
  EXPECT_EQ(r.status, STATUS_OK) << r.failed_step;
  EXPECT_EQ(r.output, "sourcexy b");
  EXPECT_EQ(Header(source, "\x03", "\x06", "\x02") + body, good);
}

// An updater that knows only KTDIFF10 reads a 32-byte header and finds the tag wrong: status 8,
// as for any tag it does not know. (The generator makes no compact patch shorter than that.)
TEST(CompactPatch, AnUpdaterThatKnowsOnlyKtdiff10RefusesItWith8) {
  const std::string source = RandomBytes(5000, 8);
  std::string target = source;
  target[2500] ^= 1;
  std::string diff(5000, '\0');
  diff[2500] = static_cast<char>(target[2500] - source[2500]);
  const std::string compact = CompactForm(BuildPatch(source, Triples({{5000, 0, 0}}), diff, ""));
  ASSERT_GE(compact.size(), static_cast<size_t>(kDiffHeaderSize));
  DiffHeader header;
  EXPECT_EQ(ParseDiffHeader(reinterpret_cast<const unsigned char*>(compact.data()), &header),
            STATUS_BAD_DATA);
  TempDir dir;
  testing_support::WriteFile(dir / "patch", compact);
  UniqueFd fd(::open((dir / "patch").c_str(), O_RDONLY));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(ReadDiffHeader(fd.get(), &header), STATUS_BAD_DATA);
  // This updater applies it.
  const ApplyResult r = ApplyToFiles(dir, source, compact);
  EXPECT_EQ(r.status, STATUS_OK) << r.failed_step;
  EXPECT_TRUE(r.output == target);
}

}  // namespace
