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
//   rmdir N INODE PATH                the directory PATH is moved aside to backup name N, with what
//                                     it holds (only this update's backups); if that name holds the
//                                     directory INODE, it is PATH's original
//   commit                            every new file is on disk: the update is complete
//   trial                             every new file is on disk, and the new version runs on
//                                     trial: until a "commit" follows, the update is undone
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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/contract.h"  // kJournalName, kInstalledVersionName
#include "common/guards.h"
#include "run/shared_state.h"

// One record of the journal.
struct JournalRecord {
  enum Kind { kBackup, kCopy, kNew, kDir, kCommit, kRmdir, kTrial };
  Kind kind;
  unsigned number = 0;  // backup number (kBackup, kCopy, kRmdir)
  uint64_t inode = 0;   // the backup's inode (kBackup), the directory's (kRmdir)
  std::string path;
};

// The changes of the running update. One instance, update_transaction, serves the actions.
//
// Once the prepare phase has passed, every action announces what it will change: the originals it
// will replace or delete, the files it will create where nothing stands. The transaction records
// all of it in one write, and keeps each original as a backup (a hard link, made and synced
// directory by directory) before the first line executes. The execute phase then changes files
// without waiting for the disk again, unless a file has changed since it was announced.
class UpdateTransaction {
 public:
  // Creates the journal for the package with `digest`, before the first change. STATUS_WRITE_ERROR
  // when it cannot be created and synced (nothing may change then).
  [[nodiscard]] int Begin(const unsigned char digest[kPackageDigestSize]);
  // Whether a journal is open.
  bool active() const { return fd_.valid(); }

  // Announcements, in manifest order, between Begin and SaveAnnounced. `path` is the path as the
  // manifest gives it. An original that stands at `path` now (a regular file or a symbolic link)
  // will be replaced or deleted by the line:
  void AnnounceReplace(const char* path);
  // The line will create a file (or a symbolic link) at `path`, where nothing stands (or an
  // earlier line removes what does), and the directories above it that are missing:
  void AnnounceCreate(const char* path);
  // The same for a directory at `path`:
  void AnnounceCreateDirectory(const char* path);
  // Records every announcement durably and makes the backups of the announced originals.
  [[nodiscard]] int SaveAnnounced();

  // Before the file at `path` (a regular file or symbolic link, described by `st`) is deleted or
  // replaced: makes sure that its original is kept, unless this update already holds the path's
  // earlier state (it made the file, or kept the original before). Costs nothing for an announced
  // original that has not changed since.
  [[nodiscard]] int SaveOriginal(const char* path, const struct stat& st);
  // Before a file is created at `path`, where nothing stands: makes sure that it and the missing
  // directories above it are recorded, then creates those directories. STATUS_WRITE_ERROR when a
  // parent is not a directory or cannot be made.
  [[nodiscard]] int PrepareNewFile(const char* path);
  // Creates a directory at `path`, where nothing stands, and the missing ones above it, all of
  // them recorded first.
  [[nodiscard]] int PrepareNewDirectory(const char* path);
  // Removes the directory at `path` if it holds nothing but this update's backups (of the files
  // that earlier lines removed) and directories of the same: recorded first, it is moved aside to
  // a backup name with what it holds, put back by a rollback and deleted with the backups once the
  // update is committed. A directory that holds anything else stays: with `required` (something
  // must take its place) that is STATUS_WRITE_ERROR, logged as "PATH holds ENTRY, which no
  // release installed"; otherwise it is logged and STATUS_OK. *removed tells which.
  [[nodiscard]] int RemoveDirectory(const char* path, bool required, bool* removed);

  // A file of the updater's own that a successful run writes into the installation as its last
  // change, covered by the journal like the others (the installed version): `name` with
  // `content`. Cleared by End.
  void SetFinalFile(const char* name, const std::string& content);
  // Writes the final file, if one is set, after every line has executed.
  [[nodiscard]] int WriteFinalFile();

  // The update succeeded: makes every new file durable, records the commit and drops the backups.
  // On failure nothing is committed and the caller rolls back. Once RequestTrial was called, the
  // update instead goes on trial (BeginTrial). A commit record whose sync fails may be on disk all
  // the same: it is taken back (the journal cut to its length before the record, and synced)
  // before anything can be undone; where even that fails, Rollback leaves the installation as the
  // complete new release with its journal and backups, for the next run to settle.
  [[nodiscard]] int Commit();

  // Trial updates (see driver/trial.h). The next update that succeeds is not committed but goes
  // on trial: every new file is made durable and a "trial" record written, and the backups stay.
  // Cleared by End.
  void RequestTrial() { trial_requested_ = true; }
  // Whether the update is on trial: complete, with the old release's backups, and neither
  // confirmed nor undone yet.
  bool on_trial() const { return on_trial_; }
  // The new version confirmed: records the commit and drops the backups, as Commit does (and, as
  // there, takes back a commit record that cannot be synced).
  [[nodiscard]] int ConfirmTrial();
  // The new version did not confirm: undoes every recorded change, as Rollback does.
  [[nodiscard]] int UndoTrial();
  // The update failed: undoes every recorded change, newest first. STATUS_OK when the installation
  // is back as it was; otherwise the journal stays for the next run to finish the rollback. After a
  // commit record that could be neither synced nor taken back it undoes nothing (the next run may
  // find the commit on disk and complete the update): STATUS_WRITE_ERROR, and the journal stays.
  [[nodiscard]] int Rollback();
  // After the outcome has been reported: removes the journal, unless a rollback is unfinished
  // (RemoveJournal, with `then`). Returns false when the journal had to stay.
  bool End(void (*then)() = nullptr);

 private:
  // An original kept in a backup.
  struct Saved {
    unsigned number;
    ino_t original;  // the file kept
    ino_t backup;    // the backup: the same file when linked, a copy otherwise
  };
  // Forgets everything of a run.
  void Reset();
  // Appends a record to the pending text; Flush writes it and waits for the disk.
  void Append(const JournalRecord& record);
  int Flush();
  // Appends the "commit" record and flushes it; when that fails, takes it back (TakeBackCommit).
  int RecordCommit();
  // After the commit record's write or sync failed: cuts the journal back to what was on disk
  // before it, and syncs that. Otherwise the commit is in doubt (commit_in_doubt_).
  void TakeBackCommit();
  // Keeps the original at `path` as backup `number`, recorded before: a link (the directory still
  // to be synced), or, where links are refused, a copy (durable, recorded with *backup_ino).
  int MakeBackup(const char* path, unsigned number, ino_t* backup_ino);
  // The first backup number of `path` whose name is free. False when there is none.
  bool FreeBackupNumber(const char* path, unsigned* number) const;
  // The directories above `path` that do not exist (or that an announced line removes), outermost
  // first, in `missing`. False when one on the way is a file that nothing removes.
  bool MissingParents(const std::string& path, std::vector<std::string>* missing) const;
  // AnnounceCreate and AnnounceCreateDirectory; PrepareNewFile and PrepareNewDirectory.
  void Announce(const char* path, bool directory);
  int PrepareNew(const char* path, bool directory);
  // Whether the directory `dir` holds nothing but backups this update made and directories of the
  // same; otherwise *foreign is the first other entry.
  bool HoldsOnlyBackups(const std::string& dir, std::string* foreign) const;

  UniqueFd fd_;
  std::string pending_;
  std::vector<JournalRecord> records_;
  std::map<std::string, Saved> saved_;  // originals kept, by path
  std::set<std::string> announced_;     // paths announced as replaced or created
  std::set<std::string> created_;       // files and directories recorded as new
  std::set<std::string> owned_;         // paths whose earlier state this update holds
  std::map<std::string, ino_t> kept_;   // the backups made, files and directories, by backup path
  bool settled_ = false;                // committed, or rolled back completely
  bool trial_requested_ = false;        // a successful update goes on trial
  bool on_trial_ = false;               // the "trial" record is written, nothing settled since
  off_t flushed_size_ = 0;              // the journal's length as last written and synced
  bool commit_in_doubt_ = false;        // a commit record failed and could not be taken back
  std::string final_name_, final_content_;
};

extern UpdateTransaction update_transaction;

// What RecoverInterruptedUpdate found.
struct Recovery {
  bool found = false;      // a journal was there
  bool completed = false;  // it was committed: the interrupted update is now complete, and its
                           // journal stays for RemoveJournal
  bool trial_undone = false;  // it was on trial, never confirmed: it has been rolled back
  unsigned char digest[kPackageDigestSize] = {};  // the package that update applied
};

// Called when the updater starts, before it reads a package: finishes an update that a crash cut
// short. An update that had not committed is undone and its journal removed, also one that was on
// trial (a "trial" record without a "commit" after it: the new version never confirmed while the
// updater waited for it, so nothing says that it runs). A committed update is
// completed (its backups dropped), and its journal stays until the caller has recorded this run's
// outcome and calls RemoveJournal (or must make room for a new update): until then, a crash makes
// the next run find the completed update again rather than apply its package a second time.
// Before anything is changed, the journal as read is made durable: a committed one by writing its
// commit record again and syncing it (the backups go only once the commit is known to be on disk),
// any other by a sync (so that a commit record that an earlier run took back cannot come back
// after a power cut in the middle of the rollback). When that fails, nothing is changed.
// STATUS_OK when there was no journal or it has been dealt with; STATUS_BAD_DATA for a journal
// that cannot be understood, STATUS_WRITE_ERROR when the installation cannot be put back (the
// journal then stays, for the next run to try again).
[[nodiscard]] int RecoverInterruptedUpdate(Recovery* recovery);
// Removes the journal once what it covers is on disk. True when it is gone. `then`, when given,
// runs right after the journal's name is removed and before that removal is synced: the last step
// of a run that belongs with it (letting go of the installation).
bool RemoveJournal(void (*then)() = nullptr);
