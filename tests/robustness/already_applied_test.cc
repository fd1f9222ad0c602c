// A signed package of the version that the installation records is "already applied" only when the
// installation holds its files: through the real tov, minisign and updater. An older release
// copied back over an updated installation, a file edited or left behind, makes the updater apply
// the package after all: a full package repairs the installation, a delta applies to the release it
// was made from and refuses other files with its checks, rolling back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "common/endian.h"
#include "common/status.h"
#include "patch/x86_code.h"
#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;

const char kDeltaComment[] = "tov-release 1 app=t version=2.0 base=1.0 kind=delta";
const char kFullComment[] = "tov-release 1 app=t version=2.0 kind=full";
const char kOldRecord[] = "app=t version=1.0\n";
const char kNewRecord[] = "app=t version=2.0\n";
const char kApplied[] = "the installation is at version 2.0 already: the package is applied\n";
// A delta on files other than those it was made for: its first patch, the renamed file's, finds
// no file to read under the old name (the release renamed it) and refuses the update before any
// change.
const char kRefusedByThePatches[] = "failed: 6\n";
const char kNotHeld[] =
    "the installation's record says version 2.0, but it does not hold that release: ";

void CopyTree(const std::string& from, const std::string& to) {
  RunResult r = RunProgram({"/bin/cp", "-a", from + "/.", to});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void Sign(const std::string& key_dir, const std::string& package, const std::string& comment) {
  RunResult r = RunProgram(
      {"/usr/bin/minisign", "-S", "-s", key_dir + "/key.sec", "-m", package, "-t", comment});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Runs `updater` in `install` on a fresh update directory holding a copy of `package_dir`'s
// package and signature; returns the status and leaves the log in *log.
std::string Apply(const std::string& updater, const std::string& package_dir,
                  const std::string& install, std::string* log) {
  TempDir update;
  WriteFile(update / "update.tov", ReadFile(package_dir + "/update.tov"));
  if (FileExists(package_dir + "/update.tov.minisig")) {
    WriteFile(update / "update.tov.minisig", ReadFile(package_dir + "/update.tov.minisig"));
  }
  const int wait_status = Reap(StartUpdater(update.path(), install, {}, {}, "0", updater));
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  *log = ReadFile(update / "update.log");
  const std::vector<std::string> left = Leftovers(update.path(), install);
  EXPECT_TRUE(left.empty()) << left.front();
  return ReadFile(update / "update.status");
}

// One release pair made by tov (patched, replaced, removed and new files, a file that becomes a
// directory and a directory that becomes a file), its delta and full package signed by one key,
// the old release with its record, and the new one as the delta leaves it.
class AlreadyAppliedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TreePair pair = MakeTreePackage(delta_.path(), 5, 21);
    MakeTreePackage(full_.path(), 5, 21, true);
    signed_updater_ = SignedUpdater(tools_.path(), delta_ / "update.tov", kDeltaComment);
    Sign(tools_.path(), full_ / "update.tov", kFullComment);
    WriteTree(old_.path(), pair.old_tree);
    WriteFile(old_ / ".updater-version", kOldRecord);
    CopyTree(old_.path(), released_.path());
    std::string log;
    ASSERT_EQ(Apply(signed_updater_, delta_.path(), released_.path(), &log), "succeeded\n") << log;
    ASSERT_EQ(ReadFile(released_ / ".updater-version"), kNewRecord);
    // The delta holds each kind of patch: the small edited files in the compact form, the
    // program whose code moved rewritten, the one whose functions moved with its source
    // rewritten through an address map.
    EXPECT_EQ(PatchTag("bin/p1.ktdiff").substr(0, 2), "KC");
    EXPECT_EQ(PatchTag("bin/program.ktdiff").substr(0, 8), "KTDIFX10");
    const std::string tool = PatchTag("bin/tool.ktdiff");
    ASSERT_EQ(tool.substr(0, 8), "KTDIFX10");
    EXPECT_NE(LoadBe32(reinterpret_cast<const unsigned char*>(tool.data()) + 32) &
                  kX86MappedSource,
              0u);
  }

  // The first 36 bytes of the delta's patch item `name` (a KTDIFX10 patch's fields included).
  std::string PatchTag(const char* name) {
    EXPECT_EQ(update_archive.Open((delta_ / "update.tov").c_str()), STATUS_OK);
    char tag[36] = {};
    size_t got = 0;
    EXPECT_EQ(update_archive.ReadItemPrefix(name, tag, sizeof tag, &got), STATUS_OK);
    update_archive.Close();
    return std::string(tag, got);
  }

  TempDir tools_, delta_, full_, old_, released_;
  std::string signed_updater_;
};

TEST_F(AlreadyAppliedTest, OnlyAnInstallationThatHoldsTheReleaseIsAlreadyApplied) {
  enum Ends { kUnchanged, kNewRelease };
  using Change = std::function<void(const std::string& install)>;
  auto write = [](const std::string& path, const std::string& content) -> Change {
    return [=](const std::string& install) { WriteFile(install + "/" + path, content); };
  };
  auto restore_old = [this](const std::string& path) -> Change {
    return [=](const std::string& install) {
      WriteFile(install + "/" + path, ReadFile(old_ / path), 0755);
    };
  };
  auto flip_byte = [](const std::string& path) -> Change {
    return [=](const std::string& install) {
      std::string content = ReadFile(install + "/" + path);
      content[content.size() / 2] ^= 0x20;
      WriteFile(install + "/" + path, content, static_cast<mode_t>(FileMode(install + "/" + path)));
    };
  };
  // The patched files of the pair end in bytes of their own, which their patches carry.
  auto flip_last_byte = [](const std::string& path) -> Change {
    return [=](const std::string& install) {
      std::string content = ReadFile(install + "/" + path);
      content.back() ^= 0x20;
      WriteFile(install + "/" + path, content, static_cast<mode_t>(FileMode(install + "/" + path)));
    };
  };
  auto newer_record = [](const std::string& install) {
    WriteFile(install + "/.updater-version", kNewRecord);
  };
  struct Case {
    const char* name;
    bool full;
    bool from_old;  // the installation starts as the old release (else the new one)
    Change change;
    const char* status;
    Ends ends;
    const char* log;  // a text the log must hold
    bool sign = true;
  };
  const Case cases[] = {
      {"applied, the delta again", false, false, nullptr, "succeeded\n", kUnchanged, kApplied},
      {"applied, the full package again", true, false, nullptr, "succeeded\n", kUnchanged,
       kApplied},
      {"applied, with a file of the user's own where the release removed a directory", false,
       false, write("old/mine.txt", "the user's\n"), "succeeded\n", kUnchanged, kApplied},
      {"the old release restored under the new record, delta", false, true, newer_record,
       "succeeded\n", kNewRelease, kNotHeld},
      {"the old release restored under the new record, full package", true, true, newer_record,
       "succeeded\n", kNewRelease, kNotHeld},
      {"a patched file edited, delta", false, false, write("bin/p1", "edited\n"), kRefusedByThePatches,
       kUnchanged, "bin/p1 has 7 bytes; patched, it has "},
      {"a patched file edited, full package", true, false, write("bin/p1", "edited\n"),
       "succeeded\n", kNewRelease, "bin/p1 "},
      {"a patched file of its size with other new bytes, delta", false, false,
       flip_last_byte("bin/p1"), kRefusedByThePatches, kUnchanged,
       "bin/p1 differs from the patched file at byte "},
      {"a patched file of its size with other new bytes, full package", true, false,
       flip_last_byte("bin/p1"), "succeeded\n", kNewRelease, "bin/p1 "},
      {"a patched file back at its old version, delta", false, false, restore_old("bin/p2"),
       kRefusedByThePatches, kUnchanged, "bin/p2 "},
      {"a replaced file with one byte changed, delta", false, false, flip_byte("lib/r3"),
       kRefusedByThePatches, kUnchanged, "lib/r3 differs from the package's file at byte 2500"},
      {"a replaced file with one byte changed, full package", true, false, flip_byte("lib/r3"),
       "succeeded\n", kNewRelease, "lib/r3 differs from the package's file at byte 2500"},
      {"a removed file still there, delta", false, false, write("old/gone0", "back\n"),
       kRefusedByThePatches, kUnchanged, "old/gone0 is still there; the package removes it"},
      {"a removed file still there, full package", true, false, write("old/gone0", "back\n"),
       "succeeded\n", kNewRelease, "old/gone0 is still there; the package removes it"},
      {"a new file missing, full package", true, false,
       [](const std::string& install) { ASSERT_EQ(unlink((install + "/new/d2/f2").c_str()), 0); },
       "succeeded\n", kNewRelease, "new/d2/f2 is missing"},
      {"a directory that became a file is a directory again, full package", true, false,
       [](const std::string& install) {
         ASSERT_EQ(unlink((install + "/flat/sounds").c_str()), 0);
         WriteFile(install + "/flat/sounds/a.wav", "old sound\n");
       },
       "succeeded\n", kNewRelease, "flat/sounds "},
      {"a file renamed and patched with other new bytes, delta", false, false,
       flip_last_byte("lib/libv.so.1.1"), kRefusedByThePatches, kUnchanged,
       "lib/libv.so.1.1 differs from the patched file at byte "},
      {"a file renamed and patched with other new bytes, full package", true, false,
       flip_last_byte("lib/libv.so.1.1"), "succeeded\n", kNewRelease, "lib/libv.so.1.1 "},
      {"a renamed file back under its old name, delta", false, false,
       [this](const std::string& install) {
         ASSERT_EQ(unlink((install + "/lib/libv.so.1.1").c_str()), 0);
         WriteFile(install + "/lib/libv.so.1.0", ReadFile(old_ / "lib/libv.so.1.0"), 0755);
       },
       // Then the renamed file can be read, and the next patch finds a file of another size (the
       // patches of the pair change the sizes): corrupt data.
       "failed: 8\n", kUnchanged, "lib/libv.so.1.1 is missing"},
      {"unsigned, on the new release: the delta's checks refuse it as before", false, false,
       nullptr, kRefusedByThePatches, kUnchanged, "opening the file to patch failed: ", false},
      {"unsigned, on the new release: the full package applies as before", true, false, nullptr,
       "succeeded\n", kNewRelease, "FINISH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    CopyTree(c.from_old ? old_.path() : released_.path(), install.path());
    if (c.change) c.change(install.path());
    const Entries before = AllEntries(install.path());
    std::string log;
    const std::string status = Apply(c.sign ? signed_updater_ : UpdaterBinary(),
                                     c.full ? full_.path() : delta_.path(), install.path(), &log);
    EXPECT_EQ(status, c.status) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    const bool held = log.find(kApplied) != std::string::npos;
    EXPECT_EQ(held, c.log == kApplied) << log;
    if (held) {
      EXPECT_EQ(log.find("PREPARE"), std::string::npos) << log;
    }
    const Entries expected = c.ends == kNewRelease ? AllEntries(released_.path()) : before;
    EXPECT_EQ(Difference(expected, AllEntries(install.path())), "") << log;
  }
}

// A delta in zstd, whose small patched files get KTDIFZ patches (stored items, which hold no
// extra block to compare): applied, it is applied already; a patched file of its size with
// other bytes is told apart by the CRC its patch gives, and the delta is then applied after all,
// its checks refusing it.
TEST(AlreadyAppliedZstdTest, ZstdPatchesAreCheckedByTheirTargetsChecksum) {
  TempDir tools, delta, old_tree, released;
  const TreePair pair = MakeTreePackage(delta.path(), 3, 23, false, "zstd");
  const std::string updater = SignedUpdater(tools.path(), delta / "update.tov", kDeltaComment);
  EXPECT_EQ(update_archive.Open((delta / "update.tov").c_str()), STATUS_OK);
  char tag = 0;
  size_t got = 0;
  EXPECT_EQ(update_archive.ReadItemPrefix("bin/p1.ktdiff", &tag, 1, &got), STATUS_OK);
  update_archive.Close();
  ASSERT_EQ(tag, 'Z') << "the small edited file's patch is a KTDIFZ one";
  WriteTree(old_tree.path(), pair.old_tree);
  WriteFile(old_tree / ".updater-version", kOldRecord);
  CopyTree(old_tree.path(), released.path());
  std::string log;
  ASSERT_EQ(Apply(updater, delta.path(), released.path(), &log), "succeeded\n") << log;
  ASSERT_EQ(ReadFile(released / ".updater-version"), kNewRecord);
  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "a patched file with other bytes" : "as the delta leaves it");
    TempDir install;
    CopyTree(released.path(), install.path());
    if (edited) {
      std::string content = ReadFile(install / "bin/p1");
      content[content.size() / 3] ^= 0x20;
      WriteFile(install / "bin/p1", content, 0755);
    }
    const Entries before = AllEntries(install.path());
    EXPECT_EQ(Apply(updater, delta.path(), install.path(), &log),
              edited ? kRefusedByThePatches : "succeeded\n")
        << log;
    EXPECT_EQ(log.find(kApplied) != std::string::npos, !edited) << log;
    if (edited) {
      EXPECT_NE(log.find(kNotHeld), std::string::npos) << log;
      EXPECT_NE(log.find("bin/p1 differs from the patched file (its CRC)"), std::string::npos)
          << log;
    }
    EXPECT_EQ(Difference(before, AllEntries(install.path())), "") << log;
  }
}

// Each kind of manifest line, written by hand: what a line leaves is judged by the last line that
// names its path, an "-if" line counts only while its test file exists, and links and directories
// are looked at as such. An applied package changes nothing; one applied again ends as the
// release.
TEST_F(AlreadyAppliedTest, EachKindOfLineIsLookedAt) {
  TempDir package;
  const std::string manifest =
      "remove \"a.txt\"\n"
      "add \"a.txt\"\n"
      "remove \"gone.txt\"\n"
      "remove-over \"olddir/x\"\n"
      "remove-over \"olddir\"\n"
      "add-over \"turned\"\n"
      "link-over \"lib/libx.so\" \"libx.so.2\"\n"
      "dir \"empty\"\n"
      "dir-over \"data\"\n"
      "add \"data/inside\"\n"
      "add-if \"optional.flag\" \"opt.txt\"\n"
      "remove-over \"spare\"\n";
  WritePackage(package.path(), manifest,
               {{"a.txt", "new a\n"},
                {"turned", "a file where a directory was\n"},
                {"data/inside", "inside\n"},
                {"opt.txt", "optional\n"}});
  Sign(tools_.path(), package / "update.tov", kFullComment);

  // The release as the package leaves it, from an installation without "optional.flag".
  TempDir release;
  WriteFile(release / "a.txt", "new a\n");
  WriteFile(release / "turned", "a file where a directory was\n");
  ASSERT_EQ(mkdir((release / "lib").c_str(), 0755), 0);
  ASSERT_EQ(symlink("libx.so.2", (release / "lib/libx.so").c_str()), 0);
  ASSERT_EQ(mkdir((release / "empty").c_str(), 0755), 0);
  WriteFile(release / "data/inside", "inside\n");
  WriteFile(release / "spare/users-own.txt", "kept\n");  // the update leaves it with its directory
  WriteFile(release / ".updater-version", kNewRecord);

  using Change = std::function<void(const std::string& install)>;
  struct Case {
    const char* name;
    Change change;
    const char* log;
  };
  const Case cases[] = {
      {"as the package leaves it", nullptr, kApplied},
      {"the empty directory moved elsewhere, with a link to it",
       [](const std::string& i) {
         ASSERT_EQ(rmdir((i + "/empty").c_str()), 0);
         ASSERT_EQ(mkdir((i + "/moved").c_str(), 0755), 0);
         ASSERT_EQ(symlink("moved", (i + "/empty").c_str()), 0);
       },
       kApplied},
      {"the link points elsewhere",
       [](const std::string& i) {
         ASSERT_EQ(unlink((i + "/lib/libx.so").c_str()), 0);
         ASSERT_EQ(symlink("libx.so.1", (i + "/lib/libx.so").c_str()), 0);
       },
       "lib/libx.so does not link to libx.so.2"},
      {"a file where the link goes",
       [](const std::string& i) {
         ASSERT_EQ(unlink((i + "/lib/libx.so").c_str()), 0);
         WriteFile(i + "/lib/libx.so", "a copy\n");
       },
       "lib/libx.so is a file, where the package puts a symbolic link"},
      {"the empty directory missing",
       [](const std::string& i) { ASSERT_EQ(rmdir((i + "/empty").c_str()), 0); },
       "empty is missing"},
      {"a removed directory still there, empty",
       [](const std::string& i) { ASSERT_EQ(mkdir((i + "/olddir").c_str(), 0755), 0); },
       "olddir is still there; the package removes it"},
      {"a removed directory still there with a removed file",
       [](const std::string& i) { WriteFile(i + "/olddir/x", "x\n"); },
       "olddir/x is still there; the package removes it"},
      {"a file removed by one line and added by a later one is missing",
       [](const std::string& i) { ASSERT_EQ(unlink((i + "/a.txt").c_str()), 0); },
       "a.txt is missing"},
      {"a directory where a file goes",
       [](const std::string& i) {
         ASSERT_EQ(unlink((i + "/turned").c_str()), 0);
         ASSERT_EQ(mkdir((i + "/turned").c_str(), 0755), 0);
       },
       "turned is a directory, where the package puts a file"},
      {"a file that the package adds is longer",
       [](const std::string& i) { WriteFile(i + "/data/inside", "inside\nand more\n"); },
       "data/inside has 16 bytes, the package's file 7"},
      {"a file that the package adds is shorter",
       [](const std::string& i) { WriteFile(i + "/data/inside", "in"); },
       "data/inside has 2 bytes, fewer than the package's file"},
      {"the test file of an -if line is there, its file is not",
       [](const std::string& i) { WriteFile(i + "/optional.flag", ""); }, "opt.txt is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    CopyTree(release.path(), install.path());
    if (c.change) c.change(install.path());
    const Entries before = AllEntries(install.path());
    std::string log;
    EXPECT_EQ(Apply(signed_updater_, package.path(), install.path(), &log), "succeeded\n") << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(log.find(kNotHeld) != std::string::npos, c.log != kApplied) << log;
    if (FileExists(install / "optional.flag")) {
      // The "-if" line ran: its file is there now, beside the test file.
      EXPECT_EQ(ReadFile(install / "opt.txt"), "optional\n");
      std::remove((install / "opt.txt").c_str());
      std::remove((install / "optional.flag").c_str());
    }
    const Entries expected = c.log == kApplied ? before : AllEntries(release.path());
    EXPECT_EQ(Difference(expected, AllEntries(install.path())), "") << log;
  }
}

}  // namespace
