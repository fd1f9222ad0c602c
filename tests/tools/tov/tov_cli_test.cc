// The archive and patch subcommands of tov, run as a release engineer runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tov_tool.h"

namespace {

using namespace testing_support;

TEST(TovCliTest, EveryCommandExplainsItself) {
  for (const char* command : {"create", "list", "extract", "diff", "patch", "package", "verify"}) {
    SCOPED_TRACE(command);
    RunResult r = Tov({command, "-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: tov ") + command, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  RunResult r = Tov({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown command: frobnicate"), std::string::npos);
  r = Tov({"diff", "only-one"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage: tov diff"), std::string::npos);
}

TEST(TovCliTest, CreateListExtractRoundTrip) {
  TempDir work;
  const std::string big = RandomBytes(300000, 5);
  WriteFile(work / "src/bin/tool", big, 0755);
  WriteFile(work / "src/etc/conf name", "key=value\n", 0600);
  RunResult r = Tov({"create", "-C", work / "src", work / "a.tov", "bin/tool", "etc/conf name"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = Tov({"list", work / "a.tov"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("0755"), std::string::npos);
  EXPECT_NE(r.out.find(" bin/tool\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0600"), std::string::npos);
  EXPECT_LT(r.out.find("bin/tool"), r.out.find("etc/conf name")) << "in the order stored";
  EXPECT_NE(r.out.find(" bzip2 bin/tool\n"), std::string::npos) << "the codec column\n" << r.out;
  r = Tov({"list", "--json", work / "a.tov"});
  EXPECT_NE(r.out.find("{\"name\": \"etc/conf name\", \"size\": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"codec\": \"bzip2\", \"flags\": 384}"), std::string::npos) << r.out;

  r = Tov({"extract", "-C", work / "out", work / "a.tov"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(work / "out/bin/tool") == big);
  EXPECT_EQ(ReadFile(work / "out/etc/conf name"), "key=value\n");
  EXPECT_EQ(FileMode(work / "out/etc/conf name"), 0600 & ~static_cast<int>(CurrentUmask()));

  // An item is one bzip2 stream that the real bzip2 tool reads (the index after it is ignored).
  ASSERT_EQ(Tov({"create", "-C", work / "src", work / "one.tov", "bin/tool"}).exit_code, 0);
  r = RunProgram({"/bin/sh", "-c", "tail -c +9 '" + work / "one.tov" + "' | bzip2 -dc 2>/dev/null | cmp -s - '" +
                                       work / "src/bin/tool" + "'"});
  EXPECT_EQ(r.exit_code, 0) << "the item is not the bzip2 stream of the file";
}

// create --codec writes each codec's stream, list names it (and "-" or null for stored bytes of
// no known codec), extract reads them all back.
TEST(TovCliTest, CreateListExtractInEveryCodec) {
  TempDir work;
  const std::string big = RandomBytes(100000, 6) + std::string(100000, 'z');
  WriteFile(work / "src/data", big, 0640);
  const struct {
    const char* codec;
    const char* magic;
    size_t magic_size;
  } cases[] = {{"bzip2", "BZh9", 4}, {"xz", "\xfd" "7zXZ\0", 6}, {"zstd", "\x28\xb5\x2f\xfd", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string archive = work / (std::string(c.codec) + ".tov");
    RunResult r = Tov({"create", "--codec", c.codec, "-C", work / "src", archive, "data"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(archive).substr(8, c.magic_size), std::string(c.magic, c.magic_size));
    r = Tov({"list", archive});
    std::string column = c.codec;
    column.resize(5, ' ');  // the codec column is five wide
    EXPECT_NE(r.out.find(" " + column + " data\n"), std::string::npos) << r.out;
    r = Tov({"list", "--json", archive});
    EXPECT_NE(r.out.find(std::string("\"codec\": \"") + c.codec + "\""), std::string::npos)
        << r.out;
    r = Tov({"extract", "-C", work / c.codec, archive});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFile(work / (std::string(c.codec) + "/data")) == big);
  }
  WriteArchive(work / "raw.tov", {{"plain", "not compressed at all", 0644, true}});
  RunResult r = Tov({"list", work / "raw.tov"});
  EXPECT_NE(r.out.find(" -     plain\n"), std::string::npos) << r.out;
  r = Tov({"list", "--json", work / "raw.tov"});
  EXPECT_NE(r.out.find("\"codec\": null"), std::string::npos) << r.out;
  r = Tov({"extract", "-C", work / "raw", work / "raw.tov"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("can't extract plain: corrupt or unknown compressed data"), std::string::npos)
      << r.err;
  r = Tov({"create", "--codec", "lz4", work / "x.tov", "data"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown codec: lz4"), std::string::npos) << r.err;
}

TEST(TovCliTest, ExtractRefusesNamesThatLeaveTheDirectory) {
  TempDir work;
  WriteArchive(work / "evil.tov", {{"../escape", "x"}, {"/tmp/abs-" + std::to_string(getpid()), "x"},
                                   {"fine", "ok"}});
  RunResult r = Tov({"extract", "-C", work / "out", work / "evil.tov"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("refusing item \"../escape\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refusing item \"/tmp/abs-"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(work / "out/fine"), "ok");
  EXPECT_FALSE(FileExists(work / "escape"));
  EXPECT_FALSE(FileExists("/tmp/abs-" + std::to_string(getpid())));
}

TEST(TovCliTest, ListAndExtractRejectWhatIsNotAnArchive) {
  TempDir work;
  WriteFile(work / "junk", "TOV1 junk");
  RunResult r = Tov({"list", work / "junk"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tov: can't open " + work / "junk" + ": not a readable TOV archive\n");
  r = Tov({"extract", work / "missing.tov"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST(TovCliTest, DiffAndPatchRoundTrip) {
  TempDir work;
  std::string old_data = RandomBytes(100000, 9);
  std::string new_data = old_data.substr(0, 40000) + "inserted text" + old_data.substr(50000);
  new_data[70000] ^= 0x5a;
  WriteFile(work / "old", old_data, 0750);
  WriteFile(work / "new", new_data);
  RunResult r = Tov({"diff", work / "old", work / "new", work / "p"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(work / "p").substr(0, 8), "KTDIFF10");
  EXPECT_LT(ReadFile(work / "p").size(), new_data.size() + 1000);

  r = Tov({"patch", work / "old", work / "p", work / "result"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(work / "result") == new_data);
  EXPECT_EQ(FileMode(work / "result"), 0750 & ~static_cast<int>(CurrentUmask()));

  // The patch refuses a file it was not made for, and leaves no output behind.
  WriteFile(work / "other", old_data.substr(1) + "x");
  r = Tov({"patch", work / "other", work / "p", work / "bad"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(work / "bad"));
}

}  // namespace
