// File copies, and the backups kept beside every installed file that an update replaces or
// deletes. The update's journal (journal.h) decides when a backup is made, put back or dropped,
// and records each one before the change it protects.
#pragma once

#include <sys/types.h>

constexpr char kBackupSuffix[] = ".zel-backup";
constexpr int kBackupPathSize = 1024;
// Backup numbers run from 0 ("<path>.zel-backup") to this ("<path>.zel-backup.<number>"), so a
// backup that an earlier run or the installation itself left at the usual name is never touched.
constexpr unsigned kMaxBackupNumber = 999;

// Whether copies, backups and the journal wait until their data is on the disk. Always true in
// the updater; only a run on a throwaway copy (tov's proof of a package) turns it off.
extern bool sync_to_disk;

// Forms the path of backup `number` of `path` in `buf`. False if it does not fit; a cut path is
// never used.
bool FormBackupPath(char (&buf)[kBackupPathSize], const char* path, unsigned number);

// Creates each missing directory above the last "/" of `path` (mode 0755 less the umask),
// outermost first. `path` is cut in place while it works and is unchanged on return.
// An existing entry of any kind counts as made. STATUS_OK or STATUS_WRITE_ERROR.
int make_parent_dirs(char* path);

// Makes backup `number` of `path` (a regular file or a symbolic link, which is not followed) a
// second name of the same file: the original keeps its content, owner, bits and attributes, and
// costs no space. The backup's entry is not synced: the caller syncs its directory, once for
// many backups. STATUS_WRITE_ERROR when the link cannot be made, with errno telling why (an
// existing backup is never replaced).
int backup_link(const char* path, unsigned number);
// Whether a failed backup_link (by its errno) only means that this file system or this file
// refuses hard links, so that a copy can stand in.
bool backup_link_refused(int error);
// Copies `path` to backup `number`, which must not exist: a regular file with its content, exact
// permission bits and, where the process may set them, its owner and group; a symbolic link as a
// link. Durable on STATUS_OK, with *backup_ino set to the copy's inode number. A copy that fails
// half-way is deleted. STATUS_READ_ERROR or STATUS_WRITE_ERROR otherwise.
int backup_copy(const char* path, unsigned number, ino_t* backup_ino);
// Puts backup `number` of `path` back in place, if it is still the file `backup_ino`: renamed
// over whatever stands at `path` now (no free space needed; the original comes back with its
// owner, bits and links), or dropped when it is another name of the file at `path` (the original
// was never removed). STATUS_OK also when the backup is gone already; STATUS_WRITE_ERROR when it
// cannot be put back.
int backup_revert(const char* path, unsigned number, ino_t backup_ino);
// Deletes backup `number` of `path` if it is still the file `backup_ino`. STATUS_OK also when it
// is gone already.
int backup_drop(const char* path, unsigned number, ino_t backup_ino);
