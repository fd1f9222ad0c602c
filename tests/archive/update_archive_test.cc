// Extraction of items through UpdateArchive: real bzip2 streams of real data, broken streams,
// items that cannot be read, and the files that extraction creates.
#include "archive/update_archive.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "common/status.h"
#include "raw_archive.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace raw_archive;

// Sets the umask for the scope of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// A real binary of a few MB from the system, compressed by the bzip2 program.
struct RealFile {
  std::string path;
  std::string content;
  std::string bzip2_stream;
};

// The output of a compressor program reading `input` (a file, or standard input fed from it with
// `from_stdin`, so that the program does not know the size); empty when it fails.
std::string CompressedByProgram(const std::vector<std::string>& argv, const std::string& input,
                                bool from_stdin = false) {
  std::string command;
  for (const std::string& a : argv) command += "'" + a + "' ";
  command += from_stdin ? "< '" + input + "'" : "'" + input + "'";
  RunResult r = RunProgram({"/bin/sh", "-c", command});
  EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
  return r.exit_code == 0 ? r.out : std::string();
}

const RealFile& LargeSystemBinary() {
  static const RealFile file = [] {
    RealFile f;
    for (const char* candidate : {"/usr/lib/" UPDATER_MULTIARCH "/libgtk-x11-2.0.so.0",
                                  "/usr/lib/" UPDATER_MULTIARCH "/libstdc++.so.6",
                                  "/usr/lib/" UPDATER_MULTIARCH "/libc.so.6"}) {
      std::string content = ReadFile(candidate);
      if (content.size() < 2000000) continue;
      RunResult r = RunProgram({"/usr/bin/bzip2", "-c", candidate});
      if (r.exit_code != 0) continue;
      f.path = candidate;
      f.content = content;
      f.bzip2_stream = r.out;
      break;
    }
    return f;
  }();
  return file;
}

// Extraction must never wait for input that cannot come: a test that hangs ends the process.
void OnHang(int) {
  const char msg[] = "\nUpdateArchiveTest: extraction did not finish within the time limit\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

class UpdateArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGALRM, OnHang);
    alarm(180);
  }
  void TearDown() override { alarm(0); }
  std::string WriteRaw(const std::string& bytes) {
    std::string path = dir_ / "raw.tov";
    WriteFile(path, bytes);
    return path;
  }
  TempDir dir_;
  UpdateArchive archive_;
};

TEST_F(UpdateArchiveTest, RealStreamsExtractByteForByte) {
  const RealFile& binary = LargeSystemBinary();
  ASSERT_FALSE(binary.content.empty()) << "no system binary of 2 MB or more to compress";
  std::string text;
  while (text.size() < 3000000) text += "line " + std::to_string(text.size() % 997) + "\n";
  WriteFile(dir_ / "text", text);
  const std::string zeros(20 << 20, '\0');
  WriteFile(dir_ / "zeros", zeros);
  WriteFile(dir_ / "binary", binary.content);  // a copy: the system's path may be a link
  // A patch-like item: xz blocks of different filters in one stream, as the tool writes them.
  std::string patch_like, patch_content;
  {
    ItemCompression how;
    how.xz_blocks = {{4000, XzContent::kRecords},
                     {1000000, XzContent::kSparse},
                     {1000000 + binary.content.size() / 2, XzContent::kX86Code}};
    std::string data = RandomBytes(4000, 3) + std::string(996000, '\0') +
                       binary.content.substr(0, binary.content.size() / 2);
    for (size_t i = 4000; i < 1000000; i += 91) data[i] = static_cast<char>(i % 7);
    std::vector<unsigned char> out;
    bool fits = false;
    ASSERT_EQ(CompressItem(ItemCodec::kXz, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), how, &out, &fits),
              STATUS_OK);
    patch_like = std::string(out.begin(), out.end());
    patch_content = data;
  }
  struct Case {
    std::string name;
    std::string content;
    std::string stored;  // the stream; empty: compress `content` with the bzip2 library
  };
  const std::vector<Case> cases = {
      {"system binary, bzip2 program", binary.content, binary.bzip2_stream},
      {"empty", "", ""},
      {"one line", "add bin/app\n", ""},
      {"random 300 KB", RandomBytes(300000, 7), ""},
      // 8 KB of stored bytes expand to megabytes: many output chunks per input chunk.
      {"zeros 20 MB", zeros, ""},
      {"repeated text 3 MB, many blocks", text, ""},
      // xz and zstd streams made by the libraries as the package tool makes them ...
      {"xz library: system binary", binary.content, XzCompress(binary.content)},
      {"xz library: empty", "", XzCompress("")},
      {"xz library: one line", "add bin/app\n", XzCompress("add bin/app\n")},
      {"xz library: zeros 20 MB", zeros, XzCompress(zeros)},
      {"xz library: blocks of different filters", patch_content, patch_like},
      {"zstd library: system binary", binary.content, ZstdCompress(binary.content)},
      {"zstd library: empty", "", ZstdCompress("")},
      {"zstd library: one line", "add bin/app\n", ZstdCompress("add bin/app\n")},
      {"zstd library: zeros 20 MB", zeros, ZstdCompress(zeros)},
      {"zstd library: random 300 KB", RandomBytes(300000, 8), ZstdCompress(RandomBytes(300000, 8))},
      // ... and by the programs, with their own settings.
      {"xz program -9e", binary.content, CompressedByProgram({"xz", "-9e", "-c"}, binary.path)},
      {"xz program --x86, from a pipe", binary.content,
       CompressedByProgram({"xz", "--x86", "--lzma2=preset=6", "-c"}, binary.path, true)},
      {"xz program, 256 KiB blocks, sha256", text,
       CompressedByProgram({"xz", "--block-size=256KiB", "--check=sha256", "-c"}, dir_ / "text")},
      {"xz program, no check", zeros,
       CompressedByProgram({"xz", "-0", "--check=none", "-c"}, dir_ / "zeros")},
      {"zstd program -19", binary.content,
       CompressedByProgram({"zstd", "-19", "-c"}, dir_ / "binary")},
      {"zstd program --long=26, from a pipe", text,
       CompressedByProgram({"zstd", "--long=26", "-c"}, dir_ / "text", true)},
      {"zstd program -1, no checksum, from a pipe", zeros,
       CompressedByProgram({"zstd", "-1", "--no-check", "-c"}, dir_ / "zeros", true)},
  };
  std::vector<PackageItem> items;
  for (const Case& c : cases) {
    items.push_back({c.name, c.stored.empty() ? Bzip2Compress(c.content) : c.stored, 0644, true});
  }
  WriteArchive(dir_ / "a.tov", items);
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);
  // Backwards, so no extraction can lean on where the previous read left the stream.
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
    std::string out = dir_ / "out";
    ASSERT_EQ(archive_.Extract(c->name.c_str(), out.c_str()), STATUS_OK) << c->name;
    std::string got = ReadFile(out);
    EXPECT_EQ(got.size(), c->content.size()) << c->name;
    EXPECT_TRUE(got == c->content) << c->name;
    // Read whole into a buffer of exactly its size (zstd then decodes into the buffer itself,
    // between two streamed extractions); one byte less or more is bad data.
    const size_t size = c->content.size();
    std::vector<char> buffer(size + 1);
    EXPECT_EQ(archive_.ReadItemExactly(c->name.c_str(), buffer.data(), size), STATUS_OK)
        << c->name;
    EXPECT_TRUE(std::string(buffer.data(), size) == c->content) << c->name;
    if (size > 0) {
      EXPECT_EQ(archive_.ReadItemExactly(c->name.c_str(), buffer.data(), size - 1),
                STATUS_BAD_DATA)
          << c->name << ": a byte less";
    }
    EXPECT_EQ(archive_.ReadItemExactly(c->name.c_str(), buffer.data(), size + 1), STATUS_BAD_DATA)
        << c->name << ": a byte more";
  }
}

TEST_F(UpdateArchiveTest, StreamsEndWhereTheyEndOrFail) {
  const std::string text = "the quick brown fox jumps over the lazy dog\n";
  const std::string bz_text = Bzip2Compress(text);
  const std::string multi = RandomBytes(450000, 3);
  const std::string bz_multi = Bzip2Compress(multi, 1);  // 100 KB blocks
  std::string corrupt = Bzip2Compress(std::string(5000, 'x') + text);
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x10);
  const std::string xz_text = XzCompress(text), zstd_text = ZstdCompress(text);
  const std::string xz_multi = XzCompress(multi), zstd_multi = ZstdCompress(multi);
  // A flipped bit in the middle of the compressed data: the stream's own check catches it.
  auto flip = [](std::string s) {
    s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x10);
    return s;
  };
  const std::string body = std::string(5000, 'x') + text;
  struct Case {
    std::string name;
    std::string stored;
    int status;
    std::string output;  // exact output; for failures, the output must be a prefix of it
  };
  const std::vector<Case> cases = {
      {"bytes after the stream", bz_text + "trailing junk", STATUS_OK, text},
      {"two streams: the first only", bz_text + Bzip2Compress("second"), STATUS_OK, text},
      {"not bzip2", "this is plain text, not a compressed stream", STATUS_BAD_DATA, ""},
      {"length 0", "", STATUS_BAD_DATA, ""},
      {"magic only", "BZh9", STATUS_BAD_DATA, ""},
      {"cut by one byte", bz_text.substr(0, bz_text.size() - 1), STATUS_BAD_DATA, text},
      {"cut in half", bz_text.substr(0, bz_text.size() / 2), STATUS_BAD_DATA, text},
      {"several blocks cut late", bz_multi.substr(0, bz_multi.size() * 3 / 4), STATUS_BAD_DATA,
       multi},
      {"corrupt block", corrupt, STATUS_BAD_DATA, std::string(5000, 'x') + text},
      {"xz: bytes after the stream", xz_text + "trailing junk", STATUS_OK, text},
      {"xz: two streams: the first only", xz_text + XzCompress("second"), STATUS_OK, text},
      {"xz: magic only", std::string(reinterpret_cast<const char*>(kXzMagic), 6), STATUS_BAD_DATA,
       ""},
      {"xz: cut by one byte", xz_text.substr(0, xz_text.size() - 1), STATUS_BAD_DATA, text},
      {"xz: cut in half", xz_text.substr(0, xz_text.size() / 2), STATUS_BAD_DATA, text},
      {"xz: cut late", xz_multi.substr(0, xz_multi.size() * 3 / 4), STATUS_BAD_DATA, multi},
      {"xz: corrupt", flip(XzCompress(body)), STATUS_BAD_DATA, body},
      {"zstd: bytes after the frame", zstd_text + "trailing junk", STATUS_OK, text},
      {"zstd: two frames: the first only", zstd_text + ZstdCompress("second"), STATUS_OK, text},
      {"zstd: magic only", std::string(reinterpret_cast<const char*>(kZstdMagic), 4),
       STATUS_BAD_DATA, ""},
      {"zstd: cut by one byte", zstd_text.substr(0, zstd_text.size() - 1), STATUS_BAD_DATA, text},
      {"zstd: cut in half", zstd_text.substr(0, zstd_text.size() / 2), STATUS_BAD_DATA, text},
      {"zstd: cut late", zstd_multi.substr(0, zstd_multi.size() * 3 / 4), STATUS_BAD_DATA, multi},
      {"zstd: corrupt", flip(ZstdCompress(body)), STATUS_BAD_DATA, body},
      // The magic of one codec before the data of another, or of none.
      {"xz magic, bzip2 data", std::string(reinterpret_cast<const char*>(kXzMagic), 6) + bz_text,
       STATUS_BAD_DATA, ""},
      {"zstd magic, xz data", std::string(reinterpret_cast<const char*>(kZstdMagic), 4) + xz_text,
       STATUS_BAD_DATA, ""},
      {"zstd skippable frame", std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8) + zstd_text,
       STATUS_BAD_DATA, ""},
      {"three bytes", "BZh", STATUS_BAD_DATA, ""},
  };
  std::vector<PackageItem> items;
  for (const Case& c : cases) items.push_back({c.name, c.stored, 0644, true});
  WriteArchive(dir_ / "a.tov", items);
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);
  for (const Case& c : cases) {
    std::string out = dir_ / "out";
    EXPECT_EQ(archive_.Extract(c.name.c_str(), out.c_str()), c.status) << c.name;
    ASSERT_TRUE(FileExists(out)) << c.name;
    std::string got = ReadFile(out);
    if (c.status == STATUS_OK) {
      EXPECT_EQ(got, c.output) << c.name;
    } else {
      EXPECT_EQ(c.output.compare(0, got.size(), got), 0) << c.name << ": not a prefix";
    }
    // The same read whole into a buffer of the content's size.
    std::vector<char> buffer(c.output.size());
    EXPECT_EQ(archive_.ReadItemExactly(c.name.c_str(), buffer.data(), buffer.size()), c.status)
        << c.name << ": read whole";
  }
  // The late cut keeps the complete blocks before it.
  EXPECT_EQ(archive_.Extract("several blocks cut late", (dir_ / "out").c_str()), STATUS_BAD_DATA);
  EXPECT_GE(ReadFile(dir_ / "out").size(), 200000u);
}

// Every cut of a stream of each codec, at every length: a clean STATUS_BAD_DATA with a prefix of
// the content written, never a hang or a crash; the whole stream extracts.
TEST_F(UpdateArchiveTest, StreamsCutAtEveryLengthFail) {
  const std::string content = RandomBytes(1500, 41) + std::string(3000, 'a') + "end\n";
  const struct {
    const char* codec;
    std::string stream;
  } streams[] = {{"bzip2", Bzip2Compress(content)},
                 {"xz", XzCompress(content)},
                 {"zstd", ZstdCompress(content)}};
  for (const auto& s : streams) {
    std::vector<PackageItem> items;
    for (size_t n = 0; n <= s.stream.size(); ++n) {
      items.push_back({std::to_string(n), s.stream.substr(0, n), 0644, true});
    }
    WriteArchive(dir_ / "cuts.tov", items);
    ASSERT_EQ(archive_.Open((dir_ / "cuts.tov").c_str()), STATUS_OK);
    const std::string out = dir_ / "out";
    for (size_t n = 0; n <= s.stream.size(); ++n) {
      const int status = archive_.Extract(std::to_string(n).c_str(), out.c_str());
      const std::string got = ReadFile(out);
      if (n == s.stream.size()) {
        EXPECT_EQ(status, STATUS_OK) << s.codec << ": the whole stream";
        EXPECT_TRUE(got == content) << s.codec << ": the whole stream";
      } else {
        EXPECT_EQ(status, STATUS_BAD_DATA) << s.codec << ": cut to " << n << " bytes";
        EXPECT_EQ(content.compare(0, got.size(), got), 0)
            << s.codec << ": cut to " << n << " bytes: not a prefix";
      }
    }
    archive_.Close();
  }
}

// Items whose stored bytes cannot be read in full, or not at all; the body ends the file.
TEST_F(UpdateArchiveTest, ItemsThatCannotBeReadFailWithoutHanging) {
  const std::string text(20000, 'q');
  const std::string bz = Bzip2Compress(text);
  const std::string cut = bz.substr(0, bz.size() / 2);
  struct Case {
    std::string name;
    uint64_t body_offset;
    uint32_t length;
    int status;
  };
  // The body holds the whole stream, then (from offset bz.size()) the first half of it.
  const std::vector<Case> cases = {
      {"whole stream", 0, static_cast<uint32_t>(bz.size()), STATUS_OK},
      {"overstated length, stream ends first", 0, 0x7fffffffu, STATUS_OK},
      {"overstated length, file ends first", bz.size(), 0x7fffffffu, STATUS_READ_ERROR},
      {"beyond the end of the file", 1000000, 100, STATUS_READ_ERROR},
      {"starts past 2^31", 0x7ffffff0u, 100, STATUS_READ_ERROR},
      {"length 2^31", 0, 0x80000000u, STATUS_BAD_DATA},
      {"length 2^32 - 1", 0, 0xffffffffu, STATUS_BAD_DATA},
      {"length 0", 0, 0, STATUS_BAD_DATA},
  };
  std::vector<BodyItem> items;
  for (const Case& c : cases) items.push_back({c.name, c.body_offset, c.length});
  ASSERT_EQ(archive_.Open(WriteRaw(IndexFirst(items, bz + cut)).c_str()), STATUS_OK);
  for (const Case& c : cases) {
    std::string out = dir_ / "out";
    EXPECT_EQ(archive_.Extract(c.name.c_str(), out.c_str()), c.status) << c.name;
    if (c.status == STATUS_OK) {
      EXPECT_EQ(ReadFile(out), text) << c.name;
    }
  }
}

TEST_F(UpdateArchiveTest, UnknownNameLeavesTheOutputPathUntouched) {
  WriteArchive(dir_ / "a.tov", {{"present", "data"}});
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);
  WriteFile(dir_ / "existing", "keep me", 0600);
  for (const char* name : {"absent", "Present", "present/", ""}) {
    EXPECT_EQ(archive_.Extract(name, (dir_ / "existing").c_str()), STATUS_READ_ERROR) << name;
    EXPECT_EQ(archive_.Extract(name, (dir_ / "new").c_str()), STATUS_READ_ERROR) << name;
  }
  EXPECT_EQ(ReadFile(dir_ / "existing"), "keep me");
  EXPECT_EQ(FileMode(dir_ / "existing"), 0600);
  EXPECT_FALSE(FileExists(dir_ / "new"));
}

TEST_F(UpdateArchiveTest, NewFilesGetTheItemsFlagsLessTheUmaskExistingOnesKeepTheirMode) {
  ScopedUmask mask(027);
  WriteArchive(dir_ / "a.tov", {{"exec", "#!/bin/sh\n", 0777}, {"private", "secret", 0600}});
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);

  ASSERT_EQ(archive_.Extract("exec", (dir_ / "new-exec").c_str()), STATUS_OK);
  EXPECT_EQ(FileMode(dir_ / "new-exec"), 0750);
  ASSERT_EQ(archive_.Extract("private", (dir_ / "new-private").c_str()), STATUS_OK);
  EXPECT_EQ(FileMode(dir_ / "new-private"), 0600);

  WriteFile(dir_ / "old", std::string(100000, 'o'), 0604);
  ASSERT_EQ(archive_.Extract("exec", (dir_ / "old").c_str()), STATUS_OK);
  EXPECT_EQ(FileMode(dir_ / "old"), 0604);
  EXPECT_EQ(ReadFile(dir_ / "old"), "#!/bin/sh\n");
}

TEST_F(UpdateArchiveTest, NotBzip2DataLeavesAnEmptyFile) {
  WriteArchive(dir_ / "a.tov", {{"junk", RandomBytes(20000, 1), 0644, true}});
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);
  WriteFile(dir_ / "out", "previous contents");
  EXPECT_EQ(archive_.Extract("junk", (dir_ / "out").c_str()), STATUS_BAD_DATA);
  EXPECT_TRUE(FileExists(dir_ / "out"));
  EXPECT_EQ(ReadFile(dir_ / "out"), "");
}

// A stored item (the bytes as they stand, tagged "Z": a KTDIFZ patch) is read whole or in part
// by the readers of patches, which check it themselves; extracting it as a file is bad data,
// unless the caller asks for stored items too (the tools), and a stored item's length is its
// stated size.
TEST_F(UpdateArchiveTest, StoredItemsAreReadOnlyAsPatches) {
  const std::string stored = "Z" + RandomBytes(3000, 2);
  WriteArchive(dir_ / "a.tov", {{"p", stored, 0644, true}});
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);
  char head[10];
  size_t got = 0;
  ASSERT_EQ(archive_.ReadItemPrefix("p", head, sizeof head, &got), STATUS_OK);
  EXPECT_EQ(std::string(head, got), stored.substr(0, 10));
  std::string whole(stored.size(), '\0');
  ASSERT_EQ(archive_.ReadItemExactly("p", &whole[0], whole.size()), STATUS_OK);
  EXPECT_TRUE(whole == stored);
  EXPECT_EQ(archive_.ReadItemExactly("p", &whole[0], whole.size() - 1), STATUS_BAD_DATA);
  uint64_t size = 0, stored_length = 0;
  bool known = false;
  ASSERT_EQ(archive_.CheckItem("p", &size), STATUS_OK);
  EXPECT_EQ(size, stored.size());
  ASSERT_EQ(archive_.StatedItemSize("p", &size, &known, &stored_length), STATUS_OK);
  EXPECT_TRUE(known);
  EXPECT_EQ(size, stored.size());
  EXPECT_EQ(archive_.Extract("p", (dir_ / "out").c_str()), STATUS_BAD_DATA);
  EXPECT_EQ(ReadFile(dir_ / "out"), "");
  ASSERT_EQ(archive_.Extract("p", (dir_ / "out").c_str(), true), STATUS_OK);
  EXPECT_TRUE(ReadFile(dir_ / "out") == stored);
}

TEST_F(UpdateArchiveTest, OutputThatCannotBeWrittenIsAWriteError) {
  WriteArchive(dir_ / "a.tov", {{"small", "a few bytes"}, {"large", RandomBytes(100000, 2)}});
  ASSERT_EQ(archive_.Open((dir_ / "a.tov").c_str()), STATUS_OK);
  EXPECT_EQ(archive_.Extract("small", (dir_ / "no/such/dir/file").c_str()), STATUS_WRITE_ERROR);
  EXPECT_FALSE(FileExists(dir_ / "no"));
  EXPECT_EQ(archive_.Extract("small", dir_.path().c_str()), STATUS_WRITE_ERROR);  // a directory
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Large output fails in a write of a chunk; a few bytes fail when the stream is closed.
  EXPECT_EQ(archive_.Extract("large", "/dev/full"), STATUS_WRITE_ERROR);
  EXPECT_EQ(archive_.Extract("small", "/dev/full"), STATUS_WRITE_ERROR);
}

// Items that decode to several MiB are decoded on a helper thread while the output is written:
// each codec gives the content byte for byte; a stream cut short fails with the output a prefix
// of the content; output that cannot be written fails as a write error, and nothing hangs.
TEST_F(UpdateArchiveTest, LargeItemsDecodeWhileWritten) {
  // The random part keeps every stream (and three quarters of it) above a MiB of stored bytes.
  std::string content = RandomBytes((3 << 19) + 1000, 51);
  while (content.size() < (size_t{5} << 20)) content += "text " + std::to_string(content.size()) + "\n";
  struct Case {
    const char* codec;
    std::string stream;
  };
  const Case cases[] = {{"bzip2", Bzip2Compress(content)},
                        {"xz", XzCompress(content)},
                        {"zstd", ZstdCompress(content)}};
  std::vector<PackageItem> items;
  for (const Case& c : cases) {
    items.push_back({std::string(c.codec), c.stream, 0644, true});
    items.push_back({std::string(c.codec) + " cut", c.stream.substr(0, c.stream.size() * 3 / 4),
                     0644, true});
  }
  WriteArchive(dir_ / "large.tov", items);
  ASSERT_EQ(archive_.Open((dir_ / "large.tov").c_str()), STATUS_OK);
  const std::string out = dir_ / "out";
  for (const Case& c : cases) {
    ASSERT_EQ(archive_.Extract(c.codec, out.c_str()), STATUS_OK) << c.codec;
    EXPECT_TRUE(ReadFile(out) == content) << c.codec;
    const std::string cut = std::string(c.codec) + " cut";
    EXPECT_EQ(archive_.Extract(cut.c_str(), out.c_str()), STATUS_BAD_DATA) << cut;
    const std::string got = ReadFile(out);
    EXPECT_GT(got.size(), 0u) << cut;
    EXPECT_EQ(content.compare(0, got.size(), got), 0) << cut << ": not a prefix";
    if (FileExists("/dev/full")) {
      EXPECT_EQ(archive_.Extract(c.codec, "/dev/full"), STATUS_WRITE_ERROR) << c.codec;
    }
  }
}

TEST_F(UpdateArchiveTest, HolderOpensClosesAndReplaces) {
  WriteArchive(dir_ / "one.tov", {{"only-in-one", "1"}, {"both", "from one"}});
  WriteArchive(dir_ / "two.tov", {{"both", "from two"}});
  std::string out = dir_ / "out";

  // Nothing held: extraction fails and touches nothing; closing does nothing.
  archive_.Close();
  EXPECT_EQ(archive_.Extract("both", out.c_str()), STATUS_READ_ERROR);
  EXPECT_FALSE(FileExists(out));

  ASSERT_EQ(archive_.Open((dir_ / "one.tov").c_str()), STATUS_OK);
  ASSERT_EQ(archive_.Extract("both", out.c_str()), STATUS_OK);
  EXPECT_EQ(ReadFile(out), "from one");

  ASSERT_EQ(archive_.Open((dir_ / "two.tov").c_str()), STATUS_OK);
  EXPECT_EQ(archive_.Extract("only-in-one", out.c_str()), STATUS_READ_ERROR);
  ASSERT_EQ(archive_.Extract("both", out.c_str()), STATUS_OK);
  EXPECT_EQ(ReadFile(out), "from two");

  // A failed open while one is held leaves none held.
  EXPECT_EQ(archive_.Open((dir_ / "missing.tov").c_str()), STATUS_READ_ERROR);
  EXPECT_EQ(archive_.Extract("both", out.c_str()), STATUS_READ_ERROR);
  EXPECT_EQ(ReadFile(out), "from two");

  WriteFile(dir_ / "garbage.tov", "TOV1garbage");
  EXPECT_EQ(archive_.Open((dir_ / "garbage.tov").c_str()), STATUS_READ_ERROR);
  ASSERT_EQ(archive_.Open((dir_ / "one.tov").c_str()), STATUS_OK);
  archive_.Close();
  archive_.Close();
  EXPECT_EQ(archive_.Extract("both", out.c_str()), STATUS_READ_ERROR);
}

// Flipping each bit of the header and index of a small package: the open fails, or every item
// extracts to some item's real content or fails with a status. Never a crash or a hang.
TEST_F(UpdateArchiveTest, BitFlipsInHeaderAndIndexFailCleanly) {
  const std::vector<std::string> contents = {"add app\nremove old\n", std::string(3000, 'z')};
  WriteArchive(dir_ / "a.tov", {{"update.manifest", contents[0]}, {"app", contents[1], 0755}});
  const std::string good = ReadFile(dir_ / "a.tov");
  const uint32_t index_offset = LoadBe32(reinterpret_cast<const unsigned char*>(good.data()) + 4);
  std::vector<size_t> positions;
  for (size_t i = 0; i < kTovHeaderSize; ++i) positions.push_back(i);
  for (size_t i = index_offset; i < good.size(); ++i) positions.push_back(i);

  int opened = 0;
  for (size_t pos : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[pos] = static_cast<char>(bad[pos] ^ (1 << bit));
      if (archive_.Open(WriteRaw(bad).c_str()) != STATUS_OK) continue;
      ++opened;
      for (const char* name : {"update.manifest", "app"}) {
        std::string out = dir_ / "out";
        std::remove(out.c_str());
        int status = archive_.Extract(name, out.c_str());
        if (status == STATUS_OK) {
          chmod(out.c_str(), 0600);  // the flipped flags may have left it unreadable
          std::string got = ReadFile(out);
          EXPECT_TRUE(got == contents[0] || got == contents[1])
              << "byte " << pos << " bit " << bit << " item " << name;
        } else {
          EXPECT_TRUE(status == STATUS_READ_ERROR || status == STATUS_BAD_DATA ||
                      status == STATUS_WRITE_ERROR)
              << status;
        }
      }
      archive_.Close();
    }
  }
  EXPECT_GT(opened, 0);  // flips in lengths, flags and names still open
}

long PeakVirtualKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmPeak:", 7) == 0) kb = std::atol(line + 7);
  }
  std::fclose(f);
  return kb;
}

// Runs `fn` in a child process (whose peak resets to its size at the fork) under an alarm, and
// reports its result and how far its peak virtual size grew.
struct Measured {
  long result = -1;
  long peak_growth_kb = -1;
  int signal = 0;
};

template <typename Fn>
Measured RunInChild(Fn fn) {
  Measured m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    signal(SIGALRM, SIG_DFL);
    alarm(60);  // a hang ends the child with SIGALRM
    long before = PeakVirtualKb();
    long result = fn();
    long msg[2] = {result, PeakVirtualKb() - before};
    _exit(write(fds[1], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg) ? 0 : 1);
  }
  close(fds[1]);
  long msg[2];
  if (read(fds[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg)) {
    m.result = msg[0];
    m.peak_growth_kb = msg[1];
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) m.signal = WTERMSIG(status);
  return m;
}

// Sizes in the file are never trusted for allocations: a forged index size or item length
// fails without reserving memory in proportion to it.
TEST_F(UpdateArchiveTest, HugeSizesFailWithoutReservingMemory) {
  const long kAllowedGrowthKb = 64 * 1024;
  const std::string entry = NamedEntry(8, 4, "item");
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"index size 2^32 - 16", IndexLast("data", entry, 0xfffffff0u)},
      {"index size 2^31", IndexLast("data", entry, 0x80000000u)},
      {"index size 256 MB", IndexLast("data", entry, 256u << 20)},
  };
  for (const Case& c : cases) {
    std::string path = WriteRaw(c.bytes);
    Measured m = RunInChild([&] {
      UpdateArchive holder;
      return static_cast<long>(holder.Open(path.c_str()));
    });
    EXPECT_EQ(m.signal, 0) << c.name;
    EXPECT_EQ(m.result, STATUS_READ_ERROR) << c.name;
    EXPECT_LT(m.peak_growth_kb, kAllowedGrowthKb) << c.name;
  }

  const std::string bz = Bzip2Compress(RandomBytes(50000, 9));
  std::string path = WriteRaw(IndexFirst({{"max", bz.size() / 2, 0x7fffffffu},
                                          {"negative", 0, 0xffffffffu},
                                          {"zero", 0, 0}},
                                         bz));
  for (const char* name : {"max", "negative", "zero"}) {
    Measured m = RunInChild([&] {
      UpdateArchive holder;
      if (holder.Open(path.c_str()) != STATUS_OK) return -1L;
      return static_cast<long>(holder.Extract(name, (dir_ / "out").c_str()));
    });
    EXPECT_EQ(m.signal, 0) << name;
    EXPECT_TRUE(m.result == STATUS_READ_ERROR || m.result == STATUS_BAD_DATA)
        << name << ": " << m.result;
    EXPECT_LT(m.peak_growth_kb, kAllowedGrowthKb) << name;
  }
}

// CRC-32 (IEEE, reflected, as xz uses it for its headers).
uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// `stream` (one xz stream of one LZMA2 block without stored sizes) with the dictionary size
// `code` written into its block header (size = (2 | (code & 1)) << (code / 2 + 11)) and the
// header's CRC made right again, so that only the dictionary is out of bounds.
std::string WithXzDictionary(std::string stream, unsigned char code) {
  constexpr size_t kBlock = 12;  // the stream header
  const size_t header_size = (static_cast<unsigned char>(stream[kBlock]) + 1) * 4;
  EXPECT_EQ(stream[kBlock + 1] & 0xc3, 0) << "one filter, no sizes";
  EXPECT_EQ(stream[kBlock + 2], 0x21) << "LZMA2";
  stream[kBlock + 4] = static_cast<char>(code);
  const uint32_t crc = Crc32(stream.substr(kBlock, header_size - 4));
  for (int k = 0; k < 4; ++k) {
    stream[kBlock + header_size - 4 + k] = static_cast<char>(crc >> (8 * k));
  }
  return stream;
}

// `frame` (a zstd frame with a window descriptor: no single segment) with the window 2^log.
std::string WithZstdWindow(std::string frame, int log) {
  EXPECT_EQ(frame[4] & 0x20, 0) << "the frame has a window descriptor";
  frame[5] = static_cast<char>((log - 10) << 3);
  return frame;
}

// The decoders' memory is bounded: an xz dictionary or a zstd window of at most 64 MiB decodes,
// the next larger one is refused with STATUS_BAD_DATA before anything of its size is reserved.
TEST_F(UpdateArchiveTest, StreamsBeyondTheMemoryBoundsAreRefused) {
  const std::string text = "a stream whose decoder asks for a lot of memory\n";
  const std::string xz = XzCompress(text);
  WriteFile(dir_ / "text", text);
  const std::string zstd =
      CompressedByProgram({"zstd", "--zstd=wlog=20", "-c"}, dir_ / "text", true);
  ASSERT_FALSE(zstd.empty());
  struct Case {
    std::string name;
    std::string stored;
    int status;
  };
  const std::vector<Case> cases = {
      {"xz dictionary 64 MiB", WithXzDictionary(xz, 28), STATUS_OK},
      {"xz dictionary 96 MiB", WithXzDictionary(xz, 29), STATUS_BAD_DATA},
      {"xz dictionary 4 GiB - 1", WithXzDictionary(xz, 40), STATUS_BAD_DATA},
      {"xz dictionary code 41 (none)", WithXzDictionary(xz, 41), STATUS_BAD_DATA},
      {"zstd window 64 MiB", WithZstdWindow(zstd, 26), STATUS_OK},
      {"zstd window 128 MiB", WithZstdWindow(zstd, 27), STATUS_BAD_DATA},
      {"zstd window 2 GiB", WithZstdWindow(zstd, 31), STATUS_BAD_DATA},
  };
  std::vector<PackageItem> items;
  for (const Case& c : cases) items.push_back({c.name, c.stored, 0644, true});
  WriteArchive(dir_ / "a.tov", items);
  const std::string path = dir_ / "a.tov";
  for (const Case& c : cases) {
    Measured m = RunInChild([&] {
      UpdateArchive holder;
      if (holder.Open(path.c_str()) != STATUS_OK) return -1L;
      MallocBuffer<char> out;
      size_t size = 0;
      int status = holder.ReadItemBounded(c.name.c_str(), 1 << 20, &out, &size);
      if (status == STATUS_OK && std::string(out.get(), size) != text) return -2L;
      return static_cast<long>(status);
    });
    EXPECT_EQ(m.signal, 0) << c.name;
    EXPECT_EQ(m.result, c.status) << c.name;
    if (c.status != STATUS_OK) {
      EXPECT_LT(m.peak_growth_kb, 16 * 1024) << c.name << ": memory reserved for a refused stream";
    }
  }
}

}  // namespace
