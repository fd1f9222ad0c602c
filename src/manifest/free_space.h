// The space an update needs in the installation, estimated before anything changes.
#pragma once

struct ActionQueue;

// After every action of `queue` has been prepared: asks each what it writes (Action::Estimate),
// sets its weight and the queue's total_weight, and checks, file system by file system, that the
// installation has room for it. A line counts on the file system of the directory that will hold
// its file (the nearest existing one on the way, so a mount below the installation counts apart);
// the journal counts on the installation directory's.
//
// What an update needs there: the new files that "add" and "patch" lines write, whole blocks each,
// since the originals stay (as second names) until the update is committed and what "remove" lines
// delete is freed only then; a little for each line's directory entries; the journal; and one
// inode for each file, link and directory made. Free is what the updater's user may take
// (statvfs's f_bavail and f_favail; f_bfree and f_ffree for root, to whom the reserved blocks
// are open). A file system that reports no inode count has no inode limit.
//
// An item's size is read from its stream where the codec states it (zstd, xz). A bzip2 stream
// states none: such items are decoded and counted only when the room would not hold them at
// kAssumedLargestRatio times their stored size; beyond that, a file that expands further still
// meets a full disk in the execute phase, which rolls the update back.
//
// On shortage nothing has changed: logs "checking the free space of DIR failed: 28" (or "... the
// free inodes ...") and a line with the cause in words (what is needed, what is free), and returns
// STATUS_WRITE_ERROR. A file system whose statvfs fails is not checked.
int CheckFreeSpace(ActionQueue* queue);
