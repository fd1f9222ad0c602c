#include "manifest/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "manifest/backup.h"
#include "manifest/beneath.h"
#include "manifest/install_path.h"
#include "run/log.h"

UpdateTransaction update_transaction;

namespace {

constexpr char kJournalMagic[] = "updater journal 1";
// A journal holds a few records per manifest line; this is far beyond any real update.
constexpr off_t kMaxJournalSize = off_t{256} << 20;

void FormatRecord(const JournalRecord& r, std::string* out) {
  char head[64];
  switch (r.kind) {
    case JournalRecord::kBackup:
      std::snprintf(head, sizeof head, "backup %u %" PRIu64 " ", r.number, r.inode);
      break;
    case JournalRecord::kCopy:
      std::snprintf(head, sizeof head, "copy %u ", r.number);
      break;
    case JournalRecord::kNew:
      std::snprintf(head, sizeof head, "new ");
      break;
    case JournalRecord::kDir:
      std::snprintf(head, sizeof head, "dir ");
      break;
    case JournalRecord::kRmdir:
      std::snprintf(head, sizeof head, "rmdir %u %" PRIu64 " ", r.number, r.inode);
      break;
    case JournalRecord::kCommit:
      out->append("commit\n");
      return;
    case JournalRecord::kTrial:
      out->append("trial\n");
      return;
  }
  out->append(head);
  out->append(r.path);
  out->push_back('\n');
}

bool ParseNumber(const char** p, uint64_t max, uint64_t* value) {
  const char* s = *p;
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (*s != ' ') return false;
  *p = s + 1;
  *value = v;
  return true;
}

// Whether a record may name `path`: one that a manifest may name, or the updater's own final file
// (the installed version), which a manifest may not name but the update writes as its last change.
bool RecordablePath(const std::string& path) {
  return path == kInstalledVersionName || CheckInstallPath(path.c_str()) == STATUS_OK;
}

// Parses one record line (without its line end).
bool ParseRecord(const std::string& line, JournalRecord* r) {
  if (line.find('\0') != std::string::npos) return false;
  if (line == "commit") {
    r->kind = JournalRecord::kCommit;
    return true;
  }
  if (line == "trial") {
    r->kind = JournalRecord::kTrial;
    return true;
  }
  const char* p = line.c_str();
  uint64_t value;
  if (std::strncmp(p, "backup ", 7) == 0) {
    p += 7;
    r->kind = JournalRecord::kBackup;
    if (!ParseNumber(&p, kMaxBackupNumber, &value)) return false;
    r->number = static_cast<unsigned>(value);
    if (!ParseNumber(&p, UINT64_MAX, &r->inode)) return false;
  } else if (std::strncmp(p, "rmdir ", 6) == 0) {
    p += 6;
    r->kind = JournalRecord::kRmdir;
    if (!ParseNumber(&p, kMaxBackupNumber, &value)) return false;
    r->number = static_cast<unsigned>(value);
    if (!ParseNumber(&p, UINT64_MAX, &r->inode)) return false;
  } else if (std::strncmp(p, "copy ", 5) == 0) {
    p += 5;
    r->kind = JournalRecord::kCopy;
    if (!ParseNumber(&p, kMaxBackupNumber, &value)) return false;
    r->number = static_cast<unsigned>(value);
  } else if (std::strncmp(p, "new ", 4) == 0) {
    p += 4;
    r->kind = JournalRecord::kNew;
  } else if (std::strncmp(p, "dir ", 4) == 0) {
    p += 4;
    r->kind = JournalRecord::kDir;
  } else {
    return false;
  }
  r->path = p;
  if ((r->kind == JournalRecord::kDir || r->kind == JournalRecord::kRmdir) &&
      r->path == kInstalledVersionName) {
    return false;
  }
  return !r->path.empty() && RecordablePath(r->path);
}

void FormatDigest(const unsigned char* digest, char* hex) {
  for (size_t i = 0; i < kPackageDigestSize; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

bool ParseDigest(const std::string& text, unsigned char* digest) {
  if (text.size() != 2 * kPackageDigestSize) return false;
  for (size_t i = 0; i < kPackageDigestSize; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return false;
      }
      value = value * 16 + d;
    }
    digest[i] = static_cast<unsigned char>(value);
  }
  return true;
}

// Right before a change at `path`: whether every directory on the way lies in the installation
// (logged when not). Checked before the record of the change is written, where there is one.
bool Beneath(const char* path) {
  std::string link;
  if (StaysBeneath(path, &link)) return true;
  LogWrite("%s leads out of the installation through the link %s\n", path, link.c_str());
  return false;
}

// Whether lstat's failure means that nothing stands at the name: also when a directory on the way
// has gone or become a file (a backup inside a directory that the update moved aside).
bool Absent(int error) { return error == ENOENT || error == ENOTDIR; }

// Puts the directory that a "rmdir" record moved aside back at `path`, if its backup name still
// holds that directory (inode `ino`).
int RestoreDirectory(const char* path, unsigned number, uint64_t ino) {
  char aside[kBackupPathSize];
  if (!FormBackupPath(aside, path, number)) return STATUS_WRITE_ERROR;
  struct stat st;
  if (lstat(aside, &st) != 0) return Absent(errno) ? STATUS_OK : STATUS_WRITE_ERROR;
  if (!S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_ino) != ino) return STATUS_OK;
  // What the update put at the path has been undone before: nothing stands there, or an empty
  // directory that the rename replaces.
  if (rename(aside, path) != 0) {
    LogWrite("restoring the directory %s failed: %d\n", path, errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

// Deletes a directory that a committed update moved aside: the backups in it (the files that the
// update removed from it) and the directories that hold them. Anything else stays, with the
// directories that hold it. Returns the first failure.
int DeleteKeptDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (!ListDirectory(dir.c_str(), &names)) {
    if (Absent(errno)) return STATUS_OK;
    LogWrite("reading the directory %s failed: %d\n", dir.c_str(), errno);
    return STATUS_WRITE_ERROR;
  }
  int result = STATUS_OK;
  for (const std::string& name : names) {
    const std::string entry = dir + "/" + name;
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) continue;
    int status = STATUS_OK;
    if (S_ISDIR(st.st_mode)) {
      status = DeleteKeptDirectory(entry);
    } else if (IsBackupName(entry.c_str())) {
      if (unlink(entry.c_str()) != 0 && !Absent(errno)) status = STATUS_WRITE_ERROR;
    } else {
      LogWrite("%s is no backup of the update; it stays\n", entry.c_str());
    }
    if (status != STATUS_OK && result == STATUS_OK) result = status;
  }
  if (rmdir(dir.c_str()) != 0 && !Absent(errno) && errno != ENOTEMPTY && errno != EEXIST) {
    if (result == STATUS_OK) result = STATUS_WRITE_ERROR;
  }
  return result;
}

// Deletes the directory that a "rmdir" record of a committed update moved aside, if its backup
// name still holds it.
int DropDirectory(const char* path, unsigned number, uint64_t ino) {
  char aside[kBackupPathSize];
  if (!FormBackupPath(aside, path, number)) return STATUS_WRITE_ERROR;
  struct stat st;
  if (lstat(aside, &st) != 0) return Absent(errno) ? STATUS_OK : STATUS_WRITE_ERROR;
  if (!S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_ino) != ino) return STATUS_OK;
  return DeleteKeptDirectory(aside);
}

// Undoes `records` newest first. Goes on after a failure, so that as much as possible is put back,
// and returns the first failure.
int UndoRecords(const std::vector<JournalRecord>& records) {
  int result = STATUS_OK;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const JournalRecord& r = *it;
    const char* path = r.path.c_str();
    if (r.kind != JournalRecord::kCommit && r.kind != JournalRecord::kTrial && !Beneath(path)) {
      if (result == STATUS_OK) result = STATUS_WRITE_ERROR;
      continue;
    }
    int status = STATUS_OK;
    switch (r.kind) {
      case JournalRecord::kCommit:
      case JournalRecord::kTrial:
        break;
      case JournalRecord::kBackup:
        status = backup_revert(path, r.number, static_cast<ino_t>(r.inode));
        break;
      case JournalRecord::kCopy: {
        // A copy that was completed has been put back under its own record, newer than this one;
        // what still stands at the backup's name is a partial copy.
        char backup[kBackupPathSize];
        if (FormBackupPath(backup, path, r.number) && unlink(backup) != 0 && errno != ENOENT) {
          status = STATUS_WRITE_ERROR;
        }
        break;
      }
      case JournalRecord::kNew: {
        struct stat st;
        if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path) != 0 && errno != ENOENT) {
          LogFailed("removing", path, errno);
          status = STATUS_WRITE_ERROR;
        }
        break;
      }
      case JournalRecord::kRmdir:
        status = RestoreDirectory(path, r.number, r.inode);
        break;
      case JournalRecord::kDir:
        if (rmdir(path) != 0 && errno != ENOENT) {
          // Something that the update did not make is in it: it stays, and so does the directory.
          LogFailed("removing directory", path, errno);
        }
        break;
    }
    if (status != STATUS_OK && result == STATUS_OK) result = status;
  }
  return result;
}

// From this many backups on, DropBackups unlinks them on kDropThreads threads: the unlink of a
// backup is the last name of the old file, and freeing its blocks (and its cached pages) takes the
// file system far longer than the entry itself, while the files do not depend on each other.
constexpr size_t kParallelDropCount = 8;
constexpr int kDropThreads = 8;

// The backups of a committed update being dropped: each of `records[index[i]]` by whichever
// thread takes `i` next, its path checked right before (as Beneath does, but logged afterwards,
// in order, from `links[i]`), with its result in `status[i]`.
struct BackupDrops {
  const std::vector<JournalRecord>* records;
  std::vector<size_t> index;
  std::vector<int> status;
  std::vector<std::string> links;  // the link that leads out, where one does
  std::atomic<size_t> next{0};

  void Run() {
    for (size_t i; (i = next.fetch_add(1)) < index.size();) {
      const JournalRecord& r = (*records)[index[i]];
      if (!StaysBeneath(r.path.c_str(), &links[i])) {
        status[i] = STATUS_WRITE_ERROR;
        continue;
      }
      links[i].clear();
      status[i] = backup_drop(r.path.c_str(), r.number, static_cast<ino_t>(r.inode));
    }
  }
  static void* Thread(void* self) {
    static_cast<BackupDrops*>(self)->Run();
    return nullptr;
  }
};

// Completes a committed update: drops every backup it made. Returns the first failure.
int DropBackups(const std::vector<JournalRecord>& records) {
  int result = STATUS_OK;
  // The backups go in any order: none of them depends on another, and all of them are synced
  // before the journal goes. A path that leads out is logged once they are all settled, in the
  // order of the records.
  BackupDrops drops;
  drops.records = &records;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == JournalRecord::kBackup) drops.index.push_back(i);
  }
  drops.status.assign(drops.index.size(), STATUS_OK);
  drops.links.assign(drops.index.size(), std::string());
  pthread_t threads[kDropThreads - 1];
  int started = 0;
  if (drops.index.size() >= kParallelDropCount) {
    for (; started < kDropThreads - 1; ++started) {
      if (pthread_create(&threads[started], nullptr, BackupDrops::Thread, &drops) != 0) break;
    }
  }
  drops.Run();  // this thread takes its share, and all of them when no thread could be started
  for (int t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
  for (size_t i = 0; i < drops.index.size(); ++i) {
    if (!drops.links[i].empty()) {
      LogWrite("%s leads out of the installation through the link %s\n",
               records[drops.index[i]].path.c_str(), drops.links[i].c_str());
    }
    if (drops.status[i] != STATUS_OK && result == STATUS_OK) result = drops.status[i];
  }
  // The directories moved aside, newest first: an outer one holds those moved aside before it.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const JournalRecord& r = *it;
    if (r.kind != JournalRecord::kRmdir) continue;
    if (!Beneath(r.path.c_str())) {
      if (result == STATUS_OK) result = STATUS_WRITE_ERROR;
      continue;
    }
    int status = DropDirectory(r.path.c_str(), r.number, r.inode);
    if (status != STATUS_OK && result == STATUS_OK) result = status;
  }
  return result;
}

// From this many directories of one file system on, SyncDirectories makes them durable with one
// syncfs: a sync of each would commit the same file system's metadata once per directory, while a
// syncfs also writes out whatever else is pending there, which costs more than a few directories.
constexpr size_t kSyncfsDirectories = 4;

// Makes the entries of every one of `directories` durable: the directories of one file system
// together with one syncfs of it when there are kSyncfsDirectories of them or more. The others,
// and those of a file system whose syncfs fails, are synced one by one. STATUS_WRITE_ERROR, logged,
// on a failure.
int SyncDirectories(const std::set<std::string>& directories) {
  std::map<dev_t, std::vector<std::string>> by_device;
  std::vector<std::string> one_by_one;
  for (const std::string& dir : directories) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      by_device[st.st_dev].push_back(dir);
    } else {
      one_by_one.push_back(dir);  // fails below, as it always has
    }
  }
  for (const auto& [device, dirs] : by_device) {
    if (dirs.size() >= kSyncfsDirectories) {
      UniqueFd fd(open(dirs.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      // Only while the directory still stands on the file system it was found on.
      if (fd.valid() && fstat(fd.get(), &st) == 0 && st.st_dev == device &&
          syncfs(fd.get()) == 0) {
        continue;
      }
    }
    one_by_one.insert(one_by_one.end(), dirs.begin(), dirs.end());
  }
  std::sort(one_by_one.begin(), one_by_one.end());
  for (const std::string& dir : one_by_one) {
    if (!SyncParentDirectory((dir + "/").c_str())) {
      LogFailed("syncing directory", dir.c_str(), errno);
      return STATUS_WRITE_ERROR;
    }
  }
  return STATUS_OK;
}

}  // namespace

bool RemoveJournal(void (*then)()) {
  if (sync_to_disk) sync();
  if (unlink(kJournalName) != 0 && errno != ENOENT) return false;
  if (then) then();
  return !sync_to_disk || SyncParentDirectory(kJournalName);
}

namespace {

// Reads and parses the journal held open in `fd`.
int ParseJournal(int fd, const struct stat& st, std::vector<JournalRecord>* records,
                 Recovery* recovery, off_t* commit_at) {
  if (st.st_size > kMaxJournalSize) return STATUS_BAD_DATA;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ReadFull(fd, &text[0], text.size());
  if (n < 0) return STATUS_READ_ERROR;
  text.resize(static_cast<size_t>(n));

  // Complete lines only: a last line without its line end was never finished.
  size_t start = 0;
  int line_number = 0;
  bool committed = false, trial = false;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    ++line_number;
    if (line_number == 1) {
      if (line != kJournalMagic) return STATUS_BAD_DATA;
    } else if (line_number == 2) {
      if (line.compare(0, 8, "package ") != 0 || !ParseDigest(line.substr(8), recovery->digest)) {
        return STATUS_BAD_DATA;
      }
    } else {
      JournalRecord r;
      if (committed || !ParseRecord(line, &r)) return STATUS_BAD_DATA;
      // After "trial", only the "commit" of a confirmation may follow.
      if (trial && r.kind != JournalRecord::kCommit) return STATUS_BAD_DATA;
      committed = r.kind == JournalRecord::kCommit;
      if (committed) *commit_at = static_cast<off_t>(start);
      trial = trial || r.kind == JournalRecord::kTrial;
      records->push_back(std::move(r));
    }
  }
  // A journal whose first line is incomplete was cut short while it was created, before any change.
  if (line_number == 0 && (text.size() > std::strlen(kJournalMagic) ||
                           std::strncmp(text.c_str(), kJournalMagic, text.size()) != 0)) {
    return STATUS_BAD_DATA;
  }
  recovery->completed = committed;
  recovery->trial_undone = trial && !committed;  // set now, cleared if the rollback fails
  return STATUS_OK;
}

// Before an interrupted update is settled: the journal open at `fd` (described by `st`), as it was
// read, is made durable. An earlier run may have left it otherwise: a commit record whose sync
// failed is on disk or not, and a failed sync leaves no trace for a later one (the system may count
// its pages written), so a committed journal gets its commit record, at `commit_at`, written again
// and synced; the backups are dropped only once that sync succeeds. Any other journal is synced,
// so that a commit record that an earlier run took back, but was stopped before that reached the
// disk, cannot return after a power cut in the middle of the rollback. False, logged, when that
// fails.
bool MakeJournalDurable(int fd, const struct stat& st, bool committed, off_t commit_at) {
  if (!sync_to_disk) return true;
  int error = 0;
  if (committed) {
    // The very file that was proven: opened again for writing, and compared.
    static constexpr char kCommitLine[] = "commit\n";
    UniqueFd out(open(kJournalName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat same;
    if (!out.valid() || fstat(out.get(), &same) != 0) {
      error = errno;
    } else if (same.st_dev != st.st_dev || same.st_ino != st.st_ino) {
      error = ESTALE;
    } else if (pwrite(out.get(), kCommitLine, sizeof kCommitLine - 1, commit_at) !=
                   static_cast<ssize_t>(sizeof kCommitLine - 1) ||
               fdatasync(out.get()) != 0) {
      error = errno;
    }
  } else if (fdatasync(fd) != 0) {
    error = errno;
  }
  if (error == 0) return true;
  LogWrite("syncing the journal %s failed: %d; nothing was changed\n", kJournalName, error);
  LogCause(kJournalName, error);
  return false;
}

// The journal of an interrupted update is trusted only as far as it proves what it names. It must
// be the updater's own: a regular file of one name, owned by the effective user and writable by
// nobody else. Whatever its records would delete or put back must lie in the installation and have
// been made since the journal was: a file or directory that a record calls new was born after the
// journal (its change time stands in where the file system keeps no birth time), a backup that a
// record restores or drops is the recorded file and was linked or copied since (its change time),
// and a partial copy is a file born since. A record that names something older names what the
// update never made. Where the file system keeps no birth time for the journal, the times are not
// compared.
class JournalProof {
 public:
  // Checks the journal open at `fd`, described by `st`. False, logged, when it is not trusted.
  bool Trust(int fd, const struct stat& st) {
    const char* why = nullptr;
    if (st.st_uid != geteuid()) {
      why = "it belongs to another user";
    } else if ((st.st_mode & 022) != 0) {
      why = "others may write it";
    } else if (st.st_nlink != 1) {
      why = "it has other names";
    }
    if (why) {
      LogWrite("the journal %s is not the updater's own: %s\n", kJournalName, why);
      return false;
    }
    struct statx sx;
    dated_ = statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
    if (dated_) begun_ = sx.stx_btime;
    return true;
  }

  // Checks every record against the installation before anything is changed. False, logged, at
  // the first record that proves nothing.
  bool Check(const std::vector<JournalRecord>& records) const {
    for (const JournalRecord& r : records) {
      if (r.kind == JournalRecord::kCommit || r.kind == JournalRecord::kTrial) continue;
      if (!Beneath(r.path.c_str())) return Refuse(r, "it leads out of the installation");
      char backup[kBackupPathSize];
      struct statx sx;
      switch (r.kind) {
        case JournalRecord::kNew:
          if (!Look(r.path.c_str(), &sx) || S_ISDIR(sx.stx_mode)) break;  // nothing to remove
          if (!S_ISREG(sx.stx_mode) && !S_ISLNK(sx.stx_mode)) {
            return Refuse(r, "what stands there is no file");
          }
          if (!Born(sx)) return Refuse(r, "the file is older than the journal");
          break;
        case JournalRecord::kDir:
          if (!Look(r.path.c_str(), &sx) || !S_ISDIR(sx.stx_mode)) break;  // nothing to remove
          if (!Born(sx)) return Refuse(r, "the directory is older than the journal");
          break;
        case JournalRecord::kBackup:
          if (!FormBackupPath(backup, r.path.c_str(), r.number)) return Refuse(r, "no backup name");
          // Another file under the backup's name is not the update's: it is never used.
          if (!Look(backup, &sx) || sx.stx_ino != r.inode) break;
          if (!Since(sx.stx_ctime)) return Refuse(r, "the backup is older than the journal");
          break;
        case JournalRecord::kRmdir:
          // The directory moved aside (a rename changes its change time) is put back or deleted
          // only if it is the recorded one.
          if (!FormBackupPath(backup, r.path.c_str(), r.number)) return Refuse(r, "no backup name");
          if (!Look(backup, &sx) || sx.stx_ino != r.inode || !S_ISDIR(sx.stx_mode)) break;
          if (!Since(sx.stx_ctime)) {
            return Refuse(r, "the directory moved aside is older than the journal");
          }
          break;
        case JournalRecord::kCopy:
          if (!FormBackupPath(backup, r.path.c_str(), r.number)) return Refuse(r, "no backup name");
          if (!Look(backup, &sx)) break;
          if ((!S_ISREG(sx.stx_mode) && !S_ISLNK(sx.stx_mode)) || !Born(sx)) {
            return Refuse(r, "the backup's name holds a file older than the journal");
          }
          break;
        case JournalRecord::kCommit:
        case JournalRecord::kTrial:
          break;
      }
    }
    return true;
  }

 private:
  // What stands at `path` itself; false when nothing does.
  static bool Look(const char* path, struct statx* sx) {
    return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW,
                 STATX_TYPE | STATX_INO | STATX_CTIME | STATX_BTIME, sx) == 0;
  }
  bool Since(const struct statx_timestamp& t) const {
    if (!dated_) return true;
    return t.tv_sec > begun_.tv_sec || (t.tv_sec == begun_.tv_sec && t.tv_nsec >= begun_.tv_nsec);
  }
  bool Born(const struct statx& sx) const {
    return Since((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
  }
  static bool Refuse(const JournalRecord& r, const char* why) {
    LogWrite("the journal's record of %s proves nothing: %s\n", r.path.c_str(), why);
    return false;
  }

  bool dated_ = false;
  struct statx_timestamp begun_ = {};
};

}  // namespace

void UpdateTransaction::Reset() {
  records_.clear();
  pending_.clear();
  saved_.clear();
  announced_.clear();
  created_.clear();
  owned_.clear();
  kept_.clear();
  settled_ = false;
  trial_requested_ = false;
  on_trial_ = false;
  flushed_size_ = 0;
  commit_in_doubt_ = false;
  final_name_.clear();
  final_content_.clear();
}

int UpdateTransaction::Begin(const unsigned char digest[kPackageDigestSize]) {
  const std::string final_name = final_name_, final_content = final_content_;
  const bool trial_requested = trial_requested_;
  Reset();
  final_name_ = final_name;  // set for this run before it begins
  final_content_ = final_content;
  trial_requested_ = trial_requested;
  // Exclusive: a journal that is still there belongs to an update that must be recovered first.
  fd_.reset(open(kJournalName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_.valid()) {
    LogFailed("creating the journal", kJournalName, errno);
    return STATUS_WRITE_ERROR;
  }
  char hex[2 * kPackageDigestSize + 1];
  FormatDigest(digest, hex);
  pending_ = std::string(kJournalMagic) + "\npackage " + hex + "\n";
  int status = Flush();
  // The journal's own name must be on disk before the first change it covers.
  if (status == STATUS_OK && sync_to_disk && !SyncParentDirectory(kJournalName)) {
    status = STATUS_WRITE_ERROR;
  }
  if (status != STATUS_OK) {
    fd_.reset();
    unlink(kJournalName);
  }
  return status;
}

void UpdateTransaction::Append(const JournalRecord& record) {
  FormatRecord(record, &pending_);
  records_.push_back(record);
}

int UpdateTransaction::Flush() {
  if (pending_.empty()) return STATUS_OK;
  if (!WriteAll(fd_.get(), pending_.data(), pending_.size()) ||
      (sync_to_disk && fdatasync(fd_.get()) != 0)) {
    const int error = errno;
    LogWrite("writing the journal failed: %d\n", error);
    LogCause(kJournalName, error);
    return STATUS_WRITE_ERROR;
  }
  flushed_size_ += static_cast<off_t>(pending_.size());
  pending_.clear();
  return STATUS_OK;
}

int UpdateTransaction::RecordCommit() {
  Append({JournalRecord::kCommit, 0, 0, ""});
  const int status = Flush();
  if (status != STATUS_OK) TakeBackCommit();
  return status;
}

void UpdateTransaction::TakeBackCommit() {
  // A failed sync says nothing of what reached the disk: the record may be there, and then a power
  // cut in the middle of the rollback would make the next run complete the update over a tree that
  // is partly the old release again. So the record goes from the disk before anything is undone.
  records_.pop_back();
  pending_.clear();
  if (ftruncate(fd_.get(), flushed_size_) == 0 && lseek(fd_.get(), flushed_size_, SEEK_SET) >= 0 &&
      (!sync_to_disk || fdatasync(fd_.get()) == 0)) {
    LogWrite("the journal's commit record was taken back: the update is rolled back\n");
    return;
  }
  // Nothing more may change: the installation is the complete new release, with its backups, and
  // the next run settles it from what is on disk (a commit completes it, none undoes it).
  const int error = errno;
  commit_in_doubt_ = true;
  LogWrite("taking back the journal's commit record failed: %d\n", error);
  LogCause(kJournalName, error);
}

bool UpdateTransaction::FreeBackupNumber(const char* path, unsigned* number) const {
  // A backup that this update did not make is never used, replaced or deleted.
  char backup[kBackupPathSize];
  for (unsigned n = 0; n <= kMaxBackupNumber && FormBackupPath(backup, path, n); ++n) {
    struct stat existing;
    if (lstat(backup, &existing) != 0 && errno == ENOENT) {
      *number = n;
      return true;
    }
  }
  LogWrite("no free backup name for %s\n", path);
  return false;
}

bool UpdateTransaction::MissingParents(const std::string& path,
                                       std::vector<std::string>* missing) const {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (prefix.empty() || created_.count(prefix)) continue;
    if (!missing->empty() || saved_.count(prefix)) {
      missing->push_back(prefix);  // below a missing directory, or where a removed file stood
      continue;
    }
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      missing->push_back(prefix);
    } else if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      LogWrite("%s is not a directory\n", prefix.c_str());
      return false;
    }
  }
  return true;
}

void UpdateTransaction::AnnounceReplace(const char* path) {
  if (!announced_.insert(path).second) return;  // an earlier line holds its state already
  struct stat st;
  unsigned number;
  if (lstat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ||
      !FreeBackupNumber(path, &number)) {
    return;  // found again when the line executes
  }
  Append({JournalRecord::kBackup, number, static_cast<uint64_t>(st.st_ino), path});
  saved_[path] = {number, st.st_ino, st.st_ino};
}

void UpdateTransaction::AnnounceCreate(const char* path) { Announce(path, false); }

void UpdateTransaction::AnnounceCreateDirectory(const char* path) { Announce(path, true); }

void UpdateTransaction::Announce(const char* path, bool directory) {
  if (!announced_.insert(path).second) return;
  std::vector<std::string> missing;
  if (!MissingParents(path, &missing)) return;  // found again when the line executes
  for (const std::string& dir : missing) {
    Append({JournalRecord::kDir, 0, 0, dir});
    created_.insert(dir);
  }
  Append({directory ? JournalRecord::kDir : JournalRecord::kNew, 0, 0, path});
  created_.insert(path);
}

int UpdateTransaction::SaveAnnounced() {
  // Nothing is recorded for a path that leads out of the installation by now.
  for (const JournalRecord& r : records_) {
    if (Beneath(r.path.c_str())) continue;
    records_.clear();  // none of them reaches the journal, and nothing has changed
    pending_.clear();
    return STATUS_SYNTAX_ERROR;
  }
  int status = Flush();
  if (status != STATUS_OK) return status;
  // The backups' names reach the disk directory by directory, before any original goes.
  std::set<std::string> directories;
  for (auto& [path, saved] : saved_) {
    status = MakeBackup(path.c_str(), saved.number, &saved.backup);
    if (status != STATUS_OK) return status;
    if (saved.backup != saved.original) continue;  // a copy, synced on its own
    size_t slash = path.rfind('/');
    directories.insert(slash == std::string::npos ? "." : path.substr(0, slash));
  }
  if (!sync_to_disk) return STATUS_OK;
  return SyncDirectories(directories);
}

int UpdateTransaction::MakeBackup(const char* path, unsigned number, ino_t* backup_ino) {
  char backup[kBackupPathSize];
  if (!FormBackupPath(backup, path, number)) return STATUS_WRITE_ERROR;
  if (backup_link(path, number) == STATUS_OK) {
    kept_[backup] = *backup_ino;
    return STATUS_OK;
  }
  if (!backup_link_refused(errno)) {
    LogFailed("backup of", path, errno);
    return STATUS_WRITE_ERROR;
  }
  // No hard links here: a copy stands in, announced as partial until it is complete.
  Append({JournalRecord::kCopy, number, 0, path});
  int status = Flush();
  if (status == STATUS_OK) status = backup_copy(path, number, backup_ino);
  if (status != STATUS_OK) return status;
  kept_[backup] = *backup_ino;
  Append({JournalRecord::kBackup, number, static_cast<uint64_t>(*backup_ino), path});
  return Flush();
}

int UpdateTransaction::SaveOriginal(const char* path, const struct stat& st) {
  if (!Beneath(path)) return STATUS_SYNTAX_ERROR;
  if (owned_.count(path)) return STATUS_OK;
  auto it = saved_.find(path);
  if (it != saved_.end() && it->second.original == st.st_ino) {
    char backup[kBackupPathSize];
    struct stat kept;
    if (FormBackupPath(backup, path, it->second.number) && lstat(backup, &kept) == 0 &&
        kept.st_ino == it->second.backup) {
      owned_.insert(path);  // kept when it was announced
      return STATUS_OK;
    }
  }
  // Not announced, or another file since: kept now, recorded first.
  unsigned number;
  if (!FreeBackupNumber(path, &number)) return STATUS_WRITE_ERROR;
  Append({JournalRecord::kBackup, number, static_cast<uint64_t>(st.st_ino), path});
  int status = Flush();
  ino_t backup_ino = st.st_ino;
  if (status == STATUS_OK) status = MakeBackup(path, number, &backup_ino);
  if (status == STATUS_OK && backup_ino == st.st_ino && sync_to_disk) {
    char backup[kBackupPathSize];
    FormBackupPath(backup, path, number);
    if (!SyncParentDirectory(backup)) status = STATUS_WRITE_ERROR;
  }
  if (status != STATUS_OK) return status;
  saved_[path] = {number, st.st_ino, backup_ino};
  owned_.insert(path);
  return STATUS_OK;
}

int UpdateTransaction::PrepareNewFile(const char* path) { return PrepareNew(path, false); }

int UpdateTransaction::PrepareNewDirectory(const char* path) { return PrepareNew(path, true); }

int UpdateTransaction::PrepareNew(const char* path, bool directory) {
  if (!Beneath(path)) return STATUS_SYNTAX_ERROR;
  // A path whose earlier state the update holds may take a file at once; a directory made there
  // (where a removed file stood) is still recorded, so that a rollback removes it first.
  if (owned_.count(path) && !directory) return STATUS_OK;
  std::string p(path);
  std::vector<std::string> missing;
  if (!MissingParents(p, &missing)) return STATUS_WRITE_ERROR;
  // The directories to make, outermost first: the missing ones above, and the path itself for a
  // directory. Those recorded when they were announced need no record now.
  std::vector<std::string> to_make;
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    std::string prefix = p.substr(0, slash);
    struct stat st;
    if (!prefix.empty() && lstat(prefix.c_str(), &st) != 0 && errno == ENOENT) {
      to_make.push_back(prefix);
    }
  }
  if (directory) to_make.push_back(p);
  for (const std::string& dir : to_make) {
    if (!created_.count(dir)) {
      Append({JournalRecord::kDir, 0, 0, dir});
      created_.insert(dir);
    }
  }
  if (!directory && !created_.count(p)) {
    Append({JournalRecord::kNew, 0, 0, p});
    created_.insert(p);
  }
  int status = Flush();
  if (status != STATUS_OK) return status;
  for (const std::string& dir : to_make) {
    if (mkdir(dir.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      LogFailed("creating directory", dir.c_str(), errno);
      return STATUS_WRITE_ERROR;
    }
    // 0755 exactly, whatever the umask: the installation's other users must reach what is in it.
    UniqueFd made(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid() || fchmod(made.get(), 0755) != 0) {
      LogFailed("setting the permissions of directory", dir.c_str(), errno);
      return STATUS_WRITE_ERROR;
    }
  }
  owned_.insert(p);
  return STATUS_OK;
}

bool UpdateTransaction::HoldsOnlyBackups(const std::string& dir, std::string* foreign) const {
  std::vector<std::string> names;
  if (!ListDirectory(dir.c_str(), &names)) {
    *foreign = dir;
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = dir + "/" + name;
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) continue;
    auto kept = kept_.find(entry);
    if (kept != kept_.end() && kept->second == st.st_ino) continue;
    if (S_ISDIR(st.st_mode) && HoldsOnlyBackups(entry, foreign)) continue;
    if (foreign->empty()) *foreign = entry;
    return false;
  }
  return true;
}

int UpdateTransaction::RemoveDirectory(const char* path, bool required, bool* removed) {
  *removed = false;
  if (!Beneath(path)) return STATUS_SYNTAX_ERROR;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_OK;
  std::string foreign;
  if (!HoldsOnlyBackups(path, &foreign)) {
    if (required) {
      LogWrite("%s holds %s, which no release installed\n", path, foreign.c_str());
      return STATUS_WRITE_ERROR;
    }
    LogWrite("the directory %s holds %s; it stays\n", path, foreign.c_str());
    return STATUS_OK;
  }
  unsigned number;
  char aside[kBackupPathSize];
  if (!FreeBackupNumber(path, &number) || !FormBackupPath(aside, path, number)) {
    return STATUS_WRITE_ERROR;
  }
  Append({JournalRecord::kRmdir, number, static_cast<uint64_t>(st.st_ino), path});
  int status = Flush();
  if (status != STATUS_OK) return status;
  if (rename(path, aside) != 0) {
    LogWrite("removing the directory %s failed: %d\n", path, errno);
    return STATUS_WRITE_ERROR;
  }
  kept_[aside] = st.st_ino;
  // Whatever comes to stand at the path is new: recorded as such, so that a rollback removes it
  // before the directory comes back.
  created_.erase(path);
  owned_.erase(path);
  *removed = true;
  return STATUS_OK;
}

void UpdateTransaction::SetFinalFile(const char* name, const std::string& content) {
  final_name_ = name;
  final_content_ = content;
}

int UpdateTransaction::WriteFinalFile() {
  if (final_name_.empty()) return STATUS_OK;
  const char* path = final_name_.c_str();
  struct stat st;
  int status;
  if (lstat(path, &st) == 0) {
    status = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? SaveOriginal(path, st)
                                                        : STATUS_WRITE_ERROR;
    if (status == STATUS_OK && unlink(path) != 0) status = STATUS_WRITE_ERROR;
  } else {
    status = PrepareNewFile(path);
  }
  if (status != STATUS_OK) return status;
  // Readable by every user of the installation, whatever the umask (the client reads it).
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid() || fchmod(fd.get(), 0644) != 0 ||
      !WriteAll(fd.get(), final_content_.data(), final_content_.size()) || fd.reset() != 0) {
    LogFailed("writing", path, errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

int UpdateTransaction::Commit() {
  if (!active()) {
    settled_ = true;
    return STATUS_OK;
  }
  // The new files reach the disk before anything says that the update is complete.
  if (sync_to_disk) sync();
  if (trial_requested_) {
    // On trial: complete, but the backups stay until the new version confirms.
    Append({JournalRecord::kTrial, 0, 0, ""});
    int status = Flush();
    if (status != STATUS_OK) return status;
    on_trial_ = true;
    return STATUS_OK;
  }
  int status = RecordCommit();
  if (status != STATUS_OK) return status;
  // A backup that cannot be dropped leaves the journal in place, so that the next run drops it.
  settled_ = DropBackups(records_) == STATUS_OK;
  return STATUS_OK;
}

int UpdateTransaction::ConfirmTrial() {
  if (!on_trial_) return STATUS_OK;
  int status = RecordCommit();
  if (status != STATUS_OK) return status;
  on_trial_ = false;
  settled_ = DropBackups(records_) == STATUS_OK;
  return STATUS_OK;
}

int UpdateTransaction::UndoTrial() {
  on_trial_ = false;
  return Rollback();
}

int UpdateTransaction::Rollback() {
  if (!active()) {
    settled_ = true;
    return STATUS_OK;
  }
  if (commit_in_doubt_) {
    settled_ = false;
    LogWrite("the commit may be on disk: nothing is undone; the installation is the new release "
             "with the journal and the backups, and the next run of the updater settles it\n");
    return STATUS_WRITE_ERROR;
  }
  int status = UndoRecords(records_);
  if (sync_to_disk) sync();
  settled_ = status == STATUS_OK;
  if (!settled_) LogWrite("the rollback is incomplete; the next run of the updater finishes it\n");
  return status;
}

bool UpdateTransaction::End(void (*then)()) {
  if (!active()) return true;
  fd_.reset();
  bool removed = settled_ && RemoveJournal(then);
  Reset();
  return removed;
}

int RecoverInterruptedUpdate(Recovery* recovery) {
  *recovery = Recovery();
  struct stat st;
  UniqueFd fd(OpenRegularFile(AT_FDCWD, kJournalName, &st));
  if (!fd.valid()) {
    if (errno == ENOENT) return STATUS_OK;
    recovery->found = true;
    LogWrite("the journal %s cannot be opened: %d\n", kJournalName, errno);
    return errno == EACCES ? STATUS_READ_ERROR : STATUS_BAD_DATA;
  }
  recovery->found = true;
  std::vector<JournalRecord> records;
  JournalProof proof;
  off_t commit_at = 0;
  int status = proof.Trust(fd.get(), st)
                   ? ParseJournal(fd.get(), st, &records, recovery, &commit_at)
                   : STATUS_BAD_DATA;
  if (status == STATUS_OK && !proof.Check(records)) status = STATUS_BAD_DATA;
  if (status != STATUS_OK) {
    recovery->completed = false;  // nothing of it is done, and the journal stays
    recovery->trial_undone = false;
    LogWrite("the journal %s of an interrupted update is damaged; nothing was changed\n",
             kJournalName);
    return status;
  }
  if (!MakeJournalDurable(fd.get(), st, recovery->completed, commit_at)) {
    LogWrite("recovering the interrupted update failed; the journal stays\n");
    recovery->completed = false;
    recovery->trial_undone = false;
    return STATUS_WRITE_ERROR;
  }
  if (recovery->completed) {
    status = DropBackups(records);
    LogWrite("an interrupted update had completed: %zu journal records, its backups dropped\n",
             records.size());
  } else {
    status = UndoRecords(records);
    LogWrite("an interrupted update was rolled back: %zu journal records undone\n",
             records.size());
    if (recovery->trial_undone && status == STATUS_OK) {
      LogWrite("the interrupted update was on trial, and its new version had not confirmed: the "
               "release before it is back\n");
    }
  }
  if (status != STATUS_OK) {
    LogWrite("recovering the interrupted update failed; the journal stays\n");
    recovery->completed = false;
    recovery->trial_undone = false;
    return status;
  }
  // A completed update has not been reported yet: its journal goes once this run's outcome is on
  // record, so that a crash before that makes the next run find it again.
  if (recovery->completed) return STATUS_OK;
  if (!RemoveJournal()) {
    LogFailed("removing the journal", kJournalName, errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}
