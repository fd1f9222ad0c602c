// Helpers shared by the tests: scratch directories, file access, real bzip2 streams, packages
// built with the real archive writer, and running the real binaries.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a tree (files, directories; restores write bits first so read-only dirs go too).
void RemoveTree(const std::string& path);

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Writes `data` to `path`, creating parent directories; the file gets exactly `mode`.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// Permission bits (07777) of `path`, or -1 if it cannot be examined.
int FileMode(const std::string& path);
// Every regular file below `root` (relative paths, sorted), e.g. to assert what a run left.
std::vector<std::string> ListFiles(const std::string& root);

// What a path of a release can be, for tables of one kind becoming another.
enum class Kind { kAbsent, kFile, kDirectory, kLink };
// "nothing", "a file", "a directory", "a link".
const char* KindName(Kind kind);
// Puts `kind` at `path`, with `tag` in what it holds: a file, a directory holding a file and a
// subdirectory with a file, or a link to a missing target (whose parent must exist).
void PutKind(const std::string& path, Kind kind, const std::string& tag);

// Waits until the file system's clock has passed every birth time given so far in `dir`, so that
// what is made from now on is younger than what stands there. False when it keeps no birth times.
bool PassTheClock(const std::string& dir);

// The process's current umask, without changing it.
mode_t CurrentUmask();

// Compresses `data` into one bzip2 stream with the real library.
std::string Bzip2Compress(const std::string& data, int level = 9);
// Compresses `data` into one xz stream or one zstd frame with the package tool's compressor
// (liblzma at preset 9e, libzstd at level 19).
std::string XzCompress(const std::string& data);
std::string ZstdCompress(const std::string& data);

// Deterministic pseudo-random bytes, for content that does not compress.
std::string RandomBytes(size_t size, unsigned seed);

// One item of a test package: stored bytes are the bzip2 stream of `content` unless `raw` is set,
// in which case `content` is stored as it stands.
struct PackageItem {
  std::string name;
  std::string content;
  unsigned flags = 0644;
  bool raw = false;
};

// Writes an archive of `items` to `path` with the real TOV writer; fails the test on error.
void WriteArchive(const std::string& path, const std::vector<PackageItem>& items);
// Writes "update.tov" into `update_dir`, with "update.manifest" holding `manifest` first.
void WritePackage(const std::string& update_dir, const std::string& manifest,
                  const std::vector<PackageItem>& items);

struct RunResult {
  int exit_code = -1;       // exit status, or -1 if the process did not exit normally
  int signal = 0;           // the terminating signal, if any
  bool timed_out = false;   // killed after the timeout
  std::string out;          // standard output
  std::string err;          // standard error
};

struct RunOptions {
  std::string cwd;                     // working directory ("" = unchanged)
  std::vector<std::string> env;        // complete environment; empty = inherit, minus DISPLAY
  bool keep_display = false;           // with an inherited environment, keep DISPLAY
  int timeout_seconds = 60;
};

// Runs `argv` (argv[0] is the program path, used as given) and collects its outputs.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of the built updater binary.
std::string UpdaterBinary();

// How RunUpdater starts the updater.
struct UpdaterRun {
  std::vector<std::string> prefix;  // run before the program: UnprivilegedPrefix(), a shell...
  std::string parent_id = "0";      // the process id argument
  std::vector<std::string> args;    // after it: working directory, callback and its arguments
  std::vector<std::string> env;     // complete environment; empty = inherit, minus DISPLAY
  std::string binary;               // another updater binary; empty = UpdaterBinary()
  int timeout_seconds = 60;
};

// Runs the real updater as an application starts it: in `install` (its working directory), on
// `update_dir`. Fails the test when it does not end in time or exits other than with 0.
RunResult RunUpdater(const std::string& update_dir, const std::string& install,
                     const UpdaterRun& how = {});
// The status line that the last run wrote ("update.status"), "" when there is none.
std::string UpdateStatus(const std::string& update_dir);

// What a finished run must not leave behind: files in the update directory other than the
// package, its signature and the updater's own records (the manifest copy, the log, the status),
// and backups, a journal or a lock file in the installation. Relative paths, sorted.
std::vector<std::string> Leftovers(const std::string& update_dir, const std::string& install);

}  // namespace testing_support

namespace testing_support {

// When the tests run as root (as CI does), permission bits do not stop the process; this prefix
// runs a command as the unprivileged user "nobody" instead. Empty when not root.
std::vector<std::string> UnprivilegedPrefix();
// Makes `path` and its ancestors searchable by others, so an unprivileged run can reach it.
void OpenUpForOthers(const std::string& path);

}  // namespace testing_support

namespace testing_support {

// Two released versions of a Debian package, unpacked by scripts/fetch-release-pairs.sh into its
// release cache. `error` says what is missing when the trees are not there.
struct ReleasePair {
  std::string old_tree, new_tree;
  std::string error;
};
ReleasePair FindReleasePair(const std::string& package);

// Every version of a Debian package that scripts/fetch-release-pairs.sh fetches (its further
// versions, then its pair), with the trees they are unpacked into. `error` says what is missing.
struct ReleaseVersions {
  std::vector<std::string> versions;
  std::vector<std::string> trees;  // trees[i] holds versions[i]
  std::string error;
};
ReleaseVersions FindReleaseVersions(const std::string& package);

}  // namespace testing_support
