// KTDIFX10 patches: applied through the updater's own code they give the target byte for byte;
// a code table that does not fit its files, or a file of the wrong length, is refused before
// anything is written; the source is checked as it stands (status 4 when it differs).

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "common/guards.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "patch/patch_format.h"
#include "patch/x86_code.h"
#include "test_support.h"

namespace {

using ktdiff_test::ApplyResult;
using ktdiff_test::ApplyToFiles;
using ktdiff_test::CodeLike;
using ktdiff_test::ExecutablePatch;
using ktdiff_test::PutBe32;
using testing_support::TempDir;

// Offsets in the code table.
constexpr size_t kFields = 32, kSourceCount = 36, kTargetCount = 40, kFirstRange = 44;

// An old program of 4000 bytes of code after a 96-byte header, and the new one whose code moved
// 7 bytes further: as two KTDIFX10 inputs, with the code tables that say so.
struct Programs {
  std::string source, target;
  PatchCode code;
};

Programs MovedCode() {
  Programs p;
  const std::string header(96, 'H');
  p.source = header + CodeLike(4000, 0x1000, 1);
  p.target = header + std::string(7, '\x90') + CodeLike(4000, 0x1007, 1);
  p.code.fields = kX86Calls | kX86RipOperands;
  p.code.source.count = 1;
  p.code.source.range[0] = {96, 4000, 0x1000};
  p.code.target.count = 1;
  p.code.target.range[0] = {96, 4007, 0x1000};
  return p;
}

TEST(ExecutablePatch, RebuildsTheTargetForEveryField) {
  Programs p = MovedCode();
  for (uint32_t fields = 1; fields <= kX86AllFields; ++fields) {
    p.code.fields = fields;
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, p.source, ExecutablePatch(p.source, p.target, p.code));
    ASSERT_EQ(r.status, STATUS_OK) << "fields " << fields << ", " << r.failed_step;
    EXPECT_TRUE(r.output == p.target) << "fields " << fields;
  }
}

TEST(ExecutablePatch, MovedCodeReadsTheSameRewritten) {
  // The point of the rewrite: past the inserted bytes, the rewritten versions (nearly) agree.
  Programs p = MovedCode();
  std::string s = p.source, t = p.target;
  EncodeX86Code(reinterpret_cast<unsigned char*>(&s[0]), p.code.source, p.code.fields);
  EncodeX86Code(reinterpret_cast<unsigned char*>(&t[0]), p.code.target, p.code.fields);
  // Random bytes that happen to be E8 are rewritten too, and may differ.
  auto differing = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
  };
  EXPECT_LT(differing(t.substr(96 + 7), s.substr(96)), 40u);
  EXPECT_GT(differing(p.target.substr(96 + 7), p.source.substr(96)), 400u);
}

TEST(ExecutablePatch, RefusesWhatDoesNotFit) {
  const Programs p = MovedCode();
  const std::string good = ExecutablePatch(p.source, p.target, p.code);
  const size_t target_range = kFirstRange + kCodeRangeSize;
  struct Case {
    const char* name;
    std::string patch;
    std::string source;
    const char* step;
    int status;
  };
  auto with = [&good](size_t offset, uint32_t value, size_t offset2 = 0, uint32_t value2 = 0) {
    std::string patch = good;
    PutBe32(&patch, offset, value);
    if (offset2 != 0) PutBe32(&patch, offset2, value2);
    return patch;
  };
  std::string crc = good;
  PutBe32(&crc, 12, LoadBe32(reinterpret_cast<const unsigned char*>(good.data()) + 12) ^ 1);
  std::string other_source = p.source;
  other_source[500] ^= 1;
  const Case cases[] = {
      {"no fields", with(kFields, 0), p.source, "ReadDiffHeader", STATUS_BAD_DATA},
      {"unknown field", with(kFields, 32 | kX86Calls), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"too many source ranges", with(kSourceCount, kMaxCodeRanges + 1), p.source,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"too many target ranges", with(kTargetCount, 1000000), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"source range past the source", with(kFirstRange + 4, 4005), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"source range starting past it", with(kFirstRange, 5000), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"target range past the target", with(target_range + 4, 4008), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"a range of 2^32 - 1 bytes", with(target_range + 4, 0xFFFFFFFFu), p.source,
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"table cut short", good.substr(0, kFirstRange + 5), p.source, "ReadDiffHeader",
       STATUS_READ_ERROR},
      {"header only", good.substr(0, kDiffHeaderSize), p.source, "ReadDiffHeader",
       STATUS_READ_ERROR},
      {"a byte too many", good + "x", p.source, "ReadDiffHeader", STATUS_BAD_DATA},
      {"a byte too few", good.substr(0, good.size() - 1), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"target longer than the triples make", with(16, 4104), p.source, "ApplyDiff",
       STATUS_BAD_DATA},
      {"target shorter than the triples make", with(16, 4102, target_range + 4, 4000), p.source,
       "ApplyDiff", STATUS_BAD_DATA},
      {"target shorter than its code", with(16, 4102), p.source, "ReadDiffHeader",
       STATUS_BAD_DATA},
      {"source checksum differs", crc, p.source, "LoadSourceFile", STATUS_CHECKSUM_MISMATCH},
      {"source changed", good, other_source, "LoadSourceFile", STATUS_CHECKSUM_MISMATCH},
      {"source of another length", good, p.source + "x", "LoadSourceFile", STATUS_BAD_DATA},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, c.source, c.patch);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.failed_step, c.step) << c.name;
    EXPECT_EQ(r.output, "") << c.name << ": nothing is written";
  }
}

// A source rewritten through the patch's address map: the patch rebuilds the target however
// the source is given (restored afterwards, used up, rewritten before), read from its file too;
// a map that breaks a rule, or is cut short, is refused with 8 and nothing is written.
TEST(ExecutablePatch, MappedSourceRebuildsTheTargetAndBadMapsAreRefused) {
  Programs p = MovedCode();
  p.code.fields = kX86Calls | kX86RipOperands | kX86MappedSource;
  const std::vector<X86AddressShift> map = {{0x10, 3}, {0x1000, 7}, {0x2000, 0u - 5}};
  p.code.map_length = static_cast<uint32_t>(map.size() * kAddressShiftSize);
  const std::string good = ExecutablePatch(p.source, p.target, p.code, map);
  const size_t length_at = kFirstRange + 2 * kCodeRangeSize, entries_at = length_at + 4;
  {
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, p.source, good);
    ASSERT_EQ(r.status, STATUS_OK) << r.failed_step;
    EXPECT_TRUE(r.output == p.target);
    // The patch file as tov patch applies it.
    testing_support::WriteFile(dir / "patch", good);
    testing_support::WriteFile(dir / "source", p.source);
    UniqueFd patch_fd(::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd source_fd(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_EQ(ApplyPatchFile(patch_fd.get(), source_fd.get(), out.get()), STATUS_OK);
    out.reset();
    EXPECT_TRUE(testing_support::ReadFile(dir / "out") == p.target);
  }
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(good.data());
  DiffHeader header;
  PatchCode code;
  ASSERT_EQ(ParsePatchPrefix(raw, good.size(), &header, &code), STATUS_OK);
  EXPECT_EQ(code.map_length, p.code.map_length);
  EXPECT_EQ(PatchPrefixSize(code), entries_at + code.map_length);
  std::string rewritten = p.source;
  ASSERT_EQ(RewritePatchSource(code, raw + PatchFixedPrefixSize(code),
                               reinterpret_cast<unsigned char*>(&rewritten[0]),
                               static_cast<uint32_t>(rewritten.size())),
            STATUS_OK);
  EXPECT_NE(rewritten, p.source);
  const struct {
    const char* name;
    SourceUse use;
    const std::string* given;
    const std::string* left;
  } uses[] = {{"restored", SourceUse::kRestore, &p.source, &p.source},
              {"used up", SourceUse::kUseUp, &p.source, &rewritten},
              {"rewritten before", SourceUse::kRewritten, &rewritten, &rewritten}};
  for (const auto& u : uses) {
    TempDir dir;
    UniqueFd out(::open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string source = *u.given;
    std::string body = good.substr(PatchPrefixSize(code));
    ASSERT_EQ(ApplyPatchBody(header, code, reinterpret_cast<unsigned char*>(&body[0]),
                             reinterpret_cast<unsigned char*>(&source[0]), out.get(), nullptr,
                             u.use, raw + PatchFixedPrefixSize(code)),
              STATUS_OK)
        << u.name;
    out.reset();
    EXPECT_TRUE(testing_support::ReadFile(dir / "target") == p.target) << u.name;
    EXPECT_TRUE(source == *u.left) << u.name;
  }
  {
    // Without the map's entries there is nothing to rewrite the source with.
    TempDir dir;
    UniqueFd out(::open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string source = p.source;
    std::string body = good.substr(PatchPrefixSize(code));
    EXPECT_EQ(ApplyPatchBody(header, code, reinterpret_cast<unsigned char*>(&body[0]),
                             reinterpret_cast<unsigned char*>(&source[0]), out.get()),
              STATUS_BAD_DATA);
    EXPECT_EQ(source, p.source);
  }
  auto with = [&good](size_t offset, uint32_t value) {
    std::string patch = good;
    PutBe32(&patch, offset, value);
    return patch;
  };
  const struct {
    const char* name;
    std::string patch;
    const char* step;
    int status;
  } cases[] = {
      {"length not a multiple of 8", with(length_at, 20), "ReadDiffHeader", STATUS_BAD_DATA},
      {"longer than the longest map", with(length_at, kMaxAddressMapLength + 8),
       "ReadDiffHeader", STATUS_BAD_DATA},
      {"longer than the patch holds", with(length_at, 32), "ReadDiffHeader", STATUS_BAD_DATA},
      {"a step of 0 after the first entry", with(entries_at + 8, 0), "ApplyDiff",
       STATUS_BAD_DATA},
      {"addresses past 2^32", with(entries_at + 16, 0xFFFFF000u), "ApplyDiff", STATUS_BAD_DATA},
      {"cut within its length", good.substr(0, length_at + 2), "ReadDiffHeader",
       STATUS_READ_ERROR},
      {"cut within its entries", good.substr(0, entries_at + 4), "ReadDiffHeader",
       STATUS_BAD_DATA},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, p.source, c.patch);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.failed_step, c.step) << c.name;
    EXPECT_EQ(r.output, "") << c.name << ": nothing is written";
  }
}

// A target of several MiB passes through the writing buffer in pieces: code ranges that cross
// the pieces' boundaries are rewritten back as a whole, a triple refused at the end of it leaves
// nothing written, and the source buffer comes back as it was unless the caller is done with it.
TEST(ExecutablePatch, LargeTargetsPassThroughInPieces) {
  const std::string header(96, 'H');
  Programs p;
  p.source = header + CodeLike(size_t{3} << 20, 0x1000, 2);
  p.target = header + std::string(7, '\x90') + CodeLike((size_t{3} << 20) + 1000, 0x1007, 2);
  p.code.fields = kX86Calls | kX86RipOperands;
  p.code.source.count = 1;
  p.code.source.range[0] = {96, uint32_t{3} << 20, 0x1000};
  const uint32_t mib = uint32_t{1} << 20;
  p.code.target.count = 3;
  p.code.target.range[0] = {96, mib - 98, 0x1000};        // ends 2 bytes before a MiB
  p.code.target.range[1] = {mib - 2, 5, 0x2000};          // across it
  p.code.target.range[2] = {mib + 3, 2 * mib, 0x300000};  // across the next two
  // A call whose displacement the first MiB's end cuts.
  p.target.replace(mib - 2, 5, std::string("\xE8\x10\x00\x00\x00", 5));
  const std::string patch = ExecutablePatch(p.source, p.target, p.code);
  {
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, p.source, patch);
    ASSERT_EQ(r.status, STATUS_OK) << r.failed_step;
    EXPECT_TRUE(r.output == p.target);
  }
  {
    // The one triple copies a byte more than the extra block holds.
    std::string bad = patch;
    const size_t triple = PatchPrefixSize(p.code);
    PutBe32(&bad, triple + 4,
            LoadBe32(reinterpret_cast<const unsigned char*>(bad.data()) + triple + 4) + 1);
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, p.source, bad);
    EXPECT_EQ(r.status, STATUS_BAD_DATA);
    EXPECT_EQ(r.output, "") << "nothing is written";
  }
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(patch.data());
  DiffHeader header_read;
  PatchCode code;
  ASSERT_EQ(ParsePatchPrefix(raw, patch.size(), &header_read, &code), STATUS_OK);
  std::string rewritten = p.source;
  EncodeX86Code(reinterpret_cast<unsigned char*>(&rewritten[0]), p.code.source, p.code.fields);
  struct Use {
    const char* name;
    SourceUse use;
    const std::string* given;
    const std::string* left;
  };
  for (const Use& u : {Use{"restored", SourceUse::kRestore, &p.source, &p.source},
                       Use{"used up", SourceUse::kUseUp, &p.source, &rewritten},
                       Use{"rewritten before", SourceUse::kRewritten, &rewritten, &rewritten}}) {
    TempDir dir;
    UniqueFd out(::open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    std::string source = *u.given;
    std::string body = patch.substr(PatchPrefixSize(code));
    ASSERT_EQ(ApplyPatchBody(header_read, code, reinterpret_cast<unsigned char*>(&body[0]),
                             reinterpret_cast<unsigned char*>(&source[0]), out.get(), nullptr,
                             u.use),
              STATUS_OK)
        << u.name;
    out.reset();
    EXPECT_TRUE(testing_support::ReadFile(dir / "target") == p.target) << u.name;
    EXPECT_TRUE(source == *u.left) << u.name;
  }
}

TEST(ExecutablePatch, OnlyTheNewParserKnowsTheTag) {
  const Programs p = MovedCode();
  const std::string patch = ExecutablePatch(p.source, p.target, p.code);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(patch.data());
  DiffHeader header;
  EXPECT_EQ(ParseDiffHeader(raw, &header), STATUS_BAD_DATA);
  PatchCode code;
  ASSERT_EQ(ParsePatchPrefix(raw, patch.size(), &header, &code), STATUS_OK);
  EXPECT_EQ(PatchPrefixSize(code), kFirstRange + 2 * kCodeRangeSize);
  EXPECT_EQ(code.fields, p.code.fields);
  EXPECT_EQ(header.source_length, p.source.size());
  EXPECT_EQ(header.target_length, p.target.size());
  EXPECT_EQ(code.target.range[0].length, 4007u);
  // A KTDIFF10 patch parses as before, without a table.
  const std::string plain = ktdiff_test::BuildPatch("abc", "", "", "");
  ASSERT_EQ(ParsePatchPrefix(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                             &header, &code),
            STATUS_OK);
  EXPECT_EQ(code.fields, 0u);
  EXPECT_EQ(PatchPrefixSize(code), size_t{kDiffHeaderSize});
}

}  // namespace
