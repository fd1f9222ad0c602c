// The room an update needs in the installation, checked before anything changes: end to end
// through the real updater on a small tmpfs installation. An update that does not fit fails with 7
// and leaves the installation exactly as it was, with a log line that gives the sizes; one that
// just fits applies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ktdiff_test_util.h"
#include "patch_between.h"
#include "robustness_support.h"
#include "test_support.h"
#include "tools/diff/zstd_diff.h"

namespace {

using namespace testing_support;
using namespace robustness;

constexpr size_t kK = 1024;

// What the updater's user may take of the file system at `path`: bytes and inodes.
struct Room {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
};
Room FreeRoom(const std::string& path) {
  struct statvfs vfs;
  EXPECT_EQ(statvfs(path.c_str(), &vfs), 0);
  const bool root = geteuid() == 0;
  return {static_cast<uint64_t>(root ? vfs.f_bfree : vfs.f_bavail) * vfs.f_frsize,
          static_cast<uint64_t>(root ? vfs.f_ffree : vfs.f_favail)};
}

enum class Codec { kBzip2, kXz, kZstd };

PackageItem Item(const std::string& name, const std::string& content, Codec codec) {
  switch (codec) {
    case Codec::kXz: return {name, XzCompress(content), 0644, true};
    case Codec::kZstd: return {name, ZstdCompress(content), 0644, true};
    case Codec::kBzip2: break;
  }
  return {name, content, 0644, false};
}

// The installation before the update: a file that a patch may change, and one that stays.
Snapshot OldTree() {
  return {{"lib/old.bin", {RandomBytes(32 * kK, 1), 0644}},
          {"keep.txt", {"stays as it is\n", 0644}}};
}

// An installation on a tmpfs of its own, mounted for the life of the object.
struct Installation {
  TempDir root;
  std::string path = root / "install";
  std::unique_ptr<ScratchMount> disk;
  // Mounts a tmpfs with `options` as the installation. "" when it is there; otherwise why not,
  // also printed, so that a run without root says what it left out.
  std::string Mount(const std::string& options) {
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    disk.reset(new ScratchMount(path, options + ",mode=0755"));
    if (disk->mounted()) return "";
    const std::string why = "NOT run: mounting a tmpfs needs root (mount: " + disk->error() + ")";
    std::printf("%s\n", why.c_str());
    return why;
  }
};

TEST(FreeSpaceTest, UpdatesThatDoNotFitFailBeforeAnyChangeAndThoseThatFitApply) {
  // The disk is 512 KiB; each case sizes its new file from what is free once the old tree is there.
  // "Just fits" leaves 96 KiB over: the room for the journal, directory entries and some spare.
  struct Case {
    const char* name;
    Codec codec;
    bool patch;          // patch lib/old.bin instead of adding lib/new.bin
    int64_t over_free;   // the new file's size minus the free room
    bool fits;
    bool from = false;   // with `patch`: patch lib/old.bin into lib/new.bin ("patch-from")
    bool compact = false;  // with `patch`: the patch in its compact form (KTDIFC)
    bool zstd_diff = false;  // with `patch`: a KTDIFZ patch, a stored item
  };
  const Case cases[] = {
      {"xz item larger than the room", Codec::kXz, false, 64 * kK, false},
      {"zstd item larger than the room", Codec::kZstd, false, 64 * kK, false},
      {"bzip2 item larger than the room (decoded to count it)", Codec::kBzip2, false, 64 * kK,
       false},
      {"patch to a file larger than the room beside the original", Codec::kBzip2, true, 8 * kK,
       false},
      {"xz item that just fits", Codec::kXz, false, -96 * static_cast<int64_t>(kK), true},
      {"zstd item that just fits", Codec::kZstd, false, -96 * static_cast<int64_t>(kK), true},
      {"bzip2 item that just fits", Codec::kBzip2, false, -96 * static_cast<int64_t>(kK), true},
      {"patch that just fits beside the original", Codec::kBzip2, true,
       -96 * static_cast<int64_t>(kK), true},
      {"patch from another file, larger than the room beside it", Codec::kBzip2, true, 8 * kK,
       false, true},
      {"patch from another file that just fits beside it", Codec::kBzip2, true,
       -96 * static_cast<int64_t>(kK), true, true},
      // The compact header states the new file's size as a varint.
      {"compact patch to a file larger than the room beside the original", Codec::kZstd, true,
       8 * kK, false, false, true},
      {"compact patch that just fits beside the original", Codec::kZstd, true,
       -96 * static_cast<int64_t>(kK), true, false, true},
      // So does the header of a KTDIFZ patch, whose frame does not.
      {"zstd patch to a file larger than the room beside the original", Codec::kZstd, true,
       8 * kK, false, false, false, true},
      {"zstd patch that just fits beside the original", Codec::kZstd, true,
       -96 * static_cast<int64_t>(kK), true, false, false, true},
  };
  int refused = 0, applied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update;
    Installation install;
    const std::string why = install.Mount("size=512k");
    if (!why.empty()) GTEST_SKIP() << why;
    WriteTree(install.path, OldTree());
    const Room room = FreeRoom(install.path);
    const std::string content =
        RandomBytes(static_cast<size_t>(static_cast<int64_t>(room.bytes) + c.over_free), 7);
    const std::string target = c.patch && !c.from ? "lib/old.bin" : "lib/new.bin";
    if (c.patch) {
      const std::string old_content = OldTree()["lib/old.bin"].content;
      std::string patch = PatchBetween(old_content, content);
      if (c.compact) patch = ktdiff_test::CompactForm(patch);
      PackageItem item = Item("old.diff", patch, c.codec);
      if (c.zstd_diff) {
        std::vector<unsigned char> made;
        bool fits = false;
        ASSERT_EQ(MakeZstdDiffItem(reinterpret_cast<const unsigned char*>(old_content.data()),
                                   old_content.size(),
                                   reinterpret_cast<const unsigned char*>(content.data()),
                                   content.size(), SIZE_MAX, &made, &fits),
                  0);
        item = {"old.diff", std::string(made.begin(), made.end()), 0644, true};
      }
      WritePackage(update.path(),
                   c.from ? "patch-from \"old.diff\" \"lib/old.bin\" \"lib/new.bin\"\n"
                          : "patch \"old.diff\" \"lib/old.bin\"\n",
                   {item});
    } else {
      WritePackage(update.path(), "add \"lib/new.bin\"\n", {Item("lib/new.bin", content, c.codec)});
    }
    const Entries before = AllEntries(install.path);

    RunUpdater(update.path(), install.path);
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(Leftovers(update.path(), install.path), std::vector<std::string>{}) << log;
    if (c.fits) {
      EXPECT_EQ(UpdateStatus(update.path()), "succeeded\n") << log;
      EXPECT_EQ(ReadFile(install.path + "/" + target), content);
      ++applied;
      continue;
    }
    EXPECT_EQ(UpdateStatus(update.path()), "failed: 7\n") << log;
    EXPECT_EQ(Difference(before, AllEntries(install.path)), "") << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
    // The failure's line, then its cause with what is needed and what is free, naming the
    // directory that would hold the new file.
    const std::string where = install.path + "/lib";
    const std::string failure = "checking the free space of " + where + " failed: 28\n";
    const size_t at = log.find(failure);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string cause = log.substr(at + failure.size(), log.find('\n', at + failure.size()) -
                                                                  (at + failure.size()));
    EXPECT_EQ(cause.rfind(where + ": not enough space: the update needs ", 0), 0u) << cause;
    const std::string free_bytes = "(" + std::to_string(room.bytes) + " bytes) are free";
    EXPECT_NE(cause.find(free_bytes), std::string::npos) << cause;
    EXPECT_NE(cause.find(" bytes) on this file system, "), std::string::npos) << cause;
    ++refused;
  }
  std::printf("[ free space ] refused before any change: %d, applied: %d\n", refused, applied);
}

TEST(FreeSpaceTest, ManySmallFilesNeedAnInodeEach) {
  // A tmpfs with few inodes: 64 small new files do not fit where 16 do.
  struct Case {
    int files;
    bool fits;
  };
  for (const Case& c : {Case{64, false}, Case{16, true}}) {
    SCOPED_TRACE(c.files);
    TempDir update;
    Installation install;
    const std::string why = install.Mount("size=2m,nr_inodes=40");
    if (!why.empty()) GTEST_SKIP() << why;
    WriteTree(install.path, OldTree());
    const Room room = FreeRoom(install.path);
    ASSERT_GT(room.inodes, 16u + 1u);
    ASSERT_LT(room.inodes, 64u);
    std::string manifest;
    std::vector<PackageItem> items;
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "data/f" + std::to_string(i);
      manifest += "add \"" + name + "\"\n";
      items.push_back({name, "file " + std::to_string(i) + "\n"});
    }
    WritePackage(update.path(), manifest, items);
    const Entries before = AllEntries(install.path);

    RunUpdater(update.path(), install.path);
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(Leftovers(update.path(), install.path), std::vector<std::string>{}) << log;
    if (c.fits) {
      EXPECT_EQ(UpdateStatus(update.path()), "succeeded\n") << log;
      EXPECT_EQ(ReadFile(install.path + "/data/f15"), "file 15\n");
      continue;
    }
    EXPECT_EQ(UpdateStatus(update.path()), "failed: 7\n") << log;
    EXPECT_EQ(Difference(before, AllEntries(install.path)), "") << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
    // 64 files, their directory and the journal; the updater's lock file took one inode.
    EXPECT_NE(log.find("checking the free inodes of " + install.path + " failed: 28\n" +
                       install.path + ": not enough inodes: the update makes " +
                       std::to_string(c.files + 2) + " files, links and directories on this "
                       "file system, room is left for " + std::to_string(room.inodes - 1) +
                       "\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace
