#include "manifest/free_space.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "common/status.h"
#include "manifest/action.h"
#include "run/log.h"

namespace {

// A bzip2 item is taken to fit without decoding it when the room holds it at this many times its
// stored size; application files rarely compress better.
constexpr uint64_t kAssumedLargestRatio = 64;
// For the progress only: the size taken for a bzip2 item that was not decoded.
constexpr uint64_t kAssumedTypicalRatio = 3;
// The directory entries a line adds (its path, a backup's name), in bytes of the file system.
constexpr uint64_t kEntryBytes = 256;
// Room kept on every file system that the update writes to, in blocks (directories that grow).
constexpr uint64_t kSpareBlocks = 16;
// A journal record: its keyword, numbers and line end, besides the path.
constexpr uint64_t kJournalRecordBytes = 64;
// The records of a line whose path is not counted apart (a removal's), paths included.
constexpr uint64_t kJournalLineBytes = 256;

uint64_t RoundUp(uint64_t bytes, uint64_t block) { return (bytes + block - 1) / block * block; }

// The room a file of `bytes` takes: whole blocks and the blocks that map them.
uint64_t FileRoom(uint64_t bytes, uint64_t block) { return RoundUp(bytes + bytes / 1024, block); }

// One file system that lines write to.
struct FileSystem {
  std::string dir;  // a directory on it, as the first line that writes there has it
  uint64_t block = 0;
  uint64_t free_bytes = 0;
  uint64_t free_inodes = 0;
  bool inode_limit = false;
  bool checked = false;  // statvfs worked
  uint64_t need = 0;     // bytes, with the items of unstated size not yet counted
  uint64_t inodes = 0;
  std::vector<std::pair<Action*, WriteEstimate>> unstated;
};

// The nearest existing directory that holds `path` (or would, once made): "." at the latest.
std::string HoldingDirectory(const char* path) {
  std::string dir(path);
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return ".";
    dir.resize(slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
}

// "5.0 MiB (5242880 bytes)".
std::string Amount(uint64_t bytes) {
  char text[64];
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (bytes >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB (%llu bytes)", mib,
                  static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.0f KiB (%llu bytes)", static_cast<double>(bytes) / 1024.0,
                  static_cast<unsigned long long>(bytes));
  }
  return text;
}

// The directory as the log names it: absolute, below the installation's path.
std::string Where(const std::string& dir) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return dir;
  return dir == "." ? std::string(cwd) : std::string(cwd) + "/" + dir;
}

class Planner {
 public:
  // The file system that holds `dir`, found by its device; its room is read the first time.
  FileSystem* For(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return nullptr;
    FileSystem& fs = file_systems_[st.st_dev];
    if (fs.dir.empty()) {
      fs.dir = dir;
      struct statvfs vfs;
      if (statvfs(dir.c_str(), &vfs) == 0) {
        const bool root = geteuid() == 0;
        fs.block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        if (fs.block == 0) fs.block = 4096;
        fs.free_bytes = static_cast<uint64_t>(root ? vfs.f_bfree : vfs.f_bavail) * fs.block;
        fs.free_inodes = root ? vfs.f_ffree : vfs.f_favail;
        fs.inode_limit = vfs.f_files != 0;
        fs.checked = true;
        fs.need = kSpareBlocks * fs.block;
      }
    }
    return &fs;
  }

  // Counts `estimate` of `action` on its file system.
  void Add(Action* action, const WriteEstimate& estimate) {
    const std::string parent = Parent(estimate.path);
    auto cached = holders_.find(parent);
    const bool seen = cached != holders_.end();
    const std::string dir = seen ? cached->second : HoldingDirectory(estimate.path);
    FileSystem* fs = For(dir);
    if (!fs || !fs->checked) return;
    if (!seen) {
      holders_[parent] = dir;
      // The directories on the way that do not exist yet are made with the file.
      for (std::string missing = parent; !missing.empty() && missing != dir;
           missing = Parent(missing.c_str())) {
        if (made_.insert(missing).second) {
          fs->inodes += 1;
          fs->need += fs->block;
        }
      }
    }
    fs->need += kEntryBytes + (estimate.size_known ? FileRoom(estimate.bytes, fs->block) : 0);
    fs->inodes += estimate.inodes;
    if (!estimate.size_known) fs->unstated.emplace_back(action, estimate);
  }

  // Settles the items of unstated size and compares. STATUS_WRITE_ERROR, logged, on shortage.
  int Check() {
    for (auto& entry : file_systems_) {
      FileSystem& fs = entry.second;
      if (!fs.checked) continue;
      uint64_t assumed = fs.need;
      for (const auto& u : fs.unstated) {
        assumed += FileRoom(u.second.stored * kAssumedLargestRatio, fs.block);
      }
      if (assumed > fs.free_bytes) CountUnstated(&fs);
      if (fs.need > fs.free_bytes) {
        const std::string where = Where(fs.dir);
        LogWrite("checking the free space of %s failed: %d\n", where.c_str(), ENOSPC);
        LogWrite("%s: not enough space: the update needs %s on this file system, %s are free\n",
                 where.c_str(), Amount(fs.need).c_str(), Amount(fs.free_bytes).c_str());
        return STATUS_WRITE_ERROR;
      }
      if (fs.inode_limit && fs.inodes > fs.free_inodes) {
        const std::string where = Where(fs.dir);
        LogWrite("checking the free inodes of %s failed: %d\n", where.c_str(), ENOSPC);
        LogWrite("%s: not enough inodes: the update makes %llu files, links and directories on "
                 "this file system, room is left for %llu\n",
                 where.c_str(), static_cast<unsigned long long>(fs.inodes),
                 static_cast<unsigned long long>(fs.free_inodes));
        return STATUS_WRITE_ERROR;
      }
    }
    return STATUS_OK;
  }

 private:
  static std::string Parent(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
  }

  // Decodes each item of unstated size on `fs` to learn it; the line's weight follows. An item
  // that does not decode is left to the execute phase, which fails it. Stops once the need is
  // beyond the room: the update fails then, whatever the other items hold.
  static void CountUnstated(FileSystem* fs) {
    for (auto& u : fs->unstated) {
      uint64_t size = 0;
      if (update_archive.CheckItem(u.second.item, &size) != STATUS_OK) continue;
      fs->need += FileRoom(size, fs->block);
      u.first->weight = size + u.second.work;
      if (fs->need > fs->free_bytes) return;
    }
  }

  std::map<dev_t, FileSystem> file_systems_;
  std::map<std::string, std::string> holders_;  // a path's parent -> its holding directory
  std::set<std::string> made_;                  // directories that lines make on their way
};

}  // namespace

int CheckFreeSpace(ActionQueue* queue) {
  Planner planner;
  uint64_t journal = 256;
  for (Action* a = queue->head; a; a = a->next) {
    WriteEstimate estimate;
    a->Estimate(&estimate);
    a->weight = (estimate.size_known ? estimate.bytes
                                     : estimate.stored * kAssumedTypicalRatio) +
                estimate.work;
    if (!estimate.path) continue;
    planner.Add(a, estimate);
    journal += 2 * (std::strlen(estimate.path) + kJournalRecordBytes);
  }
  // Every line has journal records (a removal's backup too): counted by their number.
  journal += static_cast<uint64_t>(queue->count) * kJournalLineBytes;
  if (FileSystem* fs = planner.For(".")) {
    if (fs->checked) {
      fs->need += FileRoom(journal, fs->block);
      fs->inodes += 1;
    }
  }
  const int status = planner.Check();
  queue->total_weight = 0;
  for (Action* a = queue->head; a; a = a->next) queue->total_weight += a->weight;
  return status;
}
