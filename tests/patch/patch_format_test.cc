/*
 * Runs the KTDIFF10 patch code bottom up: first the checksum, then header parsing, then loading
 * the source, then applying the triples. Most tests are tables of cases whose inputs are written
 * as real files in a TempDir, because the functions take file descriptors and their results depend
 * on file size and file offset. The steps build on each other: ReadDiffHeader must leave the
 * descriptor at byte 32, LoadSourceFile checks the old file against the header's length and CRC,
 * and ApplyDiff reads the body from where the header ended. The tables fix the exact status of
 * each failure and how much output remains after it.
 */
#include "patch/patch_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "test_support.h"

using ktdiff_test::ApplyResult;
using ktdiff_test::ApplyToFiles;
using ktdiff_test::BuildPatch;
using ktdiff_test::PutBe32;
using ktdiff_test::Triples;
using testing_support::Bzip2Compress;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Passes the count explicitly, since a literal of NUL bytes would end at the first one when
// converted to a string. As a diff block, zeros leave the added source bytes unchanged, so the
// expected output can be read straight from the source.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// ---------------------------------------------------------------------------------------------
// ComputeCrc32

TEST(ComputeCrc32Test, CheckValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  // Empty input must give 0: the tables for the header and the source file both describe an empty
  // source by length 0 and CRC 0.
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xFC891918u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeCrc32(c.input.data(), static_cast<uint32_t>(c.input.size())), c.crc)
        << "input \"" << c.input << "\"";
  }
}

// A bzip2 stream of one block carries the block's CRC-32/BZIP2 of the uncompressed bytes right
// after the block magic (stream header "BZh9" (4) + block magic (6) = offset 10). The real library
// is an independent reference for every table entry and for long inputs.
TEST(ComputeCrc32Test, AgreesWithTheBlockChecksumOfTheBzip2Library) {
  // The largest size still fits one block at level 9 (900,000 bytes), so the stream holds a single
  // block checksum to compare with. The size also serves as the random seed, which makes each run
  // repeat the same data.
  for (size_t size : {size_t{1}, size_t{2}, size_t{255}, size_t{4096}, size_t{200000}}) {
    std::string data = RandomBytes(size, static_cast<unsigned>(size));
    std::string stream = Bzip2Compress(data);
    // 14 is the 10 bytes before the checksum plus its 4 bytes. It has to be an ASSERT, since the
    // reads below would otherwise go past the end of a short stream.
    ASSERT_GE(stream.size(), 14u);
    ASSERT_EQ(stream.substr(4, 6), "\x31\x41\x59\x26\x53\x59") << "size " << size;
    uint32_t stored = LoadBe32(reinterpret_cast<const unsigned char*>(stream.data()) + 10);
    EXPECT_EQ(ComputeCrc32(data.data(), static_cast<uint32_t>(size)), stored) << "size " << size;
  }
}

// ---------------------------------------------------------------------------------------------
// ReadDiffHeader

// source "ABCD", one triple adding 4 diff bytes, no extra: 32 + 12 + 4 = 48 bytes.
std::string ValidPatch() { return BuildPatch("ABCD", Triples({{4, 0, 0}}), "\1\1\1\1", ""); }

// The tag must be exactly 8 characters: replace() swaps 8 bytes for the whole string, so another
// length would shift the fields behind it.
std::string WithTag(const char* tag) {
  std::string p = ValidPatch();
  p.replace(0, 8, tag);
  return p;
}

// Changes only the three length fields at offsets 20, 24 and 28. The body keeps its 16 bytes, so
// lengths that do not add up to 16 contradict the file size.
std::string WithLengths(uint32_t control, uint32_t diff, uint32_t extra) {
  std::string p = ValidPatch();
  PutBe32(&p, 20, control);
  PutBe32(&p, 24, diff);
  PutBe32(&p, 28, extra);
  return p;
}

TEST(ReadDiffHeaderTest, RejectTable) {
  struct Case {
    const char* name;
    std::string patch;
    int status;
  };
  // The two error codes separate at 32 bytes. A file too short to hold the header is a read error;
  // once the header is complete, a wrong tag, lengths that do not match the file size, or a
  // control block that is not a multiple of 12 bytes is bad data.
  const Case cases[] = {
      {"empty file", "", STATUS_READ_ERROR},
      {"31 bytes", ValidPatch().substr(0, 31), STATUS_READ_ERROR},
      {"tag in lower case", WithTag("ktdiff10"), STATUS_BAD_DATA},
      {"one letter of the tag in lower case", WithTag("KTDIFf10"), STATUS_BAD_DATA},
      {"last tag byte differs", WithTag("KTDIFF11"), STATUS_BAD_DATA},
      {"header alone", ValidPatch().substr(0, 32), STATUS_BAD_DATA},
      {"one byte short", ValidPatch().substr(0, 47), STATUS_BAD_DATA},
      {"one byte long", ValidPatch() + "x", STATUS_BAD_DATA},
      // 12 + 0xFFFFFFFF + 5 is 16 in 32-bit arithmetic, which would match the 48-byte file.
      {"lengths that wrap around in 32 bits", WithLengths(12, 0xFFFFFFFFu, 5), STATUS_BAD_DATA},
      {"all lengths at their maximum", WithLengths(UINT32_MAX, UINT32_MAX, UINT32_MAX),
       STATUS_BAD_DATA},
      {"control block of 13 bytes", BuildPatch("ABCD", Triples({{4, 0, 0}}) + "x", "", ""),
       STATUS_BAD_DATA},
      {"control block of 11 bytes", BuildPatch("ABCD", Triples({{4, 0, 0}}).substr(0, 11), "", ""),
       STATUS_BAD_DATA},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "patch", c.patch);
    UniqueFd fd(::open((dir / "patch").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    DiffHeader header;
    EXPECT_EQ(ReadDiffHeader(fd.get(), &header), c.status) << c.name;
  }
}

TEST(ReadDiffHeaderTest, AcceptsWellFormedHeadersInHostOrder) {
  struct Case {
    const char* name;
    std::string patch;
    DiffHeader expected;
  };
  std::string unused_target = ValidPatch();
  // Offset 16 is target_length, stored big-endian. The four bytes all differ, so a missing or
  // wrong byte swap cannot go unnoticed, and the value has nothing to do with the 4 bytes this
  // patch produces.
  PutBe32(&unused_target, 16, 0xDEADBEEFu);
  const uint32_t crc = ComputeCrc32("ABCD", 4);
  // The expected tag is left empty because the loop compares the tag with a literal instead. In
  // the third case the file is 32 + 0 + 2 + 3 = 37 bytes: a patch without triples is still well
  // formed when its lengths add up.
  const Case cases[] = {
      {"one triple", ValidPatch(), {{}, 4, crc, 0, 12, 4, 0}},
      {"any target_length", unused_target, {{}, 4, crc, 0xDEADBEEFu, 12, 4, 0}},
      {"empty control block", BuildPatch("ABCD", "", "dd", "eee", 7), {{}, 4, crc, 7, 0, 2, 3}},
      {"empty source, only extra bytes", BuildPatch("", Triples({{0, 3, 0}}), "", "new"),
       {{}, 0, 0, 0, 12, 0, 3}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "patch", c.patch);
    UniqueFd fd(::open((dir / "patch").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    DiffHeader h;
    ASSERT_EQ(ReadDiffHeader(fd.get(), &h), STATUS_OK) << c.name;
    // Takes exactly 8 bytes, so the comparison does not depend on a terminating NUL after the tag.
    EXPECT_EQ(std::string(h.tag, 8), "KTDIFF10") << c.name;
    EXPECT_EQ(h.source_length, c.expected.source_length) << c.name;
    EXPECT_EQ(h.source_crc, c.expected.source_crc) << c.name;
    EXPECT_EQ(h.target_length, c.expected.target_length) << c.name;
    EXPECT_EQ(h.control_length, c.expected.control_length) << c.name;
    EXPECT_EQ(h.diff_length, c.expected.diff_length) << c.name;
    EXPECT_EQ(h.extra_length, c.expected.extra_length) << c.name;
    // ApplyDiff gets the same descriptor without a new seek, so any read beyond the header would
    // make it take body bytes for the wrong block.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 32) << c.name << ": body must start where left";
  }
}

// ---------------------------------------------------------------------------------------------
// LoadSourceFile

// What the file to be patched holds against what the header was made for. The format logs
// nothing: the patch action says why.
TEST(LoadSourceFileTest, Table) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;      // what the file to be patched holds
    std::string expected;  // the bytes the header was made for
    int open_flags;
    int status;
    bool allocated;  // whether a buffer was put into the slot
  };
  // Three full reads and a short one of 5 bytes. The changed byte below sits in the third read, so
  // a checksum that covered only the first read would miss it.
  const std::string big = RandomBytes(3 * kSourceReadChunk + 5, 7);
  std::string big_changed = big;
  big_changed[2 * kSourceReadChunk + 1] ^= 0x40;
  // Several of the pieces LoadSourceFile reads and sums at once, the last one short.
  const std::string large = RandomBytes(2 * size_t{kSourceLoadChunk} + 100, 8);
  std::string large_changed = large;
  // The string has 2 * kSourceLoadChunk + 100 bytes, so this index is its very last byte, at the
  // end of the short final piece.
  large_changed[2 * size_t{kSourceLoadChunk} + 99] ^= 0x01;
  // The last column shows the order of the checks. A wrong size is rejected before a buffer
  // exists, while a read failure or a CRC mismatch is found only after allocation and leaves the
  // buffer in the slot. An empty source also gets a non-null buffer.
  const Case cases[] = {
      {"exact file", "hello", "hello", O_RDONLY, STATUS_OK, true},
      {"empty file, zero length and CRC", "", "", O_RDONLY, STATUS_OK, true},
      {"file spanning several reads", big, big, O_RDONLY, STATUS_OK, true},
      {"one byte longer", "hello!", "hello", O_RDONLY, STATUS_BAD_DATA, false},
      {"one byte shorter", "hell", "hello", O_RDONLY, STATUS_BAD_DATA, false},
      {"one changed byte", "hellp", "hello", O_RDONLY, STATUS_CHECKSUM_MISMATCH, true},
      {"changed byte in a later read", big_changed, big, O_RDONLY, STATUS_CHECKSUM_MISMATCH, true},
      {"file of several load pieces", large, large, O_RDONLY, STATUS_OK, true},
      {"changed last byte of the last load piece", large_changed, large, O_RDONLY,
       STATUS_CHECKSUM_MISMATCH, true},
      {"descriptor not open for reading", "hello", "hello", O_WRONLY, STATUS_READ_ERROR, true},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "source", c.file);
    UniqueFd fd(::open((dir / "source").c_str(), c.open_flags));
    ASSERT_TRUE(fd.valid()) << c.name;
    DiffHeader header = {};
    // Length and CRC come from the expected bytes, not from the file, so a case fails exactly
    // where the two differ: "hell" by its size, "hellp" only by its CRC.
    header.source_length = static_cast<uint32_t>(c.expected.size());
    header.source_crc = ComputeCrc32(c.expected.data(), header.source_length);

    // Must start as null, since a non-null slot afterwards is the sign that a buffer was
    // allocated.
    unsigned char* slot = nullptr;
    int status = LoadSourceFile(header, fd.get(), &slot);
    MallocBuffer<unsigned char> owned(slot);  // the caller frees, whatever the outcome
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(slot != nullptr, c.allocated) << c.name;
    if (status == STATUS_OK) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(slot), c.file.size()), c.file) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ApplyDiff, through the whole sequence on real files

TEST(ApplyDiffTest, Table) {
  struct Case {
    const char* name;
    std::string source;
    std::string control;
    std::string diff;
    std::string extra;
    int status;
    std::string output;  // what the output file holds afterwards, also after a failure
  };
  // A triple is {add, copy, seek}: add that many diff bytes to source bytes modulo 256, copy from
  // the extra block, then move the source position relative to where the add ended. With "ABCDEF",
  // {3,0,-3} writes ABC and returns from 3 to 0, {3,0,-1} writes ABC again and goes to 2, and
  // {2,0,0} writes CD. A position equal to the source length is allowed. Each add or copy is
  // checked before it writes, so a failing triple keeps its add output: "AxBC" ends before the
  // copy of 3 with only 2 extra bytes left.
  const Case cases[] = {
      {"empty control block gives an empty target", "ABC", "", "", "", STATUS_OK, ""},
      {"source 0xF0 plus diff 0x20 is 0x10", "\xF0", Triples({{1, 0, 0}}), "\x20", "", STATUS_OK,
       "\x10"},
      {"diff added to source, then extra copied", "ABCD", Triples({{2, 3, 0}}), "\x01\x02", "xyz",
       STATUS_OK, "BDxyz"},
      {"zero lengths only move the source", "ABCDEFGH", Triples({{0, 0, 5}, {2, 0, 0}}), Zeros(2),
       "", STATUS_OK, "FG"},
      {"negative seek reuses source bytes", "ABCDEF", Triples({{3, 0, -3}, {3, 0, -1}, {2, 0, 0}}),
       Zeros(8), "", STATUS_OK, "ABCABCCD"},
      {"seek to exactly the end", "ABC", Triples({{0, 0, 3}, {0, 2, -1}, {1, 0, 0}}), Zeros(1),
       "xy", STATUS_OK, "xyC"},
      {"empty source, extra only", "", Triples({{0, 3, 0}}), "", "new", STATUS_OK, "new"},
      {"leftover diff and extra bytes are ignored", "ABC", Triples({{1, 1, 0}}), Zeros(3), "xyz",
       STATUS_OK, "Ax"},
      {"seek one past the end", "ABC", Triples({{1, 0, 3}, {0, 1, 0}}), Zeros(1), "x",
       STATUS_BAD_DATA, "A"},
      {"seek below the start", "ABC", Triples({{2, 0, -3}, {0, 1, 0}}), Zeros(2), "x",
       STATUS_BAD_DATA, "AB"},
      {"add after seeking to the end", "ABC", Triples({{0, 1, 3}, {1, 0, 0}}), Zeros(1), "x",
       STATUS_BAD_DATA, "x"},
      {"add past the end of the source", "ABC", Triples({{2, 0, 0}, {2, 0, 0}}), Zeros(4), "",
       STATUS_BAD_DATA, "AB"},
      {"add past the end of the diff block", "ABCDEF", Triples({{2, 0, 0}, {3, 0, 0}}), Zeros(4),
       "", STATUS_BAD_DATA, "AB"},
      {"copy past the extra block, after its add bytes", "ABC", Triples({{1, 1, 0}, {2, 3, 0}}),
       Zeros(3), "xyz", STATUS_BAD_DATA, "AxBC"},
      {"add_length at its maximum", "ABC", Triples({{UINT32_MAX, 0, 0}}), Zeros(3), "",
       STATUS_BAD_DATA, ""},
      {"copy_length at its maximum", "ABC", Triples({{1, UINT32_MAX, 0}}), Zeros(1), "xyz",
       STATUS_BAD_DATA, "A"},
      {"largest forward seek", "ABC", Triples({{1, 0, INT32_MAX}}), Zeros(1), "", STATUS_BAD_DATA,
       "A"},
      {"largest backward seek", "ABC", Triples({{3, 0, INT32_MIN}}), Zeros(3), "", STATUS_BAD_DATA,
       "ABC"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string patch = BuildPatch(c.source, c.control, c.diff, c.extra);
    ApplyResult r = ApplyToFiles(dir, c.source, patch);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The failing step must be ApplyDiff itself. This proves that the header and the source were
    // accepted and that the status comes from the triples.
    EXPECT_EQ(r.failed_step, c.status == STATUS_OK ? "" : "ApplyDiff") << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// A header handed to ApplyDiff is checked again, so a malformed one writes nothing.
TEST(ApplyDiffTest, MalformedHeaderWritesNothing) {
  struct Case {
    const char* name;
    void (*tamper)(DiffHeader*);
  };
  // The patch copies "x" from the extra block "xy".
  const std::string source = "ABC";
  const std::string patch = BuildPatch(source, Triples({{0, 1, 0}}), "", "xy");
  const Case cases[] = {
      // Read as 13 control bytes the triple would still copy one byte ("y").
      {"control block not a whole number of triples",
       [](DiffHeader* h) {
         // 13 + 0 + 1 is the same 14 body bytes as the original 12 + 0 + 2, so the size check
         // still passes and only the rule of 12 bytes per triple is broken.
         h->control_length = 13;
         h->extra_length = 1;
       }},
      {"body longer than the file", [](DiffHeader* h) { h->extra_length += 1; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ApplyResult r = ApplyToFiles(dir, source, patch, c.tamper);
    EXPECT_EQ(r.status, STATUS_BAD_DATA) << c.name;
    EXPECT_EQ(r.output, "") << c.name;
  }
}

TEST(ApplyDiffTest, ReadAndWriteFailures) {
  TempDir dir;
  const std::string source = "ABC";
  WriteFile(dir / "patch", BuildPatch(source, Triples({{3, 1, 0}}), Zeros(3), "x"));
  // Filled once from a valid patch and reused for all cases, so a failure can come only from the
  // descriptors passed in.
  DiffHeader header;
  {
    UniqueFd fd(::open((dir / "patch").c_str(), O_RDONLY));
    ASSERT_EQ(ReadDiffHeader(fd.get(), &header), STATUS_OK);
  }
  const unsigned char* src = reinterpret_cast<const unsigned char*>(source.data());
  struct Case {
    const char* name;
    std::string patch_path;  // opened read-only, moved past the header if a file
    std::string out_path;
    int out_flags;
    int status;
  };
  // A directory can be opened read-only, but read() on it fails. /dev/full accepts the open and
  // refuses every write for lack of space. The last case opens its output read-only, so write()
  // fails on it.
  const Case cases[] = {
      {"body cannot be read", dir.path(), dir / "out", O_WRONLY | O_CREAT, STATUS_READ_ERROR},
      {"device full", dir / "patch", "/dev/full", O_WRONLY, STATUS_WRITE_ERROR},
      {"output not open for writing", dir / "patch", dir / "patch", O_RDONLY, STATUS_WRITE_ERROR},
  };
  for (const Case& c : cases) {
    UniqueFd patch_fd(::open(c.patch_path.c_str(), O_RDONLY));
    ASSERT_TRUE(patch_fd.valid()) << c.name;
    // Each case opens a new descriptor at offset 0, so the header has to be skipped by hand before
    // ApplyDiff reads the body.
    if (c.patch_path != dir.path()) {
      ASSERT_EQ(::lseek(patch_fd.get(), 32, SEEK_SET), 32);
    }
    UniqueFd out_fd(::open(c.out_path.c_str(), c.out_flags, 0644));
    ASSERT_TRUE(out_fd.valid()) << c.name;
    EXPECT_EQ(ApplyDiff(header, patch_fd.get(), src, out_fd.get()), c.status) << c.name;
  }
}

// Every cut and every single-bit flip of a small valid patch ends in a status, never a crash or a
// read outside the buffers (run under the sanitizers to see the latter).
TEST(ApplyDiffTest, CorruptionSweep) {
  const std::string source = "The quick brown fox jumps over the lazy dog";
  // The patch is 32 + 36 + 23 + 5 = 96 bytes, small enough to try all 768 bits. The source
  // position goes 0 to 10, seeks to 16, adds to 21, seeks back to 1 and ends at 9, so both seek
  // directions and all three blocks are in use.
  const std::string patch =
      BuildPatch(source, Triples({{10, 3, 6}, {5, 0, -20}, {8, 2, 0}}), Zeros(23), "abcde");
  TempDir dir;
  // The intact patch must work first; otherwise the failures expected below would prove nothing
  // about the damage.
  ASSERT_EQ(ApplyToFiles(dir, source, patch).status, STATUS_OK);
  for (size_t cut = 0; cut < patch.size(); ++cut) {
    ApplyResult r = ApplyToFiles(dir, source, patch.substr(0, cut));
    // Below 32 bytes the header itself is incomplete. From 32 on it reads fully, but its lengths
    // ask for more body than is left, so the cut is caught before any output is made.
    EXPECT_EQ(r.status, cut < 32 ? STATUS_READ_ERROR : STATUS_BAD_DATA) << "cut at " << cut;
    EXPECT_EQ(r.failed_step, "ReadDiffHeader") << "cut at " << cut;
  }
  for (size_t bit = 0; bit < patch.size() * 8; ++bit) {
    std::string flipped = patch;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    ApplyResult r = ApplyToFiles(dir, source, flipped);
    if (r.status == STATUS_OK) continue;  // a flipped diff or extra byte, or a harmless seek
    // A flip in the stored source CRC gives the checksum mismatch, while damaged structure gives
    // bad data. A read error is not accepted here, because the file keeps its full size.
    EXPECT_TRUE(r.status == STATUS_BAD_DATA || r.status == STATUS_CHECKSUM_MISMATCH)
        << "bit " << bit << ": " << StatusName(r.status);
  }
}

}  // namespace
