// What the client library learned from the outcomes of earlier updates, kept in the update
// directory as "updater-client.state" (see the README): which package the last download placed,
// and which packages failed to apply to this installation. A delta that failed is not offered
// again for its version (the full package is); a full package that failed means that this
// installation cannot be updated to its version: it needs a reinstall, and nothing of that version
// is downloaded again until the feed offers a newer one or the application forgets it.
//
// The file is small text, written atomically (a temporary file, fsync, rename, fsync of the
// directory), and updater_clean keeps it:
//
//   updater-client-state 1
//   package VERSION KIND INODE      the package that the last download placed (update.tov's inode)
//   failed VERSION KIND CODE        a package of VERSION (KIND "full" or "delta") failed with CODE
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_error.h"

namespace updater_client {

constexpr char kLessonsName[] = "updater-client.state";

struct Lessons {
  struct Failure {
    std::string version;
    int kind = 0;  // an updater_package_kind
    int code = 0;
  };
  // The package that the last download placed as update.tov (ino is its inode).
  bool placed = false;
  std::string placed_version;
  int placed_kind = 0;
  uint64_t placed_ino = 0;
  std::vector<Failure> failures;

  // The failure of a package of `version` of `kind`, or nullptr (an undone trial is none: it
  // says nothing of the package, and everything of the version).
  const Failure* Failed(const std::string& version, int kind) const;
  // The failure of an update to `version` that went on trial and was undone (STATUS_TRIAL_UNDONE:
  // its new version did not start here), of either kind, or nullptr.
  const Failure* Undone(const std::string& version) const;
  // The version whose full package failed (the latest such), or nullptr.
  const Failure* NeedsReinstall() const;
};

// Whether a package that failed with `code` cannot be applied to this installation, whatever is
// tried again: a file to patch is not what the patch expects (4), corrupt data (8), or the
// installed version does not fit (10), and an update on trial whose new version did not start
// (11: not the package, the version fails here). Other failures (a full disk, a lock...) may pass later.
bool FailureSticks(int code);

// Reads the lessons in `dir_fd`; a missing or unreadable file is no lessons.
void LoadLessons(int dir_fd, Lessons* lessons);

// Writes them atomically. `dir` is the directory's path, for messages.
Error SaveLessons(int dir_fd, const std::string& dir, const Lessons& lessons);

// What the waiting package in `dir_fd` is: from its signature's trusted comment, else from what the
// last download recorded (when update.tov is still the file it placed). False when unknown.
bool PackageIdentity(int dir_fd, const std::string& dir, const Lessons& lessons,
                     std::string* version, int* kind);

// Learns from a finished run: when update.status says "failed: N" for the waiting package (no
// journal, not stale) and N sticks, records the failure. Returns whether `lessons` changed.
bool LearnFromRun(int dir_fd, const std::string& dir, int state, int code, Lessons* lessons);

// Drops what concerns versions older than `version` (a newer release is offered now).
bool ForgetOlderThan(const std::string& version, Lessons* lessons);

}  // namespace updater_client
