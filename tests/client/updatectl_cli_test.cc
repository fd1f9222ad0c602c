// updatectl as a shell application would run it: help and usage errors, then check, download,
// apply and status against a real HTTP server and the real updater.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace client_support;

RunResult RunUpdatectl(std::vector<std::string> args) {
  args.insert(args.begin(), client_support::Updatectl());
  return RunProgram(args);
}

TEST(UpdatectlTest, HelpAndUsageErrors) {
  RunResult r = RunUpdatectl({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("usage: updatectl check    APP VERSION FEED\n"), std::string::npos) << r.out;
  for (const char* command : {"check", "download", "apply", "status", "clean"}) {
    SCOPED_TRACE(command);
    r = RunUpdatectl({command, "-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find(std::string("usage: updatectl ") + command + " "), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const std::vector<Case> cases = {
      {{}, "updatectl: no command given\nusage: updatectl check"},
      {{"frob"}, "updatectl: unknown command frob\n"},
      {{"check", "greeter"}, "updatectl: check needs APP VERSION FEED\nusage: updatectl check"},
      {{"download", "--bogus", "a", "b", "c", "d"}, "updatectl: unknown option --bogus\n"},
      {{"download", "a", "b", "c", "d", "--key"}, "updatectl: --key needs a value\n"},
      {{"apply", "--pid", "x", "u", "d", "i"}, "updatectl: --pid needs a process id, not x\n"},
      {{"apply", "u", "d", "i", "r"}, "updatectl: apply needs UPDATER UPDATE_DIR INSTALL_DIR"},
      {{"status", "d"}, "updatectl: needs UPDATE_DIR INSTALL_DIR\nusage: updatectl status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    r = RunUpdatectl(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.find(c.words), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(UpdatectlTest, AShellApplicationUpdatesItself) {
  const Release& release = SignedRelease();
  HttpServer server(release.out);
  TempDir work;
  const std::string install = MakeInstallation(work / "install", release.tree_1_0,
                                               release.keys.public_key);
  const std::string update = work / "update", feed = server.Url("release.json");
  const std::string delta_size = std::to_string(ReadFile(release.out + "/" + release.delta).size());

  RunResult r = RunUpdatectl({"check", "greeter", "1.0", feed});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "update greeter 1.0 2.0 delta greeter-1.0-to-2.0.tov " + delta_size + "\n");
  r = RunUpdatectl({"check", "greeter", "2.0", feed});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "up-to-date greeter 2.0 2.0\n");
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "none\nNo update is waiting.\n");

  r = RunUpdatectl({"download", "--key", release.keys.public_key, "greeter", "1.0", feed, update});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "downloaded greeter 1.0 2.0\n");
  EXPECT_EQ(r.err, "") << "no progress when standard error is not a terminal";
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.out, "not-finished\nThe update to version 2.0 has not finished: the updater must "
                   "run again.\n");

  // The shell application hands over and exits; the updater waits for it (its parent), applies
  // the update and runs the restart command: here updatectl itself, to report and clean.
  r = RunProgram({"/bin/sh", "-c",
                  "\"$0\" apply \"$1\" \"$2\" \"$3\" \"$3\" \"$0\" status --clean \"$2\" \"$3\" "
                  "&& echo handed over",
                  Updatectl(), install + "/updater", update, install});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "handed over\nsucceeded\nThe update to version 2.0 succeeded.\n");
  EXPECT_TRUE(SameFiles(install, release.tree_2_0));
  EXPECT_EQ(Names(update), std::vector<std::string>{});

  // Nothing waits any more: apply refuses, and a download failure says why.
  r = RunUpdatectl({"apply", install + "/updater", update, install});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("updatectl: nothing to apply in " + update), 0u) << r.err;
  server.SetFaults("*.tov corrupt 3\n");
  r = RunUpdatectl({"download", "greeter", "1.0", feed, work / "other"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("its SHA-256 is "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
