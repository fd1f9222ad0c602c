// Installations that root owns, seen by an ordinary user ("nobody"): whether this user can apply
// an update (updatectl can-apply), how updatectl apply hands the update to the privileged entry
// point through pkexec and starts the application again itself, what the application then reads,
// and the state while root's updater holds the installation. The users are real: these tests
// need root (as CI runs them) and are skipped otherwise.
//
// updatectl is built here with stand-ins at fixed paths in the build tree for pkexec and for
// polkit's action directory (see CMakeLists.txt). The stand-in pkexec gains no privilege: it
// records its arguments and then answers as pkexec does when it refuses, or runs the program as
// its caller. The stand-in entry point beside the updater refuses as the entry point does, or
// ends without changing anything; the whole way through the real pkexec and entry point is
// tested where those are installed.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_support.h"
#include "minisign_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

constexpr uid_t kNobody = 65534;

void Own(const std::string& path, uid_t uid, gid_t gid = kNobody) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

void MakeDirectory(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A directory of root's in the build tree, where every directory from "/" down belongs to root
// and is not writable by group or others, as the privileged entry point requires of the
// directories above an installation (/tmp is writable by all). Removed on destruction.
class RootOnlyDir {
 public:
  RootOnlyDir() {
    std::string pattern = std::string(BUILD_DIR) + "/system-install-XXXXXX";
    if (!mkdtemp(&pattern[0])) return;
    path_ = pattern;
    chmod(path_.c_str(), 0755);
    for (std::string dir = path_; !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
      struct stat st;
      if (lstat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        problem_ = dir + " belongs to another user than root or is writable by others";
      }
    }
  }
  ~RootOnlyDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  const std::string& path() const { return path_; }
  // Why no installation here can be one that root alone may change; "" when it can.
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
};

const char kStandinPkexec[] =
    "#!/bin/sh\n"
    "# Stands in for pkexec: records its arguments, one a line, in $STANDIN_RECORD; answers as\n"
    "# pkexec does when it refuses when $STANDIN_PKEXEC_ANSWER is \"STATUS MESSAGE\" (126:\n"
    "# authorization dismissed or denied, 127: its own error); otherwise runs the program as its\n"
    "# caller.\n"
    "[ -n \"$STANDIN_RECORD\" ] && printf '%s\\n' \"$@\" > \"$STANDIN_RECORD\"\n"
    "if [ -n \"$STANDIN_PKEXEC_ANSWER\" ]; then\n"
    "  echo \"${STANDIN_PKEXEC_ANSWER#* }\" >&2\n"
    "  exit \"${STANDIN_PKEXEC_ANSWER%% *}\"\n"
    "fi\n"
    "exec \"$@\"\n";

const char kStandinEntry[] =
    "#!/bin/sh\n"
    "# Stands in for the privileged entry point: refuses with the line $STANDIN_ENTRY_REFUSAL\n"
    "# (exit 1), or ends having changed nothing.\n"
    "if [ -n \"$STANDIN_ENTRY_REFUSAL\" ]; then echo \"$STANDIN_ENTRY_REFUSAL\" >&2; exit 1; fi\n"
    "exit 0\n";

std::string PolicyNaming(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<policyconfig>\n"
         "  <action id=\"org.example.updater.test\">\n"
         "    <description>Update the application</description>\n"
         "    <defaults><allow_any>auth_admin_keep</allow_any></defaults>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + program + "</annotate>\n"
         "  </action>\n"
         "</policyconfig>\n";
}

// A complete system-wide installation at `base`/app: the real updater, a real trusted key and
// the stand-in entry point beside it, all root's; the stand-in pkexec and a polkit action that
// names the entry point at the paths that the test build of the client library reads.
struct SystemInstall {
  std::string install, updater, entry, policy;

  explicit SystemInstall(const std::string& base) {
    install = base + "/app";
    updater = install + "/updater";
    entry = install + "/updater-system";
    MakeDirectory(install, 0755);
    WriteFile(updater, ReadFile(UpdaterBinary()), 0755);
    minisign_support::MakeKeyPair(base, "release");
    WriteFile(updater + ".pub", ReadFile(base + "/release.pub"), 0644);
    WriteFile(entry, kStandinEntry, 0755);
    mkdir(STANDIN_ACTIONS_DIR, 0755);
    policy = std::string(STANDIN_ACTIONS_DIR) + "/org.example.updater.test.policy";
    WriteFile(policy, PolicyNaming(entry), 0644);
    WriteFile(STANDIN_PKEXEC, kStandinPkexec, 0755);
  }
};

std::vector<std::string> AsNobody(std::vector<std::string> args) {
  std::vector<std::string> argv = UnprivilegedPrefix();
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct CanApplyCase {
  const char* name;
  std::function<void(SystemInstall&, const std::string& base)> change;
  const char* out;     // what updatectl can-apply prints
  const char* reason;  // a part of its reason on standard error ("" for none)
  bool as_root = false;
  bool other_updater = false;  // asks with an updater outside the installation
};

// A table: the installation as it stands, each time with one thing changed, seen by nobody (or
// root): direct, privileged, or cannot with the reason.
TEST(SystemInstallTest, CanApplyTellsDirectPrivilegedOrCannotWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make root's installation and run as nobody";
  const std::vector<CanApplyCase> cases = {
      {"complete", [](SystemInstall&, const std::string&) {}, "privileged\n", ""},
      {"as root", [](SystemInstall&, const std::string&) {}, "direct\n", "", true},
      {"the user's own installation",
       [](SystemInstall& s, const std::string&) { Own(s.install, kNobody); }, "direct\n", ""},
      {"a directory below that the user cannot write",
       [](SystemInstall& s, const std::string&) {
         Own(s.install, kNobody);
         MakeDirectory(s.install + "/lib", 0755);
       },
       "cannot\n", "/app/lib is not writable by this user, while the installation directory is"},
      {"another user's file in a sticky directory below",
       [](SystemInstall& s, const std::string&) {
         Own(s.install, kNobody);
         MakeDirectory(s.install + "/shared", 01777);
         WriteFile(s.install + "/shared/root.txt", "root's\n");
       },
       "cannot\n",
       "/app/shared/root.txt belongs to uid 0, and its directory lets only a file's owner "
       "replace or remove it"},
      {"the user's own file in a sticky directory below",
       [](SystemInstall& s, const std::string&) {
         Own(s.install, kNobody);
         MakeDirectory(s.install + "/shared", 01777);
         WriteFile(s.install + "/shared/own.txt", "nobody's\n");
         Own(s.install + "/shared/own.txt", kNobody);
       },
       "direct\n", ""},
      {"no entry point",
       [](SystemInstall& s, const std::string&) { unlink(s.entry.c_str()); }, "cannot\n",
       "/app is not writable by this user, and no privileged entry point "},
      {"an entry point that others may change",
       [](SystemInstall& s, const std::string&) { chmod(s.entry.c_str(), 0757); }, "cannot\n",
       "/app/updater-system is not an executable file that root alone may change"},
      {"an entry point of another user's",
       [](SystemInstall& s, const std::string&) { Own(s.entry, kNobody); }, "cannot\n",
       "/app/updater-system is not an executable file that root alone may change"},
      {"no trusted key",
       [](SystemInstall& s, const std::string&) { unlink((s.updater + ".pub").c_str()); },
       "cannot\n", "the privileged entry point needs "},
      {"a group-writable installation",
       [](SystemInstall& s, const std::string&) { chmod(s.install.c_str(), 0775); }, "cannot\n",
       "/app may be changed by others than root"},
      {"another user's installation",
       [](SystemInstall& s, const std::string&) {
         Own(s.install, 1, 1);
       },
       "cannot\n", "/app may be changed by uid 1"},
      {"a directory above that another user may change",
       [](SystemInstall&, const std::string& base) { Own(base, 1, 1); }, "cannot\n",
       " may be changed by uid 1"},
      {"no pkexec", [](SystemInstall&, const std::string&) { unlink(STANDIN_PKEXEC); },
       "cannot\n", "pkexec (Debian package pkexec) is not installed"},
      {"no polkit action",
       [](SystemInstall& s, const std::string&) { unlink(s.policy.c_str()); }, "cannot\n",
       "no polkit action in " STANDIN_ACTIONS_DIR " names its privileged entry point"},
      {"a polkit action for another program",
       [](SystemInstall& s, const std::string&) {
         WriteFile(s.policy, PolicyNaming("/opt/other/updater-system"), 0644);
       },
       "cannot\n", "no polkit action in "},
      {"an updater outside the installation",
       [](SystemInstall&, const std::string& base) {
         WriteFile(base + "/elsewhere/updater", ReadFile(UpdaterBinary()), 0755);
       },
       "cannot\n", "/elsewhere/updater is not installed in it", false, true},
  };
  for (const CanApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RootOnlyDir base;
    ASSERT_FALSE(base.path().empty());
    if (!base.problem().empty()) GTEST_SKIP() << base.problem();
    SystemInstall system(base.path());
    c.change(system, base.path());
    const std::string updater =
        c.other_updater ? base.path() + "/elsewhere/updater" : system.updater;
    std::vector<std::string> args = {SYSTEM_UPDATECTL, "can-apply", updater, system.install};
    RunResult r = RunProgram(c.as_root ? args : AsNobody(args));
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.exit_code, std::string(c.out) == "cannot\n" ? 1 : 0) << r.err;
    if (*c.reason) {
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("updatectl: this user (uid 65534) cannot apply an update to " +
                           system.install + ": "),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  unlink(STANDIN_PKEXEC);
}

// The library's own answer, with the real pkexec path: the caller's paths are checked, and the
// answer is set in every case.
TEST(SystemInstallTest, CanApplyChecksItsArguments) {
  TempDir dir;
  int access = -1;
  updater_error err = UPDATER_ERROR_INIT;
  EXPECT_EQ(updater_can_apply(UpdaterBinary().c_str(), dir.path().c_str(), &access, &err),
            UPDATER_OK);
  EXPECT_EQ(access, UPDATER_ACCESS_DIRECT) << err.message;
  EXPECT_STREQ(err.message, "");
  access = -1;
  EXPECT_EQ(updater_can_apply(UpdaterBinary().c_str(), (dir / "missing").c_str(), &access, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_EQ(access, UPDATER_ACCESS_NONE);
  EXPECT_NE(std::string(err.message).find("can't find the installation directory"),
            std::string::npos)
      << err.message;
  access = -1;
  EXPECT_EQ(updater_can_apply(nullptr, dir.path().c_str(), &access, &err), UPDATER_ERR_ARGUMENT);
  EXPECT_EQ(access, UPDATER_ACCESS_NONE);
  EXPECT_EQ(updater_can_apply(UpdaterBinary().c_str(), dir.path().c_str(), nullptr, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_STREQ(updater_result_name(UPDATER_ERR_PERMISSION), "UPDATER_ERR_PERMISSION");
}

// What the application, started again by the launcher, records: who and where it is, and the
// state it reads of the update.
const char kRestart[] =
    "#!/bin/sh\n"
    "out=$1; updatectl=$2; shift 2\n"
    "{ echo \"uid $(id -u) cwd $(pwd) NO_EM_RESTART=${NO_EM_RESTART-unset}\"\n"
    "  \"$updatectl\" state \"$@\"; } > \"$out.new\" && mv \"$out.new\" \"$out\"\n";

struct LaunchCase {
  const char* name;
  const char* pkexec_answer;  // STANDIN_PKEXEC_ANSWER
  const char* entry_refusal;  // STANDIN_ENTRY_REFUSAL
  std::string note;           // the note the launcher leaves ("" for none)
  std::string cause;          // the cause that the restarted application reads
};

// updatectl apply as nobody on root's installation: pkexec runs the entry point on the update
// directory and the process to wait for, and whatever it answers, the launcher then starts the
// application as nobody in its directory with NO_EM_RESTART set empty. A refusal leaves a note,
// so that the restarted application reads STUCK with the cause, and is not asked again at once;
// outside such a restart the update is pending and says what happened to the last try. The next
// launch removes the note.
TEST(SystemInstallTest, LaunchRunsTheEntryPointThroughPkexecAndRestartsTheApplication) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make root's installation and run as nobody";
  RootOnlyDir base;
  ASSERT_FALSE(base.path().empty());
  if (!base.problem().empty()) GTEST_SKIP() << base.problem();
  SystemInstall system(base.path());
  WriteFile(system.install + "/restart", kRestart, 0755);
  TempDir work;
  OpenUpForOthers(work.path());
  const std::string update = work / "update", results = work / "results";
  MakeDirectory(update, 0700);
  WritePackage(update, "add \"a.txt\"\n", {{"a.txt", "new a\n"}});
  MakeDirectory(results, 0755);
  for (const std::string& path : {update, update + "/update.tov",
                                  results}) {
    Own(path, kNobody);
  }
  const std::string install = system.install;
  const std::vector<LaunchCase> cases = {
      {"authorization refused", "126 Error executing command as another user: Not authorized",
       "", "126 Error executing command as another user: Not authorized\n",
       "could not finish: authorization to update " + install +
           " was dismissed or refused (Error executing command as another user: Not "
           "authorized). It is not asked for again now"},
      {"pkexec's own error", "127 Error executing command as another user: No authentication "
       "agent found.", "", "127 Error executing command as another user: No authentication "
       "agent found.\n",
       "could not finish: pkexec could not start the updater's privileged entry point (Error "
       "executing command as another user: No authentication agent found.)"},
      {"the entry point refuses", "", "updater-system: the update directory holds a link",
       "1 updater-system: the update directory holds a link\n",
       "could not finish: the updater's privileged entry point refused to update " + install +
           " (updater-system: the update directory holds a link)."},
      {"the entry point ran", "", "", "",
       "could not finish: the updater left no outcome in " + update + "."},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = results + "/pkexec-arguments", restarted = results + "/restarted";
    unlink(record.c_str());
    unlink(restarted.c_str());
    RunOptions options;
    options.timeout_seconds = 30;
    options.env = {"PATH=/usr/bin:/bin", "STANDIN_RECORD=" + record,
                   std::string("STANDIN_PKEXEC_ANSWER=") + c.pkexec_answer,
                   std::string("STANDIN_ENTRY_REFUSAL=") + c.entry_refusal};
    RunResult r = RunAll(AsNobody({SYSTEM_UPDATECTL, "apply", "--pid", "0", system.updater,
                                   update, install, install, "./restart", restarted,
                                   SYSTEM_UPDATECTL, update, install}),
                         options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(record), system.entry + "\n" + update + "\n0\n");
    const std::string seen = ReadFile(restarted);
    EXPECT_EQ(seen.substr(0, seen.find('\n') + 1),
              "uid 65534 cwd " + install + " NO_EM_RESTART=\n");
    EXPECT_NE(seen.find("\nstuck\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(c.cause), std::string::npos) << seen;
    const std::string note = update + "/updater-client.refused";
    EXPECT_EQ(FileExists(note) ? ReadFile(note) : "", c.note);

    options.env = {"PATH=/usr/bin:/bin"};
    r = RunProgram(AsNobody({SYSTEM_UPDATECTL, "state", update, install}), options);
    EXPECT_EQ(r.out.substr(0, 8), "pending\n") << r.out << r.err;
    EXPECT_EQ(r.out.find(" The last try: ") != std::string::npos, !c.note.empty()) << r.out;
  }
  // Cleaning after the update removes a note with the package.
  WriteFile(update + "/updater-client.refused", "126 Not authorized\n");
  RunResult r = RunProgram(AsNobody({SYSTEM_UPDATECTL, "clean", update, install}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(FileExists(update + "/updater-client.refused"));
  EXPECT_FALSE(FileExists(update + "/update.tov"));
  unlink(STANDIN_PKEXEC);
}

struct RecoverCase {
  const char* name;
  const char* pkexec_answer;  // STANDIN_PKEXEC_ANSWER
  std::string error;          // what updatectl recover says
};

// updatectl recover as nobody on root's installation that holds a journal: pkexec runs the entry
// point on a scratch directory of the user's and no process to wait for. A refusal names its
// cause; an entry point that ran and left the journal is no recovery.
TEST(SystemInstallTest, RecoverRunsTheEntryPointThroughPkexec) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make root's installation and run as nobody";
  RootOnlyDir base;
  ASSERT_FALSE(base.path().empty());
  if (!base.problem().empty()) GTEST_SKIP() << base.problem();
  SystemInstall system(base.path());
  WriteFile(system.install + "/.updater-journal", "journal\n", 0600);
  TempDir work;
  OpenUpForOthers(work.path());
  const std::string record = work / "pkexec-arguments";
  const std::string cut_short = "updatectl: the interrupted update of " + system.install +
                                " could not be recovered";
  const std::vector<RecoverCase> cases = {
      {"authorization refused", "126 Error executing command as another user: Not authorized",
       cut_short + ": authorization to update " + system.install +
           " was dismissed or refused (Error executing command as another user: Not "
           "authorized)\n"},
      {"the entry point ran", "", cut_short + "\n"},
  };
  for (const RecoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(record, "", 0666);
    RunOptions options;
    options.env = {"PATH=/usr/bin:/bin", "STANDIN_RECORD=" + record,
                   std::string("STANDIN_PKEXEC_ANSWER=") + c.pkexec_answer};
    RunResult r = RunProgram(AsNobody({SYSTEM_UPDATECTL, "recover", system.install}), options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error);
    const std::string arguments = ReadFile(record);
    const std::string entry = system.entry + "\n/tmp/updater-recover-";
    EXPECT_EQ(arguments.substr(0, entry.size()), entry) << arguments;
    EXPECT_EQ(arguments.substr(arguments.size() - 3), "\n0\n") << arguments;
    EXPECT_TRUE(FileExists(system.install + "/.updater-journal"));
  }
  unlink(STANDIN_PKEXEC);
}

// While root's updater holds root's installation (here waiting for the application to exit), an
// ordinary user cannot open its lock file nor see what it waits on: the update reads busy, not
// an error, nothing is launched or cleaned, and afterwards the outcome reads as usual.
TEST(SystemInstallTest, StateReadsBusyWhileRootsUpdaterHoldsTheInstallation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run root's updater and read as nobody";
  TempDir work;
  OpenUpForOthers(work.path());
  const std::string install = work / "install", update = work / "update";
  MakeDirectory(install, 0755);
  WriteFile(install + "/a.txt", "old a\n");
  MakeDirectory(update, 0700);
  WritePackage(update, "add \"a.txt\"\n", {{"a.txt", "new a\n"}});
  for (const std::string& path : {update, update + "/update.tov"}) {
    Own(path, kNobody);
  }
  pid_t app = fork();
  if (app == 0) {
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t updater = fork();
  if (updater == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null == -1 || dup2(null, 0) == -1 || dup2(null, 1) == -1 || dup2(null, 2) == -1 ||
        chdir(install.c_str()) != 0) {
      _exit(127);
    }
    const std::string program = UpdaterBinary(), pid = std::to_string(app);
    execl(program.c_str(), program.c_str(), "--", update.c_str(), pid.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string lock = install + "/.updater-lock";
  ASSERT_TRUE(WaitForFile(lock));
  RunResult r = RunProgram(AsNobody({Updatectl(), "state", update, install}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 5), "busy\n") << r.out << r.err;
  r = RunProgram(AsNobody({Updatectl(), "apply", "--pid", "0", UpdaterBinary(), update, install}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("at work"), std::string::npos) << r.err;
  // Another update directory of the user's, with a finished run: not cleaned while root's
  // updater holds the installation.
  const std::string finished = work / "finished";
  MakeDirectory(finished, 0700);
  WriteFile(finished + "/update.status", "succeeded\n");
  WriteFile(finished + "/update.tov", "package\n");
  for (const std::string& path :
       {finished, finished + "/update.status", finished + "/update.tov"}) {
    Own(path, kNobody);
  }
  r = RunProgram(AsNobody({Updatectl(), "clean", finished, install}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "updatectl: an updater is at work in " + install + "\n");
  EXPECT_TRUE(FileExists(finished + "/update.status"));
  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  int status = 0;
  ASSERT_EQ(waitpid(updater, &status, 0), updater);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  r = RunProgram(AsNobody({Updatectl(), "state", update, install}));
  EXPECT_EQ(r.out.substr(0, 10), "succeeded\n") << r.out << r.err;
  EXPECT_EQ(ReadFile(install + "/a.txt"), "new a\n");
  r = RunProgram(AsNobody({Updatectl(), "clean", finished, install}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(FileExists(finished + "/update.status"));
}

}  // namespace
