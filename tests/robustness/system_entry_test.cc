// updater-system, the root entry point of a system-wide installation, through the real binaries:
// a root-owned installation (the entry point, the updater and the trusted key, in a directory that
// only root can write, down from /), an ordinary user's update directory ("nobody"'s) with a signed
// package. It updates that installation for that user and refuses, before anything changes,
// everything that would let the caller choose another installation, an unsigned package, or a
// directory it cannot read safely. Last, the real pkexec with a real polkitd on a system bus of the
// test's own, in a mount namespace of its own. Everything here needs root; without it the tests
// say "NOT run".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const char kMinisign[] = "/usr/bin/minisign";

// Why `path` and the directories above it cannot hold a root-owned installation ("" when they
// can): each must be root's and writable by nobody else.
std::string WhyNotRootsAlone(std::string path) {
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path + " cannot be examined";
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return path + " is not a directory of root's that only root can write";
    }
    if (path == "/") return "";
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// A fresh directory of root's alone (0755) where an installation can stand: below the build tree
// when that is root's alone, else below /opt. Empty, with `why` set, when neither is.
std::string MakeRootsDirectory(std::string* why) {
  for (const char* base : {SYSTEM_TEST_ROOT, "/opt"}) {
    const std::string reason = WhyNotRootsAlone(base);
    if (!reason.empty()) {
      *why += reason + "; ";
      continue;
    }
    std::string templ = std::string(base) + "/system-entry-XXXXXX";
    if (!mkdtemp(&templ[0]) || chmod(templ.c_str(), 0755) != 0) {
      *why += std::string("cannot make a directory in ") + base + "; ";
      continue;
    }
    return templ;
  }
  return "";
}

void Chown(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

// A system-wide installation and a user's update for it. `top` is root's alone; the installation
// is `top`/app, holding updater-system, updater, updater.pub and the application's a.txt; the
// signing key stays outside it. `update` is nobody's update directory (0755) with a package,
// signed, that replaces a.txt.
class SystemSetup {
 public:
  SystemSetup() {
    std::string why;
    top_ = MakeRootsDirectory(&why);
    if (top_.empty()) {
      skip_ = "NOT run: no directory of root's alone for an installation: " + why;
      return;
    }
    install = top_ + "/app";
    entry = install + "/updater-system";
    WriteFile(entry, ReadFile(UPDATER_SYSTEM_BINARY), 0755);
    WriteFile(install + "/updater", ReadFile(UpdaterBinary()), 0755);
    WriteFile(install + "/a.txt", "old\n", 0644);
    chmod(install.c_str(), 0755);
    RunResult keys = RunProgram({kMinisign, "-G", "-W", "-f", "-p", install + "/updater.pub",
                                 "-s", top_ + "/key.sec"});
    EXPECT_EQ(keys.exit_code, 0) << keys.err;
    WritePackage(update.path(), "add \"a.txt\"\n", {{"a.txt", "new\n"}});
    Sign(update / "update.tov");
    chmod(update.path().c_str(), 0755);
    HandToUnprivilegedUser(update.path());
    OpenUpForOthers(update.path());
  }
  ~SystemSetup() {
    if (!top_.empty()) RemoveTree(top_);
  }
  SystemSetup(const SystemSetup&) = delete;
  SystemSetup& operator=(const SystemSetup&) = delete;

  // Why the setup cannot run here ("" when it can).
  const std::string& skip() const { return skip_; }
  const std::string& top() const { return top_; }

  void Sign(const std::string& package) {
    RunResult sign = RunProgram({kMinisign, "-S", "-s", top_ + "/key.sec", "-m", package, "-t",
                                 "app=app version=2.0"});
    EXPECT_EQ(sign.exit_code, 0) << sign.err;
  }

  TempDir update, scratch;
  std::string install, entry;

 private:
  std::string top_, skip_;
};

// One direct run of the entry point as root, as pkexec or sudo would start it.
struct Case {
  const char* name;
  std::function<void(SystemSetup&)> prepare;  // makes the case's difference
  std::vector<std::string> env;                // beside PATH
  std::function<std::vector<std::string>(SystemSetup&)> command;  // default: ENTRY UPDATE_DIR 0
  int exit_code;
  const char* said;    // for a refusal: what its one line on standard error holds
  const char* status;  // for a run: the status the updater wrote
};

const std::vector<std::string> kAsNobody = {"PKEXEC_UID=65534"};

// Removes `path` and puts a symbolic link to `target` there, owned by `uid`.
void ReplaceWithLink(const std::string& target, const std::string& path, uid_t uid) {
  unlink(path.c_str());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  Chown(path, uid, uid == 0 ? 0 : kNogroup);
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The command line that names the update directory through the link "link" in scratch, which
// stands for the directory that holds it.
std::vector<std::string> ThroughLink(SystemSetup& s) {
  const std::string& update = s.update.path();
  return {s.entry, s.scratch / "link" + update.substr(update.rfind('/')), "0"};
}

const Case kCases[] = {
    {"the user that pkexec names", nullptr, kAsNobody, nullptr, 0, nullptr, "succeeded\n"},
    {"the user that sudo names", nullptr, {"SUDO_UID=65534"}, nullptr, 0, nullptr, "succeeded\n"},
    {"pkexec's user before sudo's", nullptr, {"PKEXEC_UID=65534", "SUDO_UID=0"}, nullptr, 0,
     nullptr, "succeeded\n"},
    {"root for its own update directory",
     [](SystemSetup& s) { RunProgram({"/bin/chown", "-R", "0:0", s.update.path()}); }, {},
     nullptr, 0, nullptr, "succeeded\n"},
    {"the user's own link on the way to the update directory",
     [](SystemSetup& s) { ReplaceWithLink(Parent(s.update.path()), s.scratch / "link", kNobody); },
     kAsNobody, ThroughLink, 0, nullptr, "succeeded\n"},
    {"an unsigned package", [](SystemSetup& s) { unlink((s.update / "update.tov.minisig").c_str()); },
     kAsNobody, nullptr, 0, nullptr, "failed: 9\n"},
    {"a package signed by another key",
     [](SystemSetup& s) {
       RunProgram({kMinisign, "-G", "-W", "-f", "-p", s.scratch / "other.pub", "-s", s.scratch / "other.sec"});
       RunProgram({kMinisign, "-S", "-s", s.scratch / "other.sec", "-m", s.update / "update.tov"});
       Chown(s.update / "update.tov.minisig", kNobody, kNogroup);
     },
     kAsNobody, nullptr, 0, nullptr, "failed: 9\n"},
    {"a FIFO as the package",
     [](SystemSetup& s) {
       unlink((s.update / "update.tov").c_str());
       ASSERT_EQ(mkfifo((s.update / "update.tov").c_str(), 0644), 0);
       Chown(s.update / "update.tov", kNobody, kNogroup);
     },
     kAsNobody, nullptr, 0, nullptr, "failed: 6\n"},
    {"the package a link to a signed package elsewhere",
     [](SystemSetup& s) {
       ASSERT_EQ(rename((s.update / "update.tov").c_str(), (s.scratch / "update.tov").c_str()), 0);
       ReplaceWithLink(s.scratch / "update.tov", s.update / "update.tov", kNobody);
     },
     kAsNobody, nullptr, 0, nullptr, "failed: 6\n"},
    {"the log a link to root's file",
     [](SystemSetup& s) {
       WriteFile(s.scratch / "victim", "root's own\n", 0600);
       ReplaceWithLink(s.scratch / "victim", s.update / "update.log", kNobody);
     },
     kAsNobody, nullptr, 0, nullptr, "succeeded\n"},

    {"no root", nullptr, kAsNobody,
     [](SystemSetup& s) {
       std::vector<std::string> command = UnprivilegedPrefix();
       command.insert(command.end(), {s.entry, s.update.path(), "0"});
       return command;
     },
     1, "must run as root", nullptr},
    {"a callback on the command line", nullptr, kAsNobody,
     [](SystemSetup& s) {
       return std::vector<std::string>{s.entry, s.update.path(), "0", "/tmp", "/usr/bin/id"};
     },
     1, "usage: updater-system UPDATE_DIR [PID]", nullptr},
    {"a process id that is no number", nullptr, kAsNobody,
     [](SystemSetup& s) { return std::vector<std::string>{s.entry, s.update.path(), "12x"}; }, 1,
     "not a process id", nullptr},
    {"a user id that is no number", nullptr, {"PKEXEC_UID=nobody"}, nullptr, 1,
     "PKEXEC_UID is not a user id", nullptr},
    {"another installation: a copy of the entry point that a user can write",
     [](SystemSetup& s) {
       for (const char* name : {"updater-system", "updater", "updater.pub", "a.txt"}) {
         WriteFile(s.scratch / ("copy/" + std::string(name)), ReadFile(s.install + "/" + name), 0755);
       }
       HandToUnprivilegedUser(s.scratch / "copy");
     },
     kAsNobody,
     [](SystemSetup& s) { return std::vector<std::string>{s.scratch / "copy/updater-system", s.update.path(), "0"}; },
     1, "is not root's alone", nullptr},
    {"a group-writable installation", [](SystemSetup& s) { chmod(s.install.c_str(), 0775); },
     kAsNobody, nullptr, 1, "app is writable by its group", nullptr},
    {"a group-writable directory above the installation",
     [](SystemSetup& s) { chmod(s.top().c_str(), 0775); }, kAsNobody, nullptr, 1,
     "is writable by its group", nullptr},
    {"a sticky world-writable directory above the installation",
     [](SystemSetup& s) { chmod(s.top().c_str(), 01757); }, kAsNobody, nullptr, 1,
     "is writable by others", nullptr},
    {"an installation directory of a user's", [](SystemSetup& s) { Chown(s.install, kNobody, kNogroup); },
     kAsNobody, nullptr, 1, "belongs to user 65534, not to root", nullptr},
    {"an entry point writable by its group",
     [](SystemSetup& s) { chmod(s.entry.c_str(), 0775); }, kAsNobody, nullptr, 1,
     "the program", nullptr},
    {"an updater of a user's",
     [](SystemSetup& s) { Chown(s.install + "/updater", kNobody, kNogroup); }, kAsNobody, nullptr,
     1, "the updater", nullptr},
    {"an updater that is a link",
     [](SystemSetup& s) {
       WriteFile(s.top() + "/real-updater", ReadFile(UpdaterBinary()), 0755);
       ReplaceWithLink(s.top() + "/real-updater", s.install + "/updater", 0);
     },
     kAsNobody, nullptr, 1, "is not a regular file", nullptr},
    {"no trusted key", [](SystemSetup& s) { unlink((s.install + "/updater.pub").c_str()); },
     kAsNobody, nullptr, 1, "no trusted key", nullptr},
    {"a trusted key of a user's",
     [](SystemSetup& s) { Chown(s.install + "/updater.pub", kNobody, kNogroup); }, kAsNobody,
     nullptr, 1, "the trusted key", nullptr},
    {"an update directory of another user", nullptr, {"PKEXEC_UID=65533"}, nullptr, 1,
     "belongs to user 65534, not to the invoking user 65533", nullptr},
    {"root's update directory for a user",
     [](SystemSetup& s) { RunProgram({"/bin/chown", "-R", "0:0", s.update.path()}); }, kAsNobody,
     nullptr, 1, "belongs to user 0, not to the invoking user 65534", nullptr},
    {"an update directory that others can write",
     [](SystemSetup& s) { chmod(s.update.path().c_str(), 0777); }, kAsNobody, nullptr, 1,
     "is writable by others than its owner", nullptr},
    {"an update directory that its group can write",
     [](SystemSetup& s) { chmod(s.update.path().c_str(), 0775); }, kAsNobody, nullptr, 1,
     "is writable by others than its owner", nullptr},
    {"the update directory a link",
     [](SystemSetup& s) { ReplaceWithLink(s.update.path(), s.scratch / "link", kNobody); },
     kAsNobody,
     [](SystemSetup& s) { return std::vector<std::string>{s.entry, s.scratch / "link", "0"}; }, 1,
     "it is a link", nullptr},
    {"the update directory a link of root's",
     [](SystemSetup& s) { ReplaceWithLink(s.update.path(), s.scratch / "link", 0); }, kAsNobody,
     [](SystemSetup& s) { return std::vector<std::string>{s.entry, s.scratch / "link/", "0"}; }, 1,
     "it is a link", nullptr},
    {"another user's link on the way",
     [](SystemSetup& s) { ReplaceWithLink(Parent(s.update.path()), s.scratch / "link", 65533); },
     kAsNobody, ThroughLink, 1, "another user's link", nullptr},
    {"a relative update directory", nullptr, kAsNobody,
     [](SystemSetup& s) {
       return std::vector<std::string>{s.entry, s.update.path().substr(1), "0"};
     },
     1, "must be an absolute path", nullptr},
    {"a FIFO as the update directory",
     [](SystemSetup& s) {
       ASSERT_EQ(mkfifo((s.scratch / "fifo").c_str(), 0644), 0);
       Chown(s.scratch / "fifo", kNobody, kNogroup);
     },
     kAsNobody,
     [](SystemSetup& s) { return std::vector<std::string>{s.entry, s.scratch / "fifo", "0"}; }, 1,
     "cannot open the update directory", nullptr},
};

TEST(SystemEntryTest, UpdatesItsOwnInstallationForTheInvokingUserAndRefusesTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: the entry point runs as root, and so must its test";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SystemSetup s;
    if (!s.skip().empty()) GTEST_SKIP() << s.skip();
    OpenUpForOthers(s.scratch.path());
    if (c.prepare) c.prepare(s);
    const Entries installed_before = AllEntries(s.install);
    RunOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    const std::vector<std::string> command =
        c.command ? c.command(s) : std::vector<std::string>{s.entry, s.update.path(), "0"};
    const RunResult run = RunProgram(command, options);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const std::string log = FileExists(s.update / "update.log") ? ReadFile(s.update / "update.log") : "";
    if (c.said) {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.err.rfind("updater-system: ", 0), 0u) << run.err;
      EXPECT_FALSE(FileExists(s.update / "update.status")) << "the updater ran";
      EXPECT_EQ(Difference(installed_before, AllEntries(s.install)), "");
      continue;
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(s.update / "update.status"), c.status) << log;
    EXPECT_EQ(ReadFile(s.install + "/a.txt"), std::string(c.status) == "succeeded\n" ? "new\n" : "old\n")
        << log;
    EXPECT_EQ(Leftovers(s.update.path(), s.install), std::vector<std::string>{});
    if (FileExists(s.scratch / "victim")) {
      EXPECT_EQ(ReadFile(s.scratch / "victim"), "root's own\n");
    }
  }
}

}  // namespace

namespace {

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// What the updater gets from the entry point, seen from outside while it waits for the process
// named by PID: the verified updater as its program, the installation as its working directory
// (wherever the caller stood), the environment PATH and LC_ALL only, the umask 022, and none of
// the caller's descriptors. Then it applies the update.
TEST(SystemEntryTest, TheUpdaterStartsInTheInstallationWithNothingOfTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: the entry point runs as root, and so must its test";
  SystemSetup s;
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  WriteFile(s.scratch / "inherited", "the caller's\n");
  const int inherited = open((s.scratch / "inherited").c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_NE(inherited, -1);
  const pid_t application = fork();
  if (application == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  const pid_t entry = StartUpdater(
      s.update.path(), s.scratch.path(), {},
      {"PATH=/usr/bin:/bin", "PKEXEC_UID=65534", "LD_LIBRARY_PATH=/nonexistent",
       "GTK_MODULES=nonexistent", "GIO_EXTRA_MODULES=/nonexistent", "DISPLAY=:99", "HOME=/root"},
      std::to_string(application), s.entry);
  close(inherited);
  const std::string proc = "/proc/" + std::to_string(entry);
  // The entry point has become the updater once /proc names the installation's updater and shows
  // its arguments (the kernel names the new program a moment before the arguments are in place).
  for (int i = 0; i < 1000 && (LinkTarget(proc + "/exe") != s.install + "/updater" ||
                               ReadFile(proc + "/cmdline").empty());
       ++i) {
    usleep(10000);
  }
  EXPECT_EQ(LinkTarget(proc + "/exe"), s.install + "/updater");
  EXPECT_EQ(LinkTarget(proc + "/cwd"), s.install);
  std::string environment = ReadFile(proc + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_EQ(environment, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
  EXPECT_NE(ReadFile(proc + "/status").find("\nUmask:\t0022\n"), std::string::npos);
  std::string command_line;
  for (const std::string& arg :
       {s.install + "/updater", std::string("--"), s.update.path(), std::to_string(application)}) {
    command_line += arg + '\0';
  }
  EXPECT_EQ(ReadFile(proc + "/cmdline"), command_line);
  for (int fd = 0; fd < 64; ++fd) {
    EXPECT_NE(LinkTarget(proc + "/fd/" + std::to_string(fd)), s.scratch / "inherited") << fd;
  }
  kill(application, SIGKILL);
  Reap(application);
  const int wait_status = Reap(entry);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  EXPECT_EQ(ReadFile(s.update / "update.status"), "succeeded\n");
  EXPECT_EQ(ReadFile(s.install + "/a.txt"), "new\n");
}

}  // namespace

namespace {

// An update directory that a user's program serves (FUSE) could keep the updater waiting for ever
// with the installation locked: refused.
TEST(SystemEntryTest, AnUpdateDirectoryOnFuseIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: the entry point runs as root, and so must its test";
  SystemSetup s;
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  const std::string mountpoint = s.scratch / "mnt";
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
  OpenUpForOthers(mountpoint);
  const Entries installed_before = AllEntries(s.install);
  std::string err;
  int exit_code = -1;
  {
    PowerCutFs fuse;  // passes everything through to the backing directory
    std::string why;
    if (!fuse.Start(s.update.path(), mountpoint, &why)) GTEST_SKIP() << "NOT run: " << why;
    RunOptions options;
    options.env = {"PATH=/usr/bin:/bin", "PKEXEC_UID=65534"};
    const RunResult run = RunProgram({s.entry, mountpoint, "0"}, options);
    exit_code = run.exit_code;
    err = run.err;
  }
  EXPECT_EQ(exit_code, 1) << err;
  EXPECT_NE(err.find("is on a FUSE file system"), std::string::npos) << err;
  EXPECT_FALSE(FileExists(s.update / "update.status"));
  EXPECT_EQ(Difference(installed_before, AllEntries(s.install)), "");
}

}  // namespace

namespace {

// Runs COMMAND... (pkexec, or a script that leads to it) as nobody in a mount namespace of its
// own, where a system bus and polkitd of the test's own run with the actions and rules of ACTIONS
// and RULES (nothing of the machine's: /run/dbus, the actions and both rules directories are
// mounted over). Prints "pkexec exit N" with COMMAND's exit status; exits 200 when the stage
// cannot be set, saying why on standard error.
const char kPkexecStage[] = R"(
actions=$1 rules=$2 empty=$3; shift 3
stage() { echo "$1" >&2; exit 200; }
mount -t tmpfs tmpfs /run/dbus || stage "cannot mount /run/dbus"
mount --bind "$actions" /usr/share/polkit-1/actions || stage "cannot mount the actions"
mount --bind "$rules" /etc/polkit-1/rules.d || stage "cannot mount the rules"
mount --bind "$empty" /usr/share/polkit-1/rules.d || stage "cannot mount the rules"
dbus-daemon --system --nofork --nopidfile 2>/dev/null & bus=$!
trap 'kill $polkit $bus 2>/dev/null' EXIT
for i in $(seq 200); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
[ -S /run/dbus/system_bus_socket ] || stage "the system bus did not start"
/usr/lib/polkit-1/polkitd --no-debug 2>/dev/null & polkit=$!
for i in $(seq 200); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
    grep -q true && break
  sleep 0.05
done
setpriv --reuid=65534 --regid=65534 --clear-groups "$@" </dev/null
echo "pkexec exit $?"
)";

// A polkit rule that lets nobody run the test's action without a password.
const char kGrantNobody[] =
    "polkit.addRule(function(action, subject) {\n"
    "  if (action.id == \"org.updater.system-update.test\" && subject.user == \"nobody\")\n"
    "    return polkit.Result.YES;\n"
    "});\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The policy that the installation's template makes for the test's entry point.
std::string PolicyFor(const SystemSetup& s) {
  std::string policy = ReadFile(SYSTEM_POLICY_TEMPLATE);
  policy = Replace(policy, "@UPDATER_POLKIT_ACTION@", "org.updater.system-update.test");
  policy = Replace(policy, "@UPDATER_SYSTEM_DIR@", s.install);
  return Replace(policy, "@UPDATER_SYSTEM_PATH@", s.entry);
}

// Why pkexec cannot be tried here ("" when it can).
std::string WhyNoPkexec() {
  if (geteuid() != 0) return "the test starts a system bus and polkitd, which needs root";
  struct stat st;
  if (stat("/usr/bin/pkexec", &st) != 0 || st.st_uid != 0 || !(st.st_mode & S_ISUID)) {
    return "no set-user-id /usr/bin/pkexec (Debian package pkexec)";
  }
  for (const char* program : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon",
                              "/usr/bin/dbus-send", "/usr/bin/unshare", "/usr/bin/setpriv"}) {
    if (access(program, X_OK) != 0) return std::string("no ") + program;
  }
  for (const char* dir : {"/run/dbus", "/usr/share/polkit-1/actions", "/etc/polkit-1/rules.d",
                          "/usr/share/polkit-1/rules.d"}) {
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string("no directory ") + dir;
  }
  return "";
}

// An ordinary user updates the root-owned installation through the real pkexec, which the policy
// made from the template and a rule granting that user the action let through; without the rule,
// pkexec refuses (no agent can ask for a password here) and nothing changes.
TEST(SystemEntryTest, AnOrdinaryUserUpdatesThroughPkexec) {
  const std::string why = WhyNoPkexec();
  if (!why.empty()) GTEST_SKIP() << "NOT run: " << why;
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted by a rule" : "no rule");
    SystemSetup s;
    if (!s.skip().empty()) GTEST_SKIP() << s.skip();
    OpenUpForOthers(s.scratch.path());
    for (const char* dir : {"actions", "rules", "empty"}) {
      ASSERT_EQ(mkdir((s.scratch / dir).c_str(), 0755), 0);
    }
    WriteFile(s.scratch / "actions/org.updater.system-update.test.policy", PolicyFor(s), 0644);
    if (granted) WriteFile(s.scratch / "rules/50-test.rules", kGrantNobody, 0644);
    RunOptions options;
    options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const RunResult run = RunProgram(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", kPkexecStage,
         "stage", s.scratch / "actions", s.scratch / "rules", s.scratch / "empty",
         "/usr/bin/pkexec", s.entry, s.update.path(), "0"},
        options);
    if (run.exit_code != 0) {
      GTEST_SKIP() << "NOT run: no private system bus and polkitd here: " << run.err;
    }
    const std::string log = FileExists(s.update / "update.log") ? ReadFile(s.update / "update.log") : "";
    if (granted) {
      EXPECT_EQ(run.out, "pkexec exit 0\n") << run.err;
      EXPECT_EQ(ReadFile(s.update / "update.status"), "succeeded\n") << log;
      EXPECT_EQ(ReadFile(s.install + "/a.txt"), "new\n") << log;
    } else {
      EXPECT_TRUE(run.out == "pkexec exit 126\n" || run.out == "pkexec exit 127\n")
          << run.out << run.err;
      EXPECT_FALSE(FileExists(s.update / "update.status"));
      EXPECT_EQ(ReadFile(s.install + "/a.txt"), "old\n");
    }
  }
}

// The whole way as an application takes it, through the client's command line: as nobody,
// `updatectl can-apply` finds that the installation needs the entry point, `updatectl apply`
// hands the update over (the launcher runs the real pkexec, pkexec the entry point, the entry
// point the updater as root), and the application then starts again as nobody, with the
// environment of nobody's session and NO_EM_RESTART, and reads the update's outcome.
const char kApplication[] = R"(
updatectl=$1 updater=$2 update=$3 install=$4 out=$5
"$updatectl" can-apply "$updater" "$install" > "$out/access" 2>&1
"$updatectl" apply --pid 0 "$updater" "$update" "$install" "$install" /bin/sh -c \
  'id -u > "$0/ids.new"; id -g >> "$0/ids.new"; env | sort > "$0/env"; mv "$0/ids.new" "$0/ids"' \
  "$out" || exit 1
for i in $(seq 600); do [ -e "$out/ids" ] && exit 0; sleep 0.1; done
echo "the application did not start again" >&2
exit 1
)";

TEST(SystemEntryTest, AnApplicationOfAnOrdinaryUserHandsItsUpdateToPkexec) {
  const std::string why = WhyNoPkexec();
  if (!why.empty()) GTEST_SKIP() << "NOT run: " << why;
  SystemSetup s;
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  OpenUpForOthers(s.scratch.path());
  for (const char* dir : {"actions", "rules", "empty", "out"}) {
    ASSERT_EQ(mkdir((s.scratch / dir).c_str(), 0755), 0);
  }
  ASSERT_EQ(chown((s.scratch / "out").c_str(), kNobody, kNogroup), 0);
  WriteFile(s.scratch / "actions/org.updater.system-update.test.policy", PolicyFor(s), 0644);
  WriteFile(s.scratch / "rules/50-test.rules", kGrantNobody, 0644);
  const std::string updatectl = s.top() + "/updatectl";
  WriteFile(updatectl, ReadFile(UPDATECTL_BINARY), 0755);
  RunOptions options;
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8",
                 "APP_SETTING=kept from the application"};
  const RunResult run = RunProgram(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", kPkexecStage, "stage",
       s.scratch / "actions", s.scratch / "rules", s.scratch / "empty", "/bin/sh", "-c",
       kApplication, "application", updatectl, s.install + "/updater", s.update.path(), s.install,
       s.scratch / "out"},
      options);
  if (run.exit_code != 0) GTEST_SKIP() << "NOT run: no private system bus and polkitd here: " << run.err;
  const std::string log = FileExists(s.update / "update.log") ? ReadFile(s.update / "update.log") : "";
  EXPECT_EQ(run.out, "pkexec exit 0\n") << run.err << log;
  EXPECT_EQ(ReadFile(s.scratch / "out/access"), "privileged\n");
  EXPECT_EQ(ReadFile(s.update / "update.status"), "succeeded\n") << log;
  EXPECT_EQ(ReadFile(s.install + "/a.txt"), "new\n") << log;
  EXPECT_EQ(ReadFile(s.scratch / "out/ids"), "65534\n65534\n") << "the application runs as the user";
  const std::string env = ReadFile(s.scratch / "out/env");
  EXPECT_NE(env.find("\nNO_EM_RESTART=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("APP_SETTING=kept from the application"), std::string::npos)
      << "the application's own environment, not the updater's: " << env;
  EXPECT_EQ(env.find("PKEXEC_UID"), std::string::npos) << env;
  struct stat st;
  EXPECT_NE(lstat((s.install + "/.updater-journal").c_str(), &st), 0);
  EXPECT_NE(lstat((s.install + "/.updater-lock").c_str(), &st), 0);
}

}  // namespace
