// The updater with more privilege than whoever owns the update directory (root over a user's
// download cache), end to end through the real binary: files keep their owners and exact bits,
// links in the installation are taken as links, links planted in the update directory lead
// nowhere, and a small package cannot make the updater hold a huge manifest. The hostile party is
// the user "nobody"; the cases that hand files to another user need root and are skipped, saying
// so, without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The owner, group and permission bits of `path` itself.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
  ino_t inode = 0;
  bool operator==(const Ownership& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode;
  }
};

Ownership OwnershipOf(const std::string& path) {
  struct stat st;
  Ownership o;
  if (lstat(path.c_str(), &st) != 0) return o;
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  o.mode = st.st_mode & 07777;
  o.inode = st.st_ino;
  return o;
}

std::string Describe(const Ownership& o) {
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", o.uid, o.gid, o.mode);
  return text;
}

// Runs the updater in `install` with the umask `mask`; returns "update.status".
std::string RunWithUmask(const std::string& update_dir, const std::string& install, mode_t mask) {
  char shell[128];
  std::snprintf(shell, sizeof shell, "umask %03o && exec \"$0\" \"$@\"", mask);
  UpdaterRun how;
  how.prefix = {"/bin/sh", "-c", shell};
  RunUpdater(update_dir, install, how);
  return UpdateStatus(update_dir);
}

void PutFile(const std::string& path, const std::string& content, mode_t mode, uid_t uid,
             gid_t gid) {
  WriteFile(path, content, mode);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // chown clears set-user-id
}

const char kOld[] = "the installed program, version 1\n";
const char kNew[] = "the installed program, version 2, a little longer\n";

// A set-user-id helper of another user, a program, a configuration file of another user and a file
// to remove, under the usual umask and under 077: patched files keep owner, group and exact bits;
// a replaced file keeps owner and group and takes the item's bits exactly; a new file takes the
// item's bits exactly too; a rollback gives back the very files.
TEST(PrivilegeTest, OwnersAndBitsAreKeptThroughPatchReplacementAndRollback) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: handing files to another user needs root";
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string("umask ") + std::to_string(mask) + (fail ? ", rolled back" : ""));
      TempDir update, install;
      PutFile(install / "bin/helper", kOld, 06755, kNobody, kNogroup);
      PutFile(install / "bin/program", kOld, 0755, 0, 0);
      PutFile(install / "etc/config", "old config\n", 0640, kNobody, kNogroup);
      PutFile(install / "share/gone", "removed\n", 0644, kNobody, kNogroup);
      std::string manifest =
          "patch \"h\" \"bin/helper\"\npatch \"p\" \"bin/program\"\nadd \"etc/config\"\n"
          "remove \"share/gone\"\nadd \"share/new\"\nadd \"share/fresh/new\"\n";
      std::vector<PackageItem> items = {{"h", PatchBetween(kOld, kNew)},
                                        {"p", PatchBetween(kOld, kNew)},
                                        {"etc/config", "new config\n", 0644},
                                        {"share/new", "new\n", 0644},
                                        {"share/fresh/new", "new\n", 0640}};
      if (fail) {
        manifest += "add \"zz-broken\"\n";
        items.push_back({"zz-broken", "not bzip2", 0644, true});
      }
      WritePackage(update.path(), manifest, items);
      const Ownership helper = OwnershipOf(install / "bin/helper");
      const Ownership program = OwnershipOf(install / "bin/program");
      const Ownership config = OwnershipOf(install / "etc/config");
      const Ownership gone = OwnershipOf(install / "share/gone");

      const std::string status = RunWithUmask(update.path(), install.path(), mask);
      const std::string log = ReadFile(update / "update.log");
      if (fail) {
        EXPECT_EQ(status, "failed: 8\n") << log;
        for (const auto& [path, before] : {std::make_pair("bin/helper", helper),
                                          std::make_pair("bin/program", program),
                                          std::make_pair("etc/config", config),
                                          std::make_pair("share/gone", gone)}) {
          const Ownership after = OwnershipOf(install / path);
          EXPECT_EQ(Describe(after), Describe(before)) << path;
          EXPECT_EQ(after.inode, before.inode) << path << " is not the very file it was";
        }
        EXPECT_EQ(ReadFile(install / "bin/helper"), kOld);
        EXPECT_FALSE(FileExists(install / "share/new"));
        continue;
      }
      EXPECT_EQ(status, "succeeded\n") << log;
      EXPECT_EQ(ReadFile(install / "bin/helper"), kNew);
      EXPECT_EQ(Describe(OwnershipOf(install / "bin/helper")), Describe(helper))
          << "a patched set-user-id helper of another user must not become root's";
      EXPECT_EQ(Describe(OwnershipOf(install / "bin/program")), Describe(program));
      EXPECT_EQ(Describe(OwnershipOf(install / "etc/config")), "65534:65534 0644");
      EXPECT_EQ(OwnershipOf(install / "share/new").mode, 0644u) << "the item's bits, whatever the umask";
      EXPECT_EQ(OwnershipOf(install / "share/fresh/new").mode, 0640u);
      EXPECT_EQ(OwnershipOf(install / "share/fresh").mode, 0755u) << "a new directory, whatever the umask";
      EXPECT_FALSE(FileExists(install / "share/gone"));
    }
  }
}

// A file capability on a patched program stays on it.
TEST(PrivilegeTest, FileCapabilitiesStayOnAPatchedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: setting file capabilities needs root";
  TempDir update, install;
  PutFile(install / "bin/pinger", kOld, 0755, 0, 0);
  RunResult set = RunProgram({"/usr/sbin/setcap", "cap_net_raw+ep", install / "bin/pinger"});
  if (set.exit_code != 0) GTEST_SKIP() << "NOT run: this file system takes no capabilities: " << set.err;
  WritePackage(update.path(), "patch \"p\" \"bin/pinger\"\n", {{"p", PatchBetween(kOld, kNew)}});
  EXPECT_EQ(RunWithUmask(update.path(), install.path(), 022), "succeeded\n");
  EXPECT_EQ(ReadFile(install / "bin/pinger"), kNew);
  RunResult get = RunProgram({"/usr/sbin/getcap", install / "bin/pinger"});
  EXPECT_NE(get.out.find("cap_net_raw=ep"), std::string::npos) << get.out << get.err;
}

// Links that the owner of the update directory plants under the updater's own names lead nowhere:
// the files are created anew in their place, and what the links point to stays as it was.
TEST(PrivilegeTest, LinksPlantedInTheUpdateDirectoryLeadNowhere) {
  for (bool with_package : {false, true}) {
    SCOPED_TRACE(with_package ? "with a package" : "without a package");
    TempDir update, install, victims;
    for (const char* name : {"update.log", "update.status", "update.manifest"}) {
      const std::string victim = victims / name;
      WriteFile(victim, "the victim's own content\n", 0600);
      ASSERT_EQ(symlink(victim.c_str(), (update / name).c_str()), 0);
    }
    if (with_package) WritePackage(update.path(), "add \"a\"\n", {{"a", "new\n"}});
    HandToUnprivilegedUser(update.path());
    RunUpdater(update.path(), install.path());
    for (const char* name : {"update.log", "update.status", "update.manifest"}) {
      EXPECT_EQ(ReadFile(victims / name), "the victim's own content\n") << name;
      if (!with_package && std::string(name) == "update.manifest") continue;  // not written
      struct stat st;
      ASSERT_EQ(lstat((update / name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is still a link";
    }
    EXPECT_EQ(ReadFile(update / "update.status"), with_package ? "succeeded\n" : "failed: 6\n");
  }
}

// Symbolic links in the installation are the links themselves: replaced and removed as links,
// never written through, and given back as links by a rollback.
TEST(PrivilegeTest, LinksInTheInstallationAreTakenAsLinks) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "rolled back" : "applied");
    TempDir update, root;
    const std::string install = root / "install";
    WriteFile(install + "/lib/real", "the real library\n");
    ASSERT_EQ(symlink("../../outside/x", (install + "/lib/dangling").c_str()), 0);
    ASSERT_EQ(symlink("real", (install + "/lib/live").c_str()), 0);
    ASSERT_EQ(symlink("real", (install + "/lib/removed").c_str()), 0);
    std::string manifest = "add \"lib/dangling\"\nadd \"lib/live\"\nremove \"lib/removed\"\n";
    std::vector<PackageItem> items = {{"lib/dangling", "new file\n"}, {"lib/live", "new file\n"}};
    if (fail) {
      manifest += "add \"zz-broken\"\n";
      items.push_back({"zz-broken", "not bzip2", 0644, true});
    }
    WritePackage(update.path(), manifest, items);
    RunUpdater(update.path(), install);
    const std::string log = ReadFile(update / "update.log");
    EXPECT_FALSE(FileExists(root / "outside")) << "written through a dangling link";
    EXPECT_EQ(ReadFile(install + "/lib/real"), "the real library\n") << "written through a link";
    char target[64] = {};
    if (fail) {
      EXPECT_EQ(ReadFile(update / "update.status"), "failed: 8\n") << log;
      for (const auto& [name, expected] : {std::make_pair("lib/dangling", "../../outside/x"),
                                          std::make_pair("lib/live", "real"),
                                          std::make_pair("lib/removed", "real")}) {
        std::fill(std::begin(target), std::end(target), '\0');
        EXPECT_GT(readlink((install + "/" + name).c_str(), target, sizeof target - 1), 0)
            << name << " is no longer a link";
        EXPECT_STREQ(target, expected) << name;
      }
    } else {
      EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << log;
      EXPECT_EQ(ReadFile(install + "/lib/dangling"), "new file\n");
      EXPECT_EQ(ReadFile(install + "/lib/live"), "new file\n");
      struct stat st;
      EXPECT_EQ(lstat((install + "/lib/removed").c_str(), &st), -1);
      ASSERT_EQ(lstat((install + "/lib/live").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
}

// A link is not a file to patch: the update stops before anything changes.
TEST(PrivilegeTest, PatchOfALinkIsRefusedBeforeAnyChange) {
  TempDir update, install;
  WriteFile(install / "real", kOld);
  ASSERT_EQ(symlink("real", (install / "link").c_str()), 0);
  WritePackage(update.path(), "patch \"p\" \"link\"\n", {{"p", PatchBetween(kOld, kNew)}});
  RunUpdater(update.path(), install.path());
  EXPECT_EQ(UpdateStatus(update.path()), "failed: 6\n");
  EXPECT_EQ(ReadFile(install / "real"), kOld);
}

// A package of a few kilobytes whose manifest item decompresses to far more than any manifest:
// refused as corrupt data as soon as the bound is passed, and nothing of it is written.
TEST(PrivilegeTest, OversizedManifestIsRefused) {
  TempDir update, install;
  const std::string huge(20 << 20, '#');  // comment lines only: 20 MiB, beyond the 16 MiB bound
  const std::string stored = Bzip2Compress(huge);
  ASSERT_LT(stored.size(), 4096u);
  WriteArchive(update / "update.tov", {{"update.manifest", stored, 0644, true}});
  RunUpdater(update.path(), install.path());
  EXPECT_EQ(UpdateStatus(update.path()), "failed: 8\n");
  EXPECT_FALSE(FileExists(update / "update.manifest"));
}

}  // namespace

namespace {

// A callback that writes who it runs as and what it was given into "who.txt" in its working
// directory: its ids, its groups, and its environment, sorted.
const char kWhoAmI[] =
    "#!/bin/sh\n"
    "{ echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G)\"; env | sort; } > who.txt\n";

// An updater run as root for a user's update directory starts the application as that user, with
// the session's environment and nothing else of root's; for root's own update directory, as root.
TEST(PrivilegeTest, TheCallbackRunsAsTheUserWhoseUpdateItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: needs root, to run an update for another user";
  struct Case {
    const char* name;
    bool users_update_directory;
  };
  for (const Case& c : {Case{"a user's update directory", true}, Case{"root's own", false}}) {
    SCOPED_TRACE(c.name);
    TempDir update, install, scratch;
    WriteFile(install / "a.txt", "old\n");
    WritePackage(update.path(), "add \"a.txt\"\n", {{"a.txt", "new\n"}});
    const std::string program = scratch / "who";
    WriteFile(program, kWhoAmI, 0755);
    const std::string workdir = scratch / "work";
    mkdir(workdir.c_str(), 0777);
    chmod(workdir.c_str(), 0777);
    OpenUpForOthers(workdir);
    if (c.users_update_directory) HandToUnprivilegedUser(update.path());
    UpdaterRun how;
    how.args = {workdir, program};
    how.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
               "ROOT_SECRET=not for the user", "DISPLAY=:42", "LC_ALL=C.UTF-8",
               "XDG_RUNTIME_DIR=/run/user/65534"};
    RunUpdater(update.path(), install.path(), how);
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
    const std::string who = ReadFile(workdir + "/who.txt");
    if (c.users_update_directory) {
      EXPECT_EQ(who.substr(0, who.find('\n')), "uid=65534 gid=65534 groups=65534") << who;
      for (const char* expected : {"\nDISPLAY=:42\n", "\nHOME=/nonexistent\n", "\nLC_ALL=C.UTF-8\n",
                                   "\nLOGNAME=nobody\n", "\nNO_EM_RESTART=\n",
                                   "\nPATH=/usr/local/bin:/usr/bin:/bin\n", "\nUSER=nobody\n",
                                   "\nXDG_RUNTIME_DIR=/run/user/65534\n"}) {
        EXPECT_NE(who.find(expected), std::string::npos) << expected << " missing:\n" << who;
      }
      EXPECT_EQ(who.find("ROOT_SECRET"), std::string::npos) << who;
      EXPECT_EQ(who.find("root"), std::string::npos) << "something of root's passed:\n" << who;
    } else {
      EXPECT_EQ(who.substr(0, 6), "uid=0 ") << who;
      EXPECT_NE(who.find("\nROOT_SECRET=not for the user\n"), std::string::npos) << who;
      EXPECT_NE(who.find("\nNO_EM_RESTART=\n"), std::string::npos) << who;
    }
  }
}

// A trial update run as root for a user's update directory: the new version runs as that user,
// with the session's environment, the trial's socket as descriptor 3 and no other descriptor of
// root's, and its confirmation through that socket keeps the update. One that does not confirm
// (here: it exits) is undone, and the old version is started as the user too. Nothing in the
// user's update directory counts as a confirmation.
TEST(PrivilegeTest, ANewVersionOnTrialRunsAsTheUserAndConfirmsThroughItsSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: needs root, to run an update for another user";
  for (bool confirms : {true, false}) {
    SCOPED_TRACE(confirms ? "it confirms" : "it exits without confirming");
    TempDir update, install, scratch;
    WriteFile(install / "a.txt", "old\n");
    WritePackage(update.path(), "add \"a.txt\"\n", {{"a.txt", "new\n"}});
    // What a user might plant, hoping that the updater reads it as a confirmation.
    WriteFile(update / "confirm", "confirm\n");
    WriteFile(update / "updater-trial", "confirm\n");
    const std::string program = scratch / "new-version";
    WriteFile(program,
              std::string("#!/bin/sh\n"
                          "{ echo \"uid=$(id -u) a=$(cat a.txt) fd=$UPDATER_TRIAL_FD\"\n"
                          "  [ -n \"$UPDATER_TRIAL_FD\" ] && ls /proc/$$/fd | sort -n | awk '$1 < 10' | tr '\\n' ' ' &&"
                          "  echo; } >> ") +
                  (scratch / "work/who.txt") + "\n" +
                  (confirms ? "[ -n \"$UPDATER_TRIAL_FD\" ] && printf 'confirm\\n' >&3 && "
                              "read answer <&3 && echo \"answer=$answer\" >> " +
                                  (scratch / "work/who.txt") + "\n"
                            : "[ -n \"$UPDATER_TRIAL_FD\" ] && exit 4\nexit 0\n"),
              0755);
    const std::string workdir = scratch / "work";
    mkdir(workdir.c_str(), 0777);
    chmod(workdir.c_str(), 0777);
    OpenUpForOthers(workdir);
    HandToUnprivilegedUser(update.path());
    OpenUpForOthers(install.path());
    const std::string wrapper = scratch / "updater-on-trial";
    WriteFile(wrapper, "#!/bin/sh\nexec '" + UpdaterBinary() + "' --trial=20 -- \"$@\"\n", 0755);
    UpdaterRun how;
    how.binary = wrapper;
    how.args = {install.path(), program};
    how.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "ROOT_SECRET=x"};
    RunUpdater(update.path(), install.path(), how);
    const std::string who = ReadFile(workdir + "/who.txt");
    if (confirms) {
      EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
      EXPECT_EQ(ReadFile(install / "a.txt"), "new\n");
      // 0, 1, 2 and the socket (the shell keeps its own from 10 on).
      EXPECT_TRUE(who.find("uid=65534 a=new fd=3\n0 1 2 3 \nanswer=kept\n") == 0) << who;
    } else {
      EXPECT_EQ(ReadFile(update / "update.status"), "failed: 11\n");
      EXPECT_EQ(ReadFile(install / "a.txt"), "old\n");
      EXPECT_TRUE(who.find("uid=65534 a=new fd=3\n0 1 2 3 \nuid=65534 a=old fd=\n") == 0)
          << who;
      EXPECT_NE(ReadFile(update / "update.log")
                    .find("the new version did not start: it exited with status 4 before it "
                          "confirmed\nfailed: 11\n"),
                std::string::npos);
    }
    EXPECT_EQ(ListFiles(install.path()), std::vector<std::string>{"a.txt"});
  }
}

}  // namespace
