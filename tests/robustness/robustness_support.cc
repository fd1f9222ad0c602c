/*
 * Builds file trees and update packages for the tests, starts the updater on them and reports how
 * the resulting tree differs from the one expected. Trees are held as maps from relative path to
 * state: a test takes or makes one, runs the updater, takes another, and reads an empty difference
 * string as equality. A started updater is a plain child process that the caller has to reap. The
 * power-cut file system is a second child, driven by text lines over a pair of pipes, and it has
 * to be started before it can be cut or stopped.
 */
#include "robustness_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ktdiff_test_util.h"
#include "test_support.h"

extern char** environ;

namespace robustness {

using namespace testing_support;

namespace {

// Recurses with paths relative to root. lstat keeps links from being followed, so only regular
// files are listed: links, sockets and empty directories leave no trace. A directory that cannot
// be opened counts as empty.
void ListInto(const std::string& root, const std::string& prefix, std::vector<std::string>* out) {
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListInto(root, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(rel);
    }
  }
  closedir(dir);
}

// nftw hands its callback no argument of the caller's, so the target map and the root's length
// travel in these globals. They are set only for the duration of one walk, which rules out two
// walks at once.
Entries* collecting = nullptr;
size_t collecting_root = 0;

// Turns one visited path into a map entry keyed by its name below the root. With the root "/tmp/a"
// (6 characters), "/tmp/a/b/c" is cut at 6 + 1 and becomes "b/c", while the root itself is
// skipped. The root must therefore come without a trailing slash.
int CollectEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (std::strlen(path) <= collecting_root) return 0;
  std::string name = path + collecting_root + 1;
  char bits[16];
  std::snprintf(bits, sizeof bits, " %04o", st->st_mode & 07777);
  // nftw reports FTW_F for devices, pipes and sockets too. The S_ISREG test sends those to
  // "other", so that ReadFile is not called on a pipe, where it could block.
  if (type == FTW_F && S_ISREG(st->st_mode)) {
    (*collecting)[name] = "file" + std::string(bits) + " " + ReadFile(path);
  } else if (type == FTW_D || type == FTW_DP) {
    (*collecting)[name] = "directory";
  } else if (type == FTW_SL || type == FTW_SLN) {
    char target[4096] = {};
    // readlink does not terminate what it writes, so the length comes from its result; a failure
    // (-1) is recorded as an empty target.
    ssize_t n = readlink(path, target, sizeof target - 1);
    (*collecting)[name] = "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else {
    (*collecting)[name] = "other";
  }
  return 0;
}

}  // namespace

// Unlike ListTree, this sees directories and links as well. FTW_PHYS reports links as themselves
// instead of following them. The result of nftw is not looked at: a root that does not exist gives
// an empty map.
Entries AllEntries(const std::string& root) {
  Entries entries;
  collecting = &entries;
  collecting_root = root.size();
  nftw(root.c_str(), CollectEntry, 16, FTW_PHYS);
  collecting = nullptr;
  return entries;
}

// Two passes: the first finds what is missing or changed, the second what only the actual tree
// has. The 40 characters shown of a file include its prefix: "file 0644 " takes 10, which leaves
// 30 of content.
std::string Difference(const Entries& expected, const Entries& actual) {
  std::string out;
  for (const auto& [path, what] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += "  missing: " + path + "\n";
    } else if (it->second != what) {
      out += "  changed: " + path + " (" + it->second.substr(0, 40) + ")\n";
    }
  }
  for (const auto& [path, what] : actual) {
    if (!expected.count(path)) out += "  extra: " + path + " (" + what.substr(0, 40) + ")\n";
  }
  return out;
}

// readdir gives names in no particular order; sorting makes the list comparable between runs.
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  ListInto(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

// Holds only what ListTree lists, so a change to a link or an empty directory does not show here;
// AllEntries is the one to compare for that.
Snapshot TakeSnapshot(const std::string& root) {
  Snapshot out;
  for (const std::string& f : ListTree(root)) {
    out[f] = FileState{ReadFile(root + "/" + f), FileMode(root + "/" + f)};
  }
  return out;
}

// Adds or overwrites the files named and removes nothing, so the root should be empty when the
// tree has to match exactly.
void WriteTree(const std::string& root, const Snapshot& files) {
  for (const auto& [path, state] : files) {
    WriteFile(root + "/" + path, state.content, static_cast<mode_t>(state.mode));
  }
}

namespace {

// std::oct comes after the size, so only the mode is octal: 1200 bytes with mode 0644 read "1200
// bytes, mode 644".
std::string Brief(const FileState& s) {
  std::ostringstream out;
  out << s.content.size() << " bytes, mode " << std::oct << s.mode;
  return out.str();
}

}  // namespace

// Each path gets at most one line, and a difference in content hides one in mode. The path in
// ignore_mode_of is excused for its mode only: its content and its presence are still checked.
std::string DescribeDifference(const Snapshot& expected, const Snapshot& actual,
                               const std::string& ignore_mode_of) {
  std::string out;
  for (const auto& [path, want] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += "  missing: " + path + "\n";
    } else if (it->second.content != want.content) {
      out +=
          "  other content: " + path + " (" + Brief(it->second) + "; want " + Brief(want) + ")\n";
    } else if (it->second.mode != want.mode && path != ignore_mode_of) {
      out += "  other mode: " + path + " (" + Brief(it->second) + "; want " + Brief(want) + ")\n";
    }
  }
  for (const auto& [path, state] : actual) {
    if (!expected.count(path)) out += "  unexpected: " + path + " (" + Brief(state) + ")\n";
  }
  return out;
}


// A mount that fails, for instance without the privilege for it, is no test failure here: the
// reason is kept in error_ and the caller decides. errno is read at once, before another call can
// change it.
ScratchMount::ScratchMount(const std::string& path, const std::string& options) : path_(path) {
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

// MNT_DETACH takes the mount out of the tree even while a process still has files open on it,
// where a plain unmount would fail as busy.
ScratchMount::~ScratchMount() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

std::string StatusLine(int status) {
  return status == 0 ? "succeeded\n" : "failed: " + std::to_string(status) + "\n";
}

// Does nothing without root, since giving files away needs it; a test that calls this then runs
// with its own user as the owner.
void HandToUnprivilegedUser(const std::string& root) {
  if (geteuid() != 0) return;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        // lchown changes a link itself, not what it points to, which may lie outside the tree. The
        // walk goes on after a failure, so each path that fails is reported.
        if (lchown(p, 65534, 65534) != 0) ADD_FAILURE() << "lchown " << p;
        return 0;
      },
      16, FTW_PHYS);
}

// Returns without waiting; the caller passes the pid to Reap. The arguments run prefix, program,
// update_dir, parent_id, extra_args, so a prefix of "/bin/sh", "-c" and a script makes the program
// the script's $0 and the rest its "$@".
pid_t StartUpdater(const std::string& update_dir, const std::string& install,
                   const std::vector<std::string>& extra_args,
                   const std::vector<std::string>& env, const std::string& parent_id,
                   const std::string& program, const std::vector<std::string>& prefix) {
  std::vector<std::string> env_strings = env;
  // An empty env means the test's own environment without DISPLAY, so a child with no variables at
  // all cannot be asked for.
  if (env_strings.empty()) {
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.push_back(*e);
    }
  }
  std::vector<std::string> args = prefix;
  args.insert(args.end(),
              {program.empty() ? testing_support::UpdaterBinary() : program, update_dir, parent_id});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These arrays point into env_strings and args, so neither vector may change after this. All of
  // it is built before the fork, which leaves the child only system calls to make.
  std::vector<char*> envp, argv;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // A relative argv[0] is looked up from install, as the directory changes before execve, which
    // does not search PATH. Exit status 126 means that the directory could not be entered, 127
    // that the program could not be run. _exit keeps the child from running the test program's
    // exit handlers.
    if (chdir(install.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Puts a copy of the updater in dir with a fresh public key beside it, and signs the package with
// the matching secret key. -W makes a key without a password, so minisign does not stop to ask for
// one. The path of the copy is returned even when a step failed; the failure is then already
// recorded.
std::string SignedUpdater(const std::string& dir, const std::string& package,
                          const std::string& comment) {
  const char kMinisign[] = "/usr/bin/minisign";
  const std::string updater = dir + "/updater";
  testing_support::WriteFile(updater, testing_support::ReadFile(testing_support::UpdaterBinary()),
                             0755);
  testing_support::RunResult keys = testing_support::RunProgram(
      {kMinisign, "-G", "-W", "-f", "-p", dir + "/updater.pub", "-s", dir + "/key.sec"});
  EXPECT_EQ(keys.exit_code, 0) << keys.err;
  testing_support::RunResult sign = testing_support::RunProgram(
      {kMinisign, "-S", "-s", dir + "/key.sec", "-m", package, "-t", comment});
  EXPECT_EQ(sign.exit_code, 0) << sign.err;
  return updater;
}

// Returns the raw wait status, to be read with WIFEXITED and the like: an exit with 11 is not the
// number 11. The pid must be a child not yet reaped, as for another the status stays 0 and looks
// like a normal exit.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return status;
}

// A status file alone does not count as the end: while the journal is still in the installation,
// the update is unfinished.
bool UpdateUnfinished(const std::string& update_dir, const std::string& install) {
  return !testing_support::FileExists(update_dir + "/update.status") ||
         testing_support::FileExists(install + "/" + kJournalName);
}

namespace {

// A file's content: random bytes that a patch can describe compactly after a few edits.
std::string Content(size_t size, unsigned seed) { return testing_support::RandomBytes(size, seed); }

// With seed 1000 the first byte changed is 1000 % 97 = 30 and the step is 1500, so bytes 30, 1530,
// 3030 and so on change. XOR with a nonzero value alters each byte it touches, and the tail makes
// the result differ even when the string is too short for an edit.
std::string Edited(std::string s, unsigned seed) {
  for (size_t at = seed % 97; at < s.size(); at += 1500 + seed % 500) s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s + "tail " + std::to_string(seed);
}

}  // namespace

// Makes both trees in memory, writes them out, and has the packaging tool turn them into a package
// in update_dir. The returned pair is what a test installs first and what it expects afterwards,
// so each kind of change has to be entered in both maps consistently.
TreePair MakeTreePackage(const std::string& update_dir, int files, unsigned seed, bool full,
                         const std::string& codec) {
  TreePair pair;
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    // Each file uses seeds s to s + 5, and the step of 8 keeps neighbours apart: with seed 2, file
    // 0 has 2000 to 2005 and file 1 has 2008 to 2013.
    const unsigned s = seed * 1000 + static_cast<unsigned>(i) * 8;
    // Patched: small edits of a larger file.
    std::string old_p = Content(4096 + (s % 8192), s);
    pair.old_tree["bin/p" + n] = {old_p, 0755};
    pair.new_tree["bin/p" + n] = {Edited(old_p, s), 0755};
    // Replaced: new content and new bits.
    pair.old_tree["lib/r" + n] = {Content(3000, s + 1), 0644};
    pair.new_tree["lib/r" + n] = {Content(5000, s + 2), 0600};
    // Removed, and new in a new directory.
    pair.old_tree["old/gone" + n] = {Content(2000, s + 3), 0644};
    // The files share at most seven new directories: file 9 goes to "new/d2/f9".
    pair.new_tree["new/d" + std::to_string(i % 7) + "/f" + n] = {Content(2500, s + 4), 0644};
    // Unchanged.
    pair.old_tree["share/same" + n] = {Content(1000, s + 5), 0644};
    pair.new_tree["share/same" + n] = pair.old_tree["share/same" + n];
  }
  // A program whose code moved by a few bytes: patched in the rewritten form (KTDIFX10).
  using ktdiff_test::CodeLike;
  using ktdiff_test::TinyProgram;
  pair.old_tree["bin/program"] = {TinyProgram(CodeLike(60000, 0x1000, seed)), 0755};
  // The 5 bytes put in front equal the step from 0x1000 to 0x1005; the two have to change
  // together.
  pair.new_tree["bin/program"] = {TinyProgram(std::string(5, '\x90') + CodeLike(60000, 0x1005, seed)),
                                  0755};
  // A program one of whose functions grew, so that the others after it moved: patched with its
  // source rewritten through an address map.
  pair.old_tree["bin/tool"] = {ktdiff_test::MovedFunctions(400, 0, seed), 0755};
  pair.new_tree["bin/tool"] = {ktdiff_test::MovedFunctions(400, 40, seed), 0755};
  // Renamed with its version: patched from its old name, which goes after it.
  pair.old_tree["lib/libv.so.1.0"] = {Content(12000, seed + 13), 0755};
  pair.new_tree["lib/libv.so.1.1"] = {Edited(pair.old_tree["lib/libv.so.1.0"].content, seed + 13),
                                      0755};
  pair.old_tree["turns/into"] = {"a file that becomes a directory\n", 0644};
  pair.new_tree["turns/into/file"] = {"now inside the directory\n", 0644};
  // A directory that becomes a file, with what it held in a subdirectory too.
  pair.old_tree["flat/sounds/a.wav"] = {Content(1500, seed + 11), 0644};
  pair.old_tree["flat/sounds/more/b.wav"] = {Content(1500, seed + 12), 0644};
  pair.new_tree["flat/sounds"] = {"a file where a directory was\n", 0644};

  testing_support::TempDir trees;
  WriteTree(trees / "old", pair.old_tree);
  WriteTree(trees / "new", pair.new_tree);
  std::string from = trees / "old";
  if (full) {
    // The release the package is made from: the old tree's files, but nothing at "turns/into"
    // (the file in the way of a new directory is no file of it), and a file of its own.
    Snapshot listed = pair.old_tree;
    // listed is a copy, so pair.old_tree keeps "turns/into". A full package thus meets an
    // installed tree that has a file its release lacks, and lacks "listed/only", which its release
    // has.
    listed.erase("turns/into");
    listed["listed/only"] = {"a file of the listed release only\n", 0644};
    WriteTree(trees / "listed", listed);
    from = trees / "listed";
  }
  std::vector<std::string> argv{TOV_BINARY, "package"};
  if (full) argv.push_back("--full");
  // An empty codec adds no option and leaves the choice to the tool.
  if (!codec.empty()) argv.insert(argv.end(), {"--codec", codec});
  for (const std::string& arg : {from, trees / "new", update_dir}) argv.push_back(arg);
  testing_support::RunResult r = testing_support::RunProgram(argv, {});
  // EXPECT rather than ASSERT, which can only be used in a function that returns void.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return pair;
}

// Starts the helper with its standard input and output on two pipes and waits for the line
// "ready". On failure it returns false with the reason in *why, so a test can skip itself.
bool PowerCutFs::Start(const std::string& backing, const std::string& mountpoint, std::string* why) {
#ifdef POWERCUT_FS_BINARY
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of updaters started later, which would otherwise hold the pipes
  // open. The copies made by dup2 do not carry the flag, so the helper keeps its two.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(POWERCUT_FS_BINARY, POWERCUT_FS_BINARY, backing.c_str(), mountpoint.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the helper's ends closed here, its death shows as end of file in Answer; an open write
  // end in this process would leave that read waiting forever.
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
  mountpoint_ = mountpoint;
  if (Answer() == "ready") return true;
  *why = "powercut_fs could not mount " + mountpoint + " (no permission to mount?)";
  Stop();
  return false;
#else
  (void)backing;
  (void)mountpoint;
  *why = "powercut_fs was not built (libfuse3 was not found)";
  return false;
#endif
}

// Sends for example "cut 0.500 7", with keep rounded to three decimals, and returns the helper's
// reply, empty if it has gone. The flush is needed because a stream on a pipe is buffered: without
// it both sides would wait for each other.
std::string PowerCutFs::Cut(double keep, unsigned seed) {
  std::fprintf(to_, "cut %.3f %u\n", keep, seed);
  std::fflush(to_);
  return Answer();
}

// The open itself is the signal, the same one that sync_notice.c gives after a sync; nothing is
// read, and a failed open goes unreported.
void PowerCutFs::Sync() const {
  int fd = open((mountpoint_ + "/.powercut-sync").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

// pid_ is 0 when nothing runs, which makes a second call harmless. Closing to_ is what flushes
// "quit" to the helper, so it has to come before the wait in Reap.
void PowerCutFs::Stop() {
  if (pid_ <= 0) return;
  std::fputs("quit\n", to_);
  std::fclose(to_);
  std::fclose(from_);
  Reap(pid_);
  pid_ = 0;
}

// For StartUpdater's env. The inherited LD_PRELOAD and ASAN_OPTIONS are left out because new
// values are added below, and a name listed twice would leave it to the program which one counts.
std::vector<std::string> PowerCutFs::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
        std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) {
      env.push_back(*e);
    }
  }
#ifdef SYNC_NOTICE_LIBRARY
  env.push_back(std::string("LD_PRELOAD=") + SYNC_NOTICE_LIBRARY);
#endif
  env.push_back("POWERCUT_SYNC_NOTICE=" + mountpoint_ + "/.powercut-sync");
  // A sanitized program accepts a library preloaded before its runtime; and since most runs
  // here are traced (LeakSanitizer cannot work under ptrace), it runs without its leak check,
  // which the rest of the suite keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The two settings go after the inherited ones, as the later of two values for the same option
  // wins.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0:detect_leaks=0");
  return env;
}

// Blocks until the helper writes a line, and returns it without its newline. An empty string
// stands for end of file or a stream that was not opened. At most 255 characters are taken; the
// rest of a longer line would be read as the next answer.
std::string PowerCutFs::Answer() {
  char line[256];
  if (!from_ || !std::fgets(line, sizeof line, from_)) return "";
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

}  // namespace robustness
