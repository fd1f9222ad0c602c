/*
 * Gives the tests scratch trees, packages to install and a way to run real programs. Package
 * content flows from WritePackage, which puts the manifest in front, through WriteArchive, which
 * compresses each item unless it is raw, into the TovWriter. RunUpdater only builds a command line
 * and options; RunProgram does the forking, collects both output streams and reaps the child, and
 * the release lookups use it too, to question the fetch script. Helpers that cannot do their work
 * mostly record a gtest failure on the running test, while the release lookups return an error
 * text and leave the decision to the caller.
 */
#include "test_support.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "archive/item_codec.h"
#include "archive/tov_writer.h"
#include "common/scratch_dir.h"
#include "common/status.h"

extern char** environ;

namespace testing_support {

// mkdtemp overwrites the X's in place, so it needs a writable, terminated copy of the template. If
// it fails, path_ stays empty, which is what the destructor checks before it removes anything. An
// empty TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/updater-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

// The leading :: selects the function of the same name outside this namespace; without it the call
// would find this one and recurse without end.
void RemoveTree(const std::string& path) { ::RemoveTree(path); }

// Takes the birth time of a probe file as the reference, then makes new probes until one carries a
// different time. As the reference is taken after everything already in `dir` was made, files
// created after the return get a later stamp than those.
bool PassTheClock(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  struct statx first, later;
  WriteFile(probe, "");
  // statx can succeed on a file system that has no birth times; only the returned mask tells
  // whether the field was filled in.
  if (statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &first) != 0 ||
      !(first.stx_mask & STATX_BTIME)) {
    unlink(probe.c_str());
    return false;
  }
  do {
    // The probe has to be deleted first: truncating an existing file would keep its old birth time
    // and the loop would never end.
    unlink(probe.c_str());
    WriteFile(probe, "");
    if (statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &later) != 0) return false;
  } while (later.stx_btime.tv_sec == first.stx_btime.tv_sec &&
           later.stx_btime.tv_nsec == first.stx_btime.tv_nsec);
  unlink(probe.c_str());
  return true;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kAbsent: return "nothing";
    case Kind::kFile: return "a file";
    case Kind::kDirectory: return "a directory";
    case Kind::kLink: return "a link";
  }
  return "?";
}

// Nothing is cleared beforehand: kAbsent leaves whatever stands at `path`, and symlink fails if
// the name is taken.
void PutKind(const std::string& path, Kind kind, const std::string& tag) {
  // For "a/b" this gives "b"; without a slash, rfind returns npos, npos + 1 wraps to 0 and the
  // whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  switch (kind) {
    case Kind::kAbsent:
      break;
    case Kind::kFile:
      WriteFile(path, "the file " + name + " of " + tag + "\n");
      break;
    case Kind::kDirectory:
      WriteFile(path + "/inner", "inner of " + tag + "\n");
      WriteFile(path + "/sub/deeper", "deeper of " + tag + "\n");
      break;
    case Kind::kLink:
      ASSERT_EQ(symlink(("target of " + tag).c_str(), path.c_str()), 0) << path;
      break;
  }
}

// A file that cannot be opened reads as "", just like an empty one; use FileExists where the
// difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is missing still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // For "/a/b/c" this makes "/a" and then "/a/b"; starting at 1 skips the root slash. mkdir
  // results are ignored because an existing directory is the usual case, and a real failure shows
  // up when the file cannot be written.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checked after close, since buffered data may only reach the file, and fail, at that point.
  if (!out) ADD_FAILURE() << "cannot write " << path;
  // Creation is subject to the umask and an existing file keeps its old mode, so the exact bits
  // are set explicitly.
  chmod(path.c_str(), mode);
}

int FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

namespace {

// Works by lstat, so links are neither listed nor entered, and a link to a directory cannot lead
// out of the tree or into a cycle. Empty directories leave no trace in the result, and a directory
// that cannot be opened adds nothing.
void ListFilesBelow(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* dir = opendir(rel.empty() ? root.c_str() : (root + "/" + rel).c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    struct stat st;
    if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFilesBelow(root, child, out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(child);
    }
  }
  closedir(dir);
}

}  // namespace

std::vector<std::string> ListFiles(const std::string& root) {
  std::vector<std::string> files;
  ListFilesBelow(root, "", &files);
  std::sort(files.begin(), files.end());
  return files;
}

mode_t CurrentUmask() {
  // The mask can only be read by setting another one. It belongs to the whole process, so a file
  // made by another thread between these two calls would be created with mask 0.
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string Bzip2Compress(const std::string& data, int level) {
  // bzip2's documented worst case is the input plus 1% plus 600 bytes: 1000 bytes get a buffer of
  // 1610. The call takes `cap` as the capacity and leaves the real length in it, to which the
  // string is then cut.
  unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(cap, '\0');
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), level, 0, 0);
  if (rc != BZ_OK) {
    ADD_FAILURE() << "BZ2_bzBuffToBuffCompress failed: " << rc;
    return {};
  }
  out.resize(cap);
  return out;
}

namespace {

std::string CompressWith(ItemCodec codec, const std::string& data) {
  std::vector<unsigned char> out;
  bool fits = false;
  int status = CompressItem(codec, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size(), ItemCompression(), &out, &fits);
  // An OK status alone is not enough; `fits` must have been set as well for the output to be used.
  if (status != STATUS_OK || !fits) {
    ADD_FAILURE() << ItemCodecName(codec) << " compression failed: " << status;
    return {};
  }
  return std::string(out.begin(), out.end());
}

}  // namespace

std::string XzCompress(const std::string& data) { return CompressWith(ItemCodec::kXz, data); }

std::string ZstdCompress(const std::string& data) { return CompressWith(ItemCodec::kZstd, data); }

// The standard fixes the mt19937 sequence, so a seed yields the same bytes everywhere. Each byte
// uses up one draw, which makes a shorter result a prefix of a longer one with the same seed.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

void WriteArchive(const std::string& path, const std::vector<PackageItem>& items) {
  TovWriter writer;
  ASSERT_EQ(writer.Open(path.c_str()), STATUS_OK) << path;
  for (const PackageItem& item : items) {
    std::string stored = item.raw ? item.content : Bzip2Compress(item.content);
    ASSERT_EQ(writer.AddItem(item.name, stored.data(), stored.size(), item.flags), STATUS_OK)
        << item.name;
  }
  ASSERT_EQ(writer.Finish(), STATUS_OK) << path;
}

void WritePackage(const std::string& update_dir, const std::string& manifest,
                  const std::vector<PackageItem>& items) {
  std::vector<PackageItem> all;
  all.push_back({"update.manifest", manifest, 0644, false});
  all.insert(all.end(), items.begin(), items.end());
  WriteArchive(update_dir + "/update.tov", all);
}

namespace {

// Makes a single read of at most 4096 bytes and adds nothing at end of file or on error.
// RunProgram relies on this: a sink that did not grow means the stream is finished.
void DrainInto(int fd, std::string* sink) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) sink->append(buf, static_cast<size_t>(n));
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the new program; the copies that dup2
  // makes on 1 and 2 do not inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = options.env;
  if (env_strings.empty()) {
    for (char** e = environ; *e; ++e) {
      if (!options.keep_display && std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
      env_strings.push_back(*e);
    }
  }
  // These arrays only point into `argv` and `env_strings`, so neither may change before execve.
  // Building them ahead of the fork spares the child any allocation.
  std::vector<char*> env;
  for (const std::string& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own lets the timeout kill reach the program's descendants too,
    // through the negative pid.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), env.data());
    // As in a shell, 127 means the program could not be started, and 126 here a failed chdir.
    // _exit skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  // While the parent holds the write ends, its reads can never see end of file, and each run would
  // last until the timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  // Both pipes are served in one loop because a program that fills one while the parent waits on
  // the other would block forever.
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Recomputed on each pass, so the limit covers the whole run however often output arrives.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // After an interrupted poll, revents still holds its initial zeros, so the pass reads nothing
    // and the loop goes round again.
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      size_t before = result.out.size();
      DrainInto(out_pipe[0], &result.out);
      if (result.out.size() == before) out_open = false;
    }
    if (fds[1].revents) {
      size_t before = result.err.size();
      DrainInto(err_pipe[0], &result.err);
      if (result.err.size() == before) err_open = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal leaves exit_code at -1 and sets `signal` instead.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string UpdaterBinary() { return UPDATER_BINARY; }

}  // namespace testing_support

namespace testing_support {

std::vector<std::string> UnprivilegedPrefix() {
  if (geteuid() != 0) return {};
  // The closing "--" ends setpriv's own options, so what a caller appends is taken as the command
  // to run.
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// For "/tmp/a/b" this visits b, a and then /tmp. Bits are only added: 0700 becomes 0711, which
// lets others pass through but not list, and a sticky 1777 stays 1777. A plain file is skipped,
// but its parents are still opened.
void OpenUpForOthers(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p != "/") {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(p.c_str(), (st.st_mode & 07777) | 0711);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p.resize(slash);
  }
}

}  // namespace testing_support

namespace testing_support {

namespace {

const std::string kFetchScript = std::string(UPDATER_SOURCE_DIR) + "/scripts/fetch-release-pairs.sh";

// The script's output for `option` (--list, --dir or --versions NAME), without the final line
// end.
std::string FetchScriptOutput(const std::string& option, std::string* error,
                              const std::string& argument = "") {
  std::vector<std::string> command = {"/bin/bash", kFetchScript, option};
  if (!argument.empty()) command.push_back(argument);
  RunResult run = RunProgram(command);
  // `error` is written only on failure, so a message from an earlier call survives a successful
  // one. Whatever was printed is returned in both cases.
  if (run.exit_code != 0) *error = kFetchScript + " " + option + " failed: " + run.err;
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

ReleasePair FindReleasePair(const std::string& package) {
  ReleasePair pair;
  std::istringstream rows(FetchScriptOutput("--list", &pair.error));
  std::string old_version, new_version;
  for (std::string line; std::getline(rows, line);) {
    std::istringstream row(line);
    std::string name, o, n;
    row >> name >> o >> n;
    // Rows read "name old new"; if a package has several, the last one wins.
    if (name == package) old_version = o, new_version = n;
  }
  if (old_version.empty()) {
    // Appended, so that a failure of the script itself, the likely reason for finding no row,
    // stays in the message.
    pair.error += package + " has no row in " + kFetchScript;
    return pair;
  }
  const std::string cache = FetchScriptOutput("--dir", &pair.error);
  pair.old_tree = cache + "/" + package + "/" + old_version;
  pair.new_tree = cache + "/" + package + "/" + new_version;
  if (!FileExists(pair.old_tree) || !FileExists(pair.new_tree)) {
    pair.error += "The release cache is missing " + pair.old_tree + " or " + pair.new_tree +
                  ". Run scripts/fetch-release-pairs.sh (as root, with Debian's archive "
                  "reachable); ctest runs it first as the fixture test patch_fetch_release_pairs.";
  }
  return pair;
}

ReleaseVersions FindReleaseVersions(const std::string& package) {
  ReleaseVersions found;
  std::istringstream lines(FetchScriptOutput("--versions", &found.error, package));
  const std::string cache = FetchScriptOutput("--dir", &found.error);
  for (std::string version; std::getline(lines, version);) {
    // Version and tree are added together even if the tree is missing, which keeps the two lists
    // aligned by index; each missing tree adds its own line to `error`.
    found.versions.push_back(version);
    found.trees.push_back(cache + "/" + package + "/" + version);
    if (!FileExists(found.trees.back())) {
      found.error += "The release cache is missing " + found.trees.back() +
                     ". Run scripts/fetch-release-pairs.sh (as root, with Debian's archive "
                     "reachable); ctest runs it first as the fixture test "
                     "patch_fetch_release_pairs.\n";
    }
  }
  if (found.versions.empty()) found.error += package + " has no versions in " + kFetchScript;
  return found;
}

}  // namespace testing_support

namespace testing_support {

RunResult RunUpdater(const std::string& update_dir, const std::string& install,
                     const UpdaterRun& how) {
  // The order is prefix, program, update directory, parent id, further arguments; with a prefix,
  // it is the prefix's program that RunProgram starts.
  std::vector<std::string> argv = how.prefix;
  argv.push_back(how.binary.empty() ? UpdaterBinary() : how.binary);
  argv.push_back(update_dir);
  argv.push_back(how.parent_id);
  argv.insert(argv.end(), how.args.begin(), how.args.end());
  RunOptions options;
  options.cwd = install;
  options.env = how.env;
  options.timeout_seconds = how.timeout_seconds;
  RunResult r = RunProgram(argv, options);
  EXPECT_FALSE(r.timed_out) << "the updater did not end within " << how.timeout_seconds << " s";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

std::string UpdateStatus(const std::string& update_dir) {
  return ReadFile(update_dir + "/update.status");
}

// Names are compared with relative paths, so the allowed records and the journal and lock count
// only at the top level, while ".zel-backup" matches anywhere in a path, directory names included.
// Entries of the update directory come first, each group sorted by itself. Only regular files are
// seen, as ListFiles reports nothing else.
std::vector<std::string> Leftovers(const std::string& update_dir, const std::string& install) {
  std::vector<std::string> out;
  for (const std::string& f : ListFiles(update_dir)) {
    if (f != "update.tov" && f != "update.tov.minisig" && f != "update.manifest" &&
        f != "update.log" && f != "update.status") {
      out.push_back(f);
    }
  }
  for (const std::string& f : ListFiles(install)) {
    if (f.find(".zel-backup") != std::string::npos || f == ".updater-journal" ||
        f == ".updater-lock") {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace testing_support
