// Helpers shared by the robustness tests: patches (patch_between.h), snapshots of an installation,
// and running many cases of the real updater side by side.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patch_between.h"

namespace robustness {

// One regular file of an installation.
struct FileState {
  std::string content;
  int mode = 0644;  // permission bits
  bool operator==(const FileState& o) const { return content == o.content && mode == o.mode; }
  bool operator!=(const FileState& o) const { return !(*this == o); }
};
// Every regular file below a root, by relative path.
using Snapshot = std::map<std::string, FileState>;

// Every regular file below `root` (relative paths, sorted); unlike testing_support::ListFiles it
// may run on several threads at once.
std::vector<std::string> ListTree(const std::string& root);
Snapshot TakeSnapshot(const std::string& root);
// Creates every file of `files` below `root` (with its parent directories) with exactly its mode.
void WriteTree(const std::string& root, const Snapshot& files);
// How `actual` differs from `expected`, one line per path; empty when they are equal.
// With `ignore_mode_of`, that one path's permission bits are not compared.
std::string DescribeDifference(const Snapshot& expected, const Snapshot& actual,
                               const std::string& ignore_mode_of = "");

// Every entry below a root, regular files with their content and bits, directories and links with
// their kind (and a link its target): what a rollback must give back exactly, and what a link
// must not let the updater change.
using Entries = std::map<std::string, std::string>;
// Not for several threads at once.
Entries AllEntries(const std::string& root);
// How `actual` differs from `expected`, one line per path; empty when they are equal.
std::string Difference(const Entries& expected, const Entries& actual);

// powercut_fs (tests/robustness/powercut_fs) as a child process, driven through its standard
// input and output. Without libfuse3 at build time, Start() says so.
class PowerCutFs {
 public:
  PowerCutFs() = default;
  PowerCutFs(const PowerCutFs&) = delete;
  PowerCutFs& operator=(const PowerCutFs&) = delete;
  ~PowerCutFs() { Stop(); }

  // Mounts the file system over `mountpoint`, with `backing` as its live (and durable) state.
  // False, with the reason, when it cannot.
  bool Start(const std::string& backing, const std::string& mountpoint, std::string* why);

  // Cuts the power: every unsynced change is lost, but for those that survive with chance `keep`;
  // then the file system is there again. Returns powercut_fs's answer "cut DROPPED KEPT".
  std::string Cut(double keep, unsigned seed);

  // Makes everything durable, as sync(2) would.
  void Sync() const;

  // Unmounts, leaving the live state in the backing directory.
  void Stop();

  // What a program under test needs in its environment: sync(2) made visible to the file system.
  std::vector<std::string> Environment() const;

 private:
  std::string Answer();

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string mountpoint_;
};

// A small tmpfs mounted on `path` for one test (as root), with the mount `options`; unmounted
// (lazily, should a file still be open) at the end. When mounting fails, error() says why.
class ScratchMount {
 public:
  ScratchMount(const std::string& path, const std::string& options);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// The status line of "update.status" for a status code.
std::string StatusLine(int status);

// Changes the owner of `root` and everything below it to the unprivileged user that
// testing_support::UnprivilegedPrefix() runs as; does nothing when the tests do not run as root.
void HandToUnprivilegedUser(const std::string& root);

// The updater's journal in an installation.
constexpr char kJournalName[] = ".updater-journal";

// Starts the real updater in `install` on `update_dir` (with `parent_id`, then `extra_args`), with
// its outputs thrown away and without a display (unless `env` gives one: the whole environment).
// Returns the child's id; the caller reaps it.
// `program` replaces the built updater (a copy with a trusted key beside it, say); `prefix` goes
// before it (a tracer).
pid_t StartUpdater(const std::string& update_dir, const std::string& install,
                   const std::vector<std::string>& extra_args = {},
                   const std::vector<std::string>& env = {}, const std::string& parent_id = "0",
                   const std::string& program = "",
                   const std::vector<std::string>& prefix = {});
// A copy of the built updater in `dir` with a new trusted key beside it ("updater.pub", made by
// the real minisign), and `package` signed by that key with the trusted comment `comment`
// ("PACKAGE.minisig"). Returns the copy's path.
std::string SignedUpdater(const std::string& dir, const std::string& package,
                          const std::string& comment);

// Waits for `pid` and returns its wait status.
int Reap(pid_t pid);

// Whether an application would start the updater again: the update has not finished while
// "update.status" is missing or the installation still holds the journal.
bool UpdateUnfinished(const std::string& update_dir, const std::string& install);

// Two release trees and the package between them, made with the real tov: replaced, patched,
// removed and new files (in new directories), a file renamed with its version (patched from its
// old name), and a file that becomes a directory.
struct TreePair {
  Snapshot old_tree, new_tree;
};
// Writes the pair's package to `update_dir`/update.tov. `files` sets the number of files of each
// kind; `seed` varies the contents. With `full`, the package is a full one, made from another
// release than the old tree (one that the feed would list while the old one is not): it differs
// in kind at paths where the old tree has a directory that becomes a file and a file that becomes
// a directory, and the package must bring the old tree to the new one all the same. A `codec`
// other than "" is passed to tov package's --codec.
TreePair MakeTreePackage(const std::string& update_dir, int files, unsigned seed,
                         bool full = false, const std::string& codec = "");

}  // namespace robustness
