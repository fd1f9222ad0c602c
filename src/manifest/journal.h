// The write-ahead journal of an update: whatever happens to the updater (a kill, a power cut), the
// installation can be put back exactly as it was before the update, or, once the update has been
// committed, brought to exactly the new state.
//
// The journal is the file ".updater-journal" in the installation (the updater's working
// directory). It exists only while an update changes the installation, or after one was cut
// short. It is text, one record a line:
//
//   updater journal 1                 the first line
//   package HEX                       the BLAKE2b-256 digest of the package being applied
//   backup N INODE PATH               backup number N of PATH may exist; if it is the file INODE,
//                                     it holds PATH's original (written before the backup is made)
//   copy N PATH                       backup number N of PATH is being copied and may be partial
//   new PATH                          nothing stood at PATH; the update creates a file there
//   dir PATH                          nothing stood at PATH; the update creates a directory there
//   commit                            every new file is on disk: the update is complete
//
// Each record reaches the disk before the change it announces, so after a crash the journal covers
// every change made. Undoing the records newest first (restore the backup, delete what was
// created) gives back the installation as it was; after "commit", dropping the backups gives the
// new one. Both are safe to repeat if they are themselves cut short. A last line without its line
// end was being written when the updater stopped, and is ignored: nothing it announced happened.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/guards.h"
#include "driver/shared_state.h"

constexpr char kJournalName[] = ".updater-journal";

// One record of the journal.
struct JournalRecord {
  enum Kind { kBackup, kCopy, kNew, kDir, kCommit };
  Kind kind;
  unsigned number = 0;  // backup number (kBackup, kCopy)
  uint64_t inode = 0;   // the backup's inode (kBackup)
  std::string path;
};

// The changes of the running update. One instance, update_transaction, serves the actions.
class UpdateTransaction {
 public:
  // Creates the journal for the package with `digest`, before the first change. STATUS_WRITE_ERROR
  // when it cannot be created and synced (nothing may change then).
  [[nodiscard]] int Begin(const unsigned char digest[kPackageDigestSize]);
  // Whether a journal is open.
  bool active() const { return fd_.valid(); }

  // Whether this update already holds the state that `path` had before it: the original is in a
  // backup, or nothing stood there. Such a path may be replaced or deleted without a new backup.
  bool Owns(const char* path) const { return owned_.count(path) != 0; }
  // Before the original at `path` (a regular file or symbolic link, described by `st`) is deleted
  // or replaced: keeps it as a backup, recorded in the journal, unless the update owns the path.
  [[nodiscard]] int SaveOriginal(const char* path, const struct stat& st);
  // Before a file is created at `path`, where nothing stands: records it and each directory above
  // it that does not exist yet, then creates those directories. STATUS_WRITE_ERROR when a parent
  // is not a directory or cannot be made.
  [[nodiscard]] int PrepareNewFile(const char* path);

  // The update succeeded: makes every new file durable, records the commit and drops the backups.
  // On failure nothing is committed and the caller rolls back.
  [[nodiscard]] int Commit();
  // The update failed: undoes every recorded change, newest first. STATUS_OK when the installation
  // is back as it was; otherwise the journal stays for the next run to finish the rollback.
  [[nodiscard]] int Rollback();
  // After the outcome has been reported: removes the journal, unless a rollback is unfinished.
  // Returns false when the journal had to stay.
  bool End();

 private:
  // Appends a record to the pending text; Flush writes it and waits for the disk.
  void Append(const JournalRecord& record);
  int Flush();

  UniqueFd fd_;
  std::string pending_;
  std::vector<JournalRecord> records_;
  std::set<std::string> owned_;
  bool settled_ = false;  // committed, or rolled back completely
};

extern UpdateTransaction update_transaction;

// What RecoverInterruptedUpdate found.
struct Recovery {
  bool found = false;      // a journal was there
  bool completed = false;  // it was committed: the interrupted update is now complete
  unsigned char digest[kPackageDigestSize] = {};  // the package that update applied
};

// Called when the updater starts, before it reads a package: finishes an update that a crash cut
// short. A committed update is completed (its backups dropped); any other is undone. The journal
// is then removed. STATUS_OK when there was none or it has been dealt with; STATUS_BAD_DATA for a
// journal that cannot be understood, STATUS_WRITE_ERROR when the installation cannot be put back
// (the journal then stays, for the next run to try again).
[[nodiscard]] int RecoverInterruptedUpdate(Recovery* recovery);
