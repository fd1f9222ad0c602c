// The archive and patch subcommands of tov, run as a release engineer runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "tov_tool.h"

namespace {

using namespace testing_support;

// Every command reads its command line the same way: help anywhere, unknown options named,
// the version, and a wrong number of arguments said as such, with the command's usage.
TEST(TovCliTest, EveryCommandExplainsItself) {
  for (const char* command : {"create", "list", "extract", "diff", "patch", "package", "release",
                              "publish", "verify", "verify-signature"}) {
    SCOPED_TRACE(command);
    // Help is asked for alone, between operands and after an unknown option. The third case shows
    // that -h wins over a bad option standing before it: the usage goes to standard output with
    // exit code 0, and no error is printed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "-h"}, {command, "a", "--help", "b"},
          {command, "--no-such-option", "a", "-h"}}) {
      RunResult r = Tov(args);
      EXPECT_EQ(r.exit_code, 0);
      // Searching backwards from position 0 can only match at the very start, so a result of 0
      // makes this a prefix test. The version and misuse checks use the same idiom.
      EXPECT_EQ(r.out.rfind(std::string("usage: tov ") + command, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
    RunResult r = Tov({command, "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("tov ", 0), 0u) << r.out;
  }
  RunResult r = Tov({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("tov ", 0), 0u) << r.out;

  const struct {
    std::vector<std::string> args;
    // The text between "tov: " and the end of the first error line. The check below adds both
    // ends, so a message with extra words after the problem fails too.
    const char* problem;
  } misuses[] = {
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"diff", "only-one"}, "diff needs more arguments (1 given)"},
      {{"patch", "a", "b", "c", "d"}, "patch takes fewer arguments (4 given)"},
      {{"package", "a", "b", "c", "-j"}, "-j needs JOBS"},
      {{"package", "-j", "0", "a", "b", "c"}, "-j needs a whole number from 1 to 4096: 0"},
      {{"package", "a", "-x", "b", "c"}, "package has no option -x"},
      {{"verify", "--json", "a", "b"}, "verify has no option --json"},
      {{"list", "--json"}, "list needs more arguments (0 given)"},
      {{"create", "--codec", "lz4", "a.tov", "f"}, "unknown codec: lz4"},
      {{"release", "--sign"}, "--sign needs SECKEY"},
      {{"publish", "--prune-after", "a week", "out", "dest"},
       "--prune-after needs a whole number of days: a week"},
      {{"publish", "--prune-after=-1", "out", "dest"},
       "--prune-after needs a whole number of days: -1"},
      {{"publish", "--rsh", "ssh -p 2222", "out", "dest"}, "--rsh needs HOST:DIR"},
      {{"publish", "out"}, "publish needs more arguments (1 given)"},
      // A value joined to its option is read as one that follows it.
      {{"create", "--codec=lz4", "a.tov", "f"}, "unknown codec: lz4"},
      {{"package", "-j0", "a", "b", "c"}, "-j needs a whole number from 1 to 4096: 0"},
      {{"release", "--name=a/b", "2.0", "new", "out"},
       "the application name \"a/b\" holds a character other than letters, digits, \".\", \"_\", "
       "\"+\" and \"-\""},
      {{"list", "--json=yes", "a.tov"}, "--json takes no value"},
      {{"package", "--codec=", "a", "b", "c"}, "unknown codec: "},
  };
  for (const auto& m : misuses) {
    SCOPED_TRACE(m.problem);
    r = Tov(m.args);
    // A wrong command line gives 2, while a command that fails on its files gives 1, as the later
    // tests expect. Scripts can tell the two apart by this.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind(std::string("tov: ") + m.problem + "\nusage: tov ", 0), 0u) << r.err;
  }
}

TEST(TovCliTest, CreateListExtractRoundTrip) {
  TempDir work;
  const std::string big = RandomBytes(300000, 5);
  WriteFile(work / "src/bin/tool", big, 0755);
  WriteFile(work / "src/etc/conf name", "key=value\n", 0600);
  // With -C the operands are looked up under src and stored under the names given, so the items
  // are bin/tool and "etc/conf name" without the temporary directory's path.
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
  // The flags are the permission bits written in decimal: octal 0600 is 6 * 64 = 384. The plain
  // listing shows the same bits in octal.
  EXPECT_NE(r.out.find("\"codec\": \"bzip2\", \"flags\": 384}"), std::string::npos) << r.out;

  r = Tov({"extract", "-C", work / "out", work / "a.tov"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 bytes of binary data, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(ReadFile(work / "out/bin/tool") == big);
  EXPECT_EQ(ReadFile(work / "out/etc/conf name"), "key=value\n");
  // The archive keeps the full bits, and extraction then applies the caller's umask as for any new
  // file. Under a umask of 022, 0600 stays 0600; a stored 0755 also stays as it is, but 0775 would
  // become 0755.
  EXPECT_EQ(FileMode(work / "out/etc/conf name"), 0600 & ~static_cast<int>(CurrentUmask()));

  // An item is one bzip2 stream that the real bzip2 tool reads (the index after it is ignored).
  ASSERT_EQ(Tov({"create", "-C", work / "src", work / "one.tov", "bin/tool"}).exit_code, 0);
  // tail -c +9 starts at the ninth byte, skipping the 8 bytes before the first item. bzip2
  // complains about the index that follows the stream, so its messages are dropped; the exit code
  // of the pipeline is that of cmp, its last command, which is what the test judges.
  r = RunProgram({"/bin/sh", "-c", "tail -c +9 '" + work / "one.tov" + "' | bzip2 -dc 2>/dev/null | cmp -s - '" +
                                       work / "src/bin/tool" + "'"});
  EXPECT_EQ(r.exit_code, 0) << "the item is not the bzip2 stream of the file";
}

// create --codec writes each codec's stream, list names it (and "-" or null for stored bytes of
// no known codec), extract reads them all back.
TEST(TovCliTest, CreateListExtractInEveryCodec) {
  TempDir work;
  // Half of the content cannot be compressed and half is a single repeated byte, so each codec has
  // to handle both extremes within one stream.
  const std::string big = RandomBytes(100000, 6) + std::string(100000, 'z');
  WriteFile(work / "src/data", big, 0640);
  const struct {
    const char* codec;
    const char* magic;
    // The length is given separately because the xz magic ends in a NUL byte, where a string built
    // from the pointer alone would stop. Its literal is split after \xfd because the following 7
    // would otherwise be read as another hex digit.
    size_t magic_size;
  } cases[] = {{"bzip2", "BZh9", 4}, {"xz", "\xfd" "7zXZ\0", 6}, {"zstd", "\x28\xb5\x2f\xfd", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string archive = work / (std::string(c.codec) + ".tov");
    RunResult r = Tov({"create", "--codec", c.codec, "-C", work / "src", archive, "data"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first item starts at offset 8, right after the archive header, so the codec's own magic
    // must stand there.
    EXPECT_EQ(ReadFile(archive).substr(8, c.magic_size), std::string(c.magic, c.magic_size));
    r = Tov({"list", archive});
    std::string column = c.codec;
    // resize pads the name here, turning "xz" into "xz" and three spaces. A codec name longer than
    // five characters would be cut short instead.
    column.resize(5, ' ');  // the codec column is five wide
    EXPECT_NE(r.out.find(" " + column + " data\n"), std::string::npos) << r.out;
    r = Tov({"list", "--json", archive});
    EXPECT_NE(r.out.find(std::string("\"codec\": \"") + c.codec + "\""), std::string::npos)
        << r.out;
    r = Tov({"extract", "-C", work / c.codec, archive});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFile(work / (std::string(c.codec) + "/data")) == big);
  }
  // The last field set to true puts the bytes into the archive as they are, without compressing
  // them. Listing still works, since it needs no decompression; extracting the item is what fails.
  WriteArchive(work / "raw.tov", {{"plain", "not compressed at all", 0644, true}});
  RunResult r = Tov({"list", work / "raw.tov"});
  // "-" is padded to the five columns and followed by one separating space, which makes five
  // spaces before the name.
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
  // The process id in the absolute name keeps a file left by another run from being taken for one
  // that this extraction wrote.
  WriteArchive(work / "evil.tov", {{"../escape", "x"}, {"/tmp/abs-" + std::to_string(getpid()), "x"},
                                   {"fine", "ok"}});
  RunResult r = Tov({"extract", "-C", work / "out", work / "evil.tov"});
  // A refused item makes the whole command fail, yet it does not stop it: both bad names are
  // reported and the good item after them is still extracted.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("refusing item \"../escape\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refusing item \"/tmp/abs-"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(work / "out/fine"), "ok");
  // From the target directory out, "../escape" would land here, beside out.
  EXPECT_FALSE(FileExists(work / "escape"));
  EXPECT_FALSE(FileExists("/tmp/abs-" + std::to_string(getpid())));
}

// Errors name the file and the cause; an update directory stands for its update.tov.
TEST(TovCliTest, ListAndExtractNameWhatIsWrong) {
  TempDir work;
  WriteFile(work / "junk", "TOV1 junk");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"list", work / "junk"},
       "tov: " + work / "junk" + " is not a TOV archive (its header or index is malformed)\n"},
      {{"list", work / "missing.tov"},
       "tov: can't open " + work / "missing.tov" + ": No such file or directory\n"},
      {{"list", work.path()},
       "tov: can't open " + work / "update.tov" + ": No such file or directory\n"},
      {{"extract", work / "missing.tov"},
       "tov: can't open " + work / "missing.tov" + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Tov(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The whole of standard error is compared, so each failure must print exactly this one line
    // and no usage text.
    EXPECT_EQ(r.err, c.error);
  }
}

// list writes one line per item, whatever bytes the names hold; an update directory lists its
// package.
TEST(TovCliTest, ListEscapesNamesAndReadsUpdateDirectories) {
  TempDir work;
  // The second name holds a line break followed by text shaped like a row of the listing, and the
  // third a terminal sequence that erases a line. Printed raw, one would forge an entry and the
  // other would hide one.
  WriteArchive(work / "update.tov", {{"plain", "x"},
                                     {"fake\n0644          7 bzip2 entry", "y"},
                                     {"hidden\x1b[2K", "z"},
                                     {"back\\slash", "w"}});
  RunResult r = Tov({"list", work.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
  EXPECT_NE(r.out.find(" fake\\x0a0644"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" hidden\\x1b[2K\n"), std::string::npos) << r.out;
  // The backslash itself is doubled so that the escapes stay unambiguous: a name that really
  // contains the characters \x0a cannot look like one with a line break.
  EXPECT_NE(r.out.find(" back\\\\slash\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  r = Tov({"list", "--json", work.path()});
  // The JSON form uses JSON's own escape, \n, where the plain listing writes \x0a.
  EXPECT_NE(r.out.find("\"fake\\n0644"), std::string::npos) << r.out;
}

TEST(TovCliTest, DiffAndPatchRoundTrip) {
  TempDir work;
  std::string old_data = RandomBytes(100000, 9);
  // The new file drops the old bytes 40000 to 49999 and puts 13 others in their place, giving
  // 40000 + 13 + 50000 = 90013 bytes. What follows is shifted by 9987, so the byte changed at
  // 70000 comes from old offset 79987 and the diff has to find the moved match.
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
  // The result takes the permission bits of the old file, less the umask; the patch file does not
  // supply them.
  EXPECT_EQ(FileMode(work / "result"), 0750 & ~static_cast<int>(CurrentUmask()));

  // The compact form: shorter, and it rebuilds the same file.
  r = Tov({"diff", "--compact", work / "old", work / "new", work / "compact"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(work / "compact").substr(0, 2), "KC");
  EXPECT_LT(ReadFile(work / "compact").size(), ReadFile(work / "p").size());
  r = Tov({"patch", work / "old", work / "compact", work / "from-compact"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(work / "from-compact") == new_data);

  // The patch refuses a file it was not made for, and leaves no output behind.
  WriteFile(work / "other", old_data.substr(1) + "x");
  // The other file has the same length as the old one, 100000 bytes, but its content is shifted by
  // one byte. A check of the size alone would accept it, so the refusal has to come from the
  // checksum.
  r = Tov({"patch", work / "other", work / "p", work / "bad"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(work / "bad"));

  // A patch that ends within its header is a reading error; a complete header that is not a
  // KTDIFF10 header is not a patch.
  const struct {
    // A std::string, because these patches contain NUL bytes. The first has 8 + 10 = 18 bytes, the
    // second none; the third keeps the full length of a real patch and differs only in the last
    // character of its magic.
    std::string patch;
    const char* message;
  } headers[] = {
      {"KTDIFF10" + std::string(10, '\0'), "shorter than a KTDIFF10 header"},
      {"", "shorter than a KTDIFF10 header"},
      {"KTDIFF11" + ReadFile(work / "p").substr(8), "is not a KTDIFF10 patch"},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.message);
    WriteFile(work / "broken", h.patch);
    r = Tov({"patch", work / "old", work / "broken", work / "bad"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(h.message), std::string::npos) << r.err;
    // All the cases share this output path, so it must still be absent after each one for the next
    // check to mean anything.
    EXPECT_FALSE(FileExists(work / "bad"));
  }
}

}  // namespace
