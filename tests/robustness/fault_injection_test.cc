// Faults met in the middle of an update, end to end through the real updater binary: a file that
// cannot be read, a directory that cannot be written, a directory where a file should be, a disk
// that fills up, a backup that cannot be synced. Each ends with its status code, and every change
// that the earlier lines of the manifest made is rolled back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;

// A line of the manifest, with the archive items it needs.
struct Step {
  std::string line;
  std::vector<PackageItem> items;
};

// Three lines that run before the fault (a removal, a replacement and a patch, so that the
// rollback has real work) and one after it that never runs.
const char kOldP[] = "the file to patch, version 1\n";
const char kNewP[] = "the file to patch, version 2 and longer\n";
Snapshot BaseInstallation() {
  return {{"r", {"removed first\n", 0644}},
          {"a", {"replaced second\n", 0640}},
          {"sub/p", {kOldP, 0755}},
          {"z", {"after the fault\n", 0644}}};
}
const Step kBefore[] = {
    {"remove \"r\"", {}},
    {"add \"a\"", {{"a", "new a\n", 0644}}},
    {"patch \"p.diff\" \"sub/p\"", {{"p.diff", PatchBetween(kOldP, kNewP)}}},
};
const Step kAfter = {"add \"z\"", {{"z", "new z\n", 0644}}};

// Writes a package of kBefore, `fault` and kAfter into `update_dir`.
void WriteFaultPackage(const std::string& update_dir, const Step& fault) {
  std::string manifest;
  std::vector<PackageItem> items;
  for (const Step& s : kBefore) {
    manifest += s.line + "\n";
    items.insert(items.end(), s.items.begin(), s.items.end());
  }
  for (const Step* s : {&fault, &kAfter}) {
    manifest += s->line + "\n";
    items.insert(items.end(), s->items.begin(), s->items.end());
  }
  WritePackage(update_dir, manifest, items);
}

// Runs `prefix` + the updater in `install`; returns "update.status".
std::string Update(const std::string& update_dir, const std::string& install,
                   const std::vector<std::string>& prefix = {}) {
  UpdaterRun how;
  how.prefix = prefix;
  RunResult r = RunUpdater(update_dir, install, how);
  EXPECT_EQ(r.signal, 0);
  return UpdateStatus(update_dir);
}

// Checks the end of a run that met its fault: the status, the phase it was met in, a complete
// rollback to `before`, and nothing left behind.
void ExpectRolledBack(const std::string& update_dir, const std::string& install,
                      const Snapshot& before, const std::string& status, int expected_status,
                      bool in_execute) {
  EXPECT_EQ(status, StatusLine(expected_status));
  const std::string log = ReadFile(update_dir + "/update.log");
  if (in_execute) {
    EXPECT_NE(log.find("EXECUTE PATCH sub/p\n"), std::string::npos) << log;
    EXPECT_NE(log.find("### execution failed\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("EXECUTE ADD z\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
  }
  EXPECT_EQ(DescribeDifference(before, TakeSnapshot(install)), "") << log;
  EXPECT_EQ(Leftovers(update_dir, install), std::vector<std::string>{});
}

struct FaultCase {
  const char* name;
  Step fault;
  int status;
  bool in_execute;  // false: met in the prepare phase, before any change
};

const std::string kLocked(1001, 'L');  // a size no directory has, so a size check cannot pass

TEST(FaultInjectionTest, PermissionsAndFileTypes) {
  // The installation besides the base: an unreadable file, a read-only directory holding a file,
  // and a directory that stands where the manifest expects a file. Most of these are found in the
  // prepare phase, before anything changes.
  std::vector<FaultCase> cases = {
      {"unreadable file to patch",
       {"patch \"l.diff\" \"locked.bin\"", {{"l.diff", PatchBetween(kLocked, "x")}}},
       6,
       false},
      {"read-only directory, new file", {"add \"ro/new\"", {{"ro/new", "x"}}}, 7, false},
      {"read-only directory, new file in a new directory",
       {"add \"ro/sub/new\"", {{"ro/sub/new", "x"}}},
       7,
       false},
      {"read-only directory, file to replace", {"add \"ro/old\"", {{"ro/old", "x"}}}, 7, false},
      {"read-only directory, file to patch",
       {"patch \"o.diff\" \"ro/old\"", {{"o.diff", PatchBetween("old\n", "x")}}},
       7,
       false},
      {"read-only directory, file to remove", {"remove \"ro/old\"", {}}, 7, false},
      {"file where a directory is expected", {"add \"z/new\"", {{"z/new", "x"}}}, 7, false},
      // Found when the line is to back it up, in the execute phase, and rolled back.
      {"directory instead of a file to replace", {"add \"dirfile\"", {{"dirfile", "x"}}}, 6, true},
      {"directory instead of a file to remove", {"remove \"dirfile\"", {}}, 6, true},
      {"directory instead of a file to patch",
       {"patch \"d.diff\" \"dirfile\"", {{"d.diff", PatchBetween(kLocked, "x")}}},
       6,
       false},
  };
  // A file of another user that the unprivileged updater can neither read nor link to (protected
  // hard links): its backup cannot be made, which is found when the originals are kept, after the
  // journal has begun and before any line executes.
  if (geteuid() == 0) {
    cases.push_back({"unreadable file of another user to replace",
                     {"add \"foreign.bin\"", {{"foreign.bin", "x"}}},
                     6,
                     false});
    cases.push_back({"unreadable file of another user to remove",
                     {"remove \"foreign.bin\"", {}},
                     6,
                     false});
  }
  const std::vector<std::string> unprivileged = UnprivilegedPrefix();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    Snapshot files = BaseInstallation();
    files["locked.bin"] = {kLocked, 0000};
    files["ro/old"] = {"old\n", 0644};
    files["dirfile/inner"] = {"inside the directory\n", 0644};
    WriteTree(install.path(), files);
    WriteFaultPackage(update.path(), c.fault);
    // Permission bits do not stop root: the updater runs as an unprivileged user that owns
    // everything but can neither read "locked.bin" nor write into "ro".
    HandToUnprivilegedUser(install.path());
    HandToUnprivilegedUser(update.path());
    OpenUpForOthers(install.path());
    OpenUpForOthers(update.path());
    ASSERT_EQ(chmod((install / "ro").c_str(), 0555), 0);
    if (geteuid() == 0) {
      WriteFile(install / "foreign.bin", "root's own\n", 0600);  // owned by root
    }
    const Snapshot before = TakeSnapshot(install.path());

    std::string status = Update(update.path(), install.path(), unprivileged);
    ExpectRolledBack(update.path(), install.path(), before, status, c.status, c.in_execute);
    EXPECT_EQ(FileMode(install / "ro"), 0555);
  }
  std::printf("[ robustness ] permission and file-type faults injected: %zu\n", cases.size());
}

// A backup is a second name of the file, made without reading it: a file that its owner may not
// read is replaced and removed like any other.
TEST(FaultInjectionTest, UnreadableOwnFilesAreReplacedAndRemoved) {
  TempDir update, install;
  Snapshot files = BaseInstallation();
  files["locked.bin"] = {kLocked, 0000};
  files["locked2.bin"] = {kLocked, 0000};
  WriteTree(install.path(), files);
  WritePackage(update.path(), "add \"locked.bin\"\nremove \"locked2.bin\"\n",
               {{"locked.bin", "readable now\n", 0644}});
  HandToUnprivilegedUser(install.path());
  HandToUnprivilegedUser(update.path());
  OpenUpForOthers(install.path());
  OpenUpForOthers(update.path());
  EXPECT_EQ(Update(update.path(), install.path(), UnprivilegedPrefix()), "succeeded\n")
      << ReadFile(update / "update.log");
  EXPECT_EQ(ReadFile(install / "locked.bin"), "readable now\n");
  EXPECT_FALSE(FileExists(install / "locked2.bin"));
  EXPECT_EQ(ListTree(install.path()), (std::vector<std::string>{"a", "locked.bin", "r", "sub/p", "z"}));
}

TEST(FaultInjectionTest, DiskFullDuringExecute) {
  constexpr size_t kK = 1024;
  struct DiskCase {
    const char* name;
    size_t early_size;  // size of "r" and "a", whose backups are made before the fault
    Snapshot files;     // besides the base installation
    Step fault;
    const char* log_line;  // what the log shows of the fault, if anything
  };
  // A 384 KiB disk. In the first case the new file does not fit, after the earlier lines have
  // taken most of the room; in the second, the replacement of a large file does not fit beside
  // the old file, which its backup keeps until the update is over. The new files are zeros in
  // bzip2 items: such a stream states no size and takes a few dozen bytes, so the prepare phase's
  // estimate takes it to fit, and the disk fills in the execute phase. (Items whose size is known
  // beforehand are refused before any change: free_space_test.cc.)
  const DiskCase cases[] = {
      {"new file does not fit",
       64 * kK,
       {{"big", {RandomBytes(48 * kK, 1), 0644}}},
       {"add \"big\"", {{"big", std::string(1024 * kK, '\0'), 0644}}},
       ""},
      {"replacement does not fit beside the original",
       0,
       {{"big", {RandomBytes(200 * kK, 3), 0644}}},
       {"add \"big\"", {{"big", std::string(250 * kK, '\0'), 0644}}},
       ""},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, root;
    const std::string install = root / "install";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    ScratchMount disk(install, "size=384k,mode=0755");
    if (!disk.mounted()) {
      GTEST_SKIP() << "the full-disk cases were NOT run: mounting a tmpfs needs root (mount: "
                   << disk.error() << ")";
    }
    Snapshot files = BaseInstallation();
    if (c.early_size > 0) {
      files["r"].content = RandomBytes(c.early_size, 4);
      files["a"].content = RandomBytes(c.early_size, 5);
    }
    files.insert(c.files.begin(), c.files.end());
    WriteTree(install, files);
    WriteFaultPackage(update.path(), c.fault);
    const Snapshot before = TakeSnapshot(install);

    std::string status = Update(update.path(), install);
    ExpectRolledBack(update.path(), install, before, status, 7, true);
    EXPECT_NE(ReadFile(update / "update.log").find(c.log_line), std::string::npos);
  }
  std::printf("[ robustness ] full-disk faults injected: %zu\n", sizeof cases / sizeof cases[0]);
}

// An update directory whose disk is full when the run starts (it filled up after the download):
// the updater cannot record its outcome there, and leaves no status rather than an empty one, so
// the run reads as not finished and the package stays. Once there is room, the next run applies it.
TEST(FaultInjectionTest, UpdateDirectoryFullBeforeTheRun) {
  TempDir root, install;
  const std::string update = root / "update";
  ASSERT_EQ(mkdir(update.c_str(), 0755), 0);
  ScratchMount disk(update, "size=256k,mode=0755");
  if (!disk.mounted()) {
    GTEST_SKIP() << "NOT run: mounting a tmpfs needs root (mount: " << disk.error() << ")";
  }
  WriteTree(install.path(), BaseInstallation());
  WriteFaultPackage(update, {"add \"n\"", {{"n", "new n\n", 0644}}});
  const Snapshot before = TakeSnapshot(install.path());
  RunResult filled = RunProgram({"/bin/sh", "-c", "cat /dev/zero > \"$0/filler\"", update});
  ASSERT_NE(filled.err.find("No space left"), std::string::npos) << filled.err;

  RunUpdater(update, install.path());
  EXPECT_FALSE(FileExists(update + "/update.status")) << "an empty status cannot be read";
  EXPECT_EQ(DescribeDifference(before, TakeSnapshot(install.path())), "");
  EXPECT_TRUE(FileExists(update + "/update.tov"));
  EXPECT_FALSE(FileExists(install / kJournalName));

  ASSERT_EQ(unlink((update + "/filler").c_str()), 0);
  RunUpdater(update, install.path());
  EXPECT_EQ(UpdateStatus(update), "succeeded\n") << ReadFile(update + "/update.log");
  EXPECT_EQ(ReadFile(install / "n"), "new n\n");
  EXPECT_EQ(Leftovers(update, install.path()), std::vector<std::string>{});
}

}  // namespace
