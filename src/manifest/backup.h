// File copies and the backups kept beside every file an update replaces or deletes.
#pragma once

constexpr char kBackupSuffix[] = ".zel-backup";
constexpr int kBackupPathSize = 1024;

// Whether copies, restores and the finish phase wait until their data is on the disk. Always
// true in the updater; only a run on a throwaway copy (tov's proof of a package) turns it off.
extern bool sync_to_disk;

// Creates each missing directory above the last "/" of `path` (mode 0755 less the umask),
// outermost first. `path` is cut in place while it works and is unchanged on return.
// An existing entry of any kind counts as made. STATUS_OK or STATUS_WRITE_ERROR.
int make_parent_dirs(char* path);

// Copies `source` to `destination`, creating the destination's parent directories and, when the
// destination is new, giving it the source's permission bits (an existing destination is
// truncated and keeps its own). On STATUS_OK the copy is on disk: its data and its directory
// entry have been synced, so the caller may delete the source right after; a failed sync is a
// failed write. STATUS_OK, STATUS_READ_ERROR or STATUS_WRITE_ERROR.
int copy_file(const char* source, char* destination);

// Copies `path` to its backup path; on STATUS_OK the backup is on disk before `path` may be
// deleted. On a failure after the backup was opened (including a failed sync), the incomplete
// backup is deleted, so it can never be copied back over the file.
int backup_create(const char* path);
// Puts the backup back in place of `path`, with the backup's content and permission bits, and
// durably: the backup is renamed over `path` (no free space needed), or, where that is refused,
// copied back, synced and then deleted. A failed copy leaves the backup in place.
int backup_revert(const char* path);
// Deletes the backup of `path`.
int backup_drop(const char* path);
// backup_drop when `status` is STATUS_OK, otherwise backup_revert.
int backup_settle(const char* path, int status);
