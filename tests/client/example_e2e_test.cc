// The example application (examples/app) updating itself end to end: it reads the feed from a
// real HTTP server on 127.0.0.1, downloads and checks the package, starts the real updater and
// exits; the updater applies the package and starts it again at the new version, which reports
// the outcome and cleans up. Without a display and under Xvfb with the updater's window.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "minisign_support.h"
#include "test_support.h"
#include "x_display.h"

namespace {

using namespace testing_support;
using namespace client_support;

class ExampleAppTest : public ::testing::Test {
 protected:
  ExampleAppTest() : release_(SignedRelease()) {}

  // Runs the application until it and everything it started have ended: the updater, and the
  // application that the updater starts again. What they printed is in their log (the updater
  // gives the restarted application no terminal): out holds it all, err its error lines.
  RunResult RunApp(const std::string& install, const HttpServer& server,
                   const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.env = env;
    options.timeout_seconds = 120;
    const std::string log = work_ / "app.log";
    unlink(log.c_str());
    RunResult r = RunAll({install + "/bin/greeter-app", "--feed", server.Url("release.json"),
                          "--update-dir", work_ / "update", "--log", log},
                         options);
    EXPECT_FALSE(r.timed_out) << "the application and the updater did not end: " << r.err;
    r.out = FileExists(log) ? ReadFile(log) : "";
    r.err += ErrorLines(r.out);
    return r;
  }

  // The lines of `text` that the application wrote as errors.
  static std::string ErrorLines(const std::string& text) {
    std::string errors;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(at, 13, "greeter-app: ") == 0) errors += text.substr(at, end - at);
      at = end;
    }
    return errors;
  }

  const Release& release_;
  TempDir work_;
};

TEST_F(ExampleAppTest, UpdatesItselfAndIsRestartedAtTheNewVersion) {
  HttpServer server(release_.out);
  const std::string install =
      MakeInstallation(work_ / "install", release_.tree_1_0, release_.keys.public_key);
  RunResult r = RunApp(install, server);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n", "bonjour, world (0)\n",
                              "version 2.0 is available: delta package greeter-1.0-to-2.0.tov, ",
                              "downloading: 100%\n",
                              "the updater takes over; greeter-app 1.0 exits\n",
                              "greeter-app 2.0\n", "The update to version 2.0 succeeded.\n",
                              "hello, world of version 2\n", "greeter 2.0 is up to date\n"}));
  EXPECT_TRUE(SameFiles(install, release_.tree_2_0));
  // Cleaned after the update: the last log, what the client learned and the record of the
  // newest feed it accepted with the key stay.
  EXPECT_EQ(Names(work_ / "update"), (std::vector<std::string>{"update.log.1", "updater-client.feed",
                                                               "updater-client.state"}));
  // With the key, the feed is read with its own signature: before the download, and by the
  // application restarted at 2.0.
  EXPECT_EQ(CountRequests(server, "GET /release.json "), 2) << server.Requests();
  EXPECT_EQ(CountRequests(server, "GET /release.json.minisig "), 2) << server.Requests();
  EXPECT_EQ(CountRequests(server, "GET /greeter-1.0-to-2.0.tov.minisig "), 1) << server.Requests();
  EXPECT_EQ(CountRequests(server, "GET /greeter-1.0-to-2.0.tov "), 1) << server.Requests();
  EXPECT_EQ(server.RequestLines().size(), 6u) << server.Requests();

  // Started again: up to date, and only the feed and its signature are read.
  r = RunApp(install, server);
  EXPECT_TRUE(InOrder(r.out, {"greeter-app 2.0\n", "greeter 2.0 is up to date\n"}));
  EXPECT_EQ(r.out.find("succeeded"), std::string::npos) << "the outcome is reported once";
  EXPECT_EQ(server.RequestLines().size(), 8u) << server.Requests();
}

// An update cut short (the installation holds the updater's journal, here of a run that had
// created one new file) is handed back to the updater at the next start, which undoes the
// unfinished run and applies the waiting package.
TEST_F(ExampleAppTest, HandsAnUnfinishedUpdateBackToTheUpdater) {
  HttpServer server(release_.out);
  const std::string install =
      MakeInstallation(work_ / "install", release_.tree_1_0, release_.keys.public_key);
  WriteFile(work_ / "update/update.tov", ReadFile(release_.out + "/" + release_.delta));
  WriteFile(work_ / "update/update.tov.minisig",
            ReadFile(release_.out + "/" + release_.delta + ".minisig"));
  WriteFile(install + "/.updater-journal",
            "updater journal 1\npackage " + std::string(64, '0') +
                "\nnew share/new-feature.txt\n");
  WriteFile(install + "/share/new-feature.txt", "half written");

  RunResult r = RunApp(install, server);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n",
                              "The update to version 2.0 has not finished: the updater must run "
                              "again.\n",
                              "the updater takes over; greeter-app 1.0 exits\n",
                              "greeter-app 2.0\n", "The update to version 2.0 succeeded.\n"}));
  EXPECT_TRUE(SameFiles(install, release_.tree_2_0));
  EXPECT_FALSE(FileExists(install + "/.updater-journal"));
  EXPECT_EQ(CountRequests(server, "GET /greeter"), 0) << "the waiting package is applied";
}

// An update that fails (the installation was changed locally, so the delta's patch does not
// fit) is reported with its code and meaning, the installation stays as it was, and the same
// update is not tried again at once.
TEST_F(ExampleAppTest, ReportsAFailedUpdateAndKeepsTheInstallation) {
  HttpServer server(release_.out);
  const std::string tree = work_ / "changed-1.0";
  CopyTree(release_.tree_1_0, tree);
  // Changed in place, same size: the delta's patch no longer fits it.
  std::string greetings = ReadFile(tree + "/lib/greetings.txt");
  greetings[0] = 'B';
  WriteFile(tree + "/lib/greetings.txt", greetings);
  const std::string install = MakeInstallation(work_ / "install", tree, release_.keys.public_key);
  RunResult r = RunApp(install, server);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n", "the updater takes over", "greeter-app 1.0\n",
                              "The update to version 2.0 failed: a file to be patched is not the "
                              "version the patch was made for (checksum mismatch) (code 4): ",
                              ". The installation was left as it was; ", "/update.log tells more",
                              "Bonjour, world (0)\n"}));
  EXPECT_EQ(r.out.find("is available", r.out.find("failed")), std::string::npos) << r.out;
  EXPECT_TRUE(SameFiles(install, tree));
  EXPECT_EQ(Names(work_ / "update"), (std::vector<std::string>{"update.log.1", "updater-client.feed",
                                                               "updater-client.state"}));
}

int Count(const std::string& text, const std::string& words) {
  int n = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// A shell application that updates itself with updatectl, as the greeter does with the library:
// $0 UPDATECTL UPDATE_DIR INSTALL_DIR OUT.
const char kShellApp[] =
    "#!/bin/sh\n"
    "state=$(\"$1\" status \"$2\" \"$3\")\n"
    "echo \"shell-app: $state\" >> \"$4\"\n"
    "case \"$state\" in\n"
    "  not-finished*) \"$1\" apply \"$3/updater\" \"$2\" \"$3\" \"$3\" \"$0\" \"$@\" &&\n"
    "                 echo 'shell-app: handed over' >> \"$4\" ;;\n"
    "esac\n";

// An update that the updater can never finish (every run ends with the journal still in the
// installation, or without a status it could write) does not make the application and the
// updater restart each other endlessly: the application that the updater restarted reports it,
// with its cause, and goes on; each start by the user runs the updater once more. Run as an
// unprivileged user, whom permission bits stop.
TEST_F(ExampleAppTest, AnUpdateThatCannotFinishIsTriedOncePerStart) {
  struct Case {
    const char* name;
    const char* journal;    // the installation's journal; "" for none
    bool read_only_installation;
    bool read_only_update_dir;
    std::string cause;      // in the report of the restarted greeter
    std::string state;      // what updatectl status says then
    const char* first;      // what the greeter says of it at the user's start
  };
  const std::string journal_head = "updater journal 1\npackage " + std::string(64, '0') + "\n";
  const std::vector<Case> cases = {
      {"a damaged journal", "this is no record\n", false, false,
       "the updater failed: corrupt data: wrong size or magic, bad patch data, failed "
       "decompression (code 8), and it could not take the installation back: ",
       "stuck 8\nThe update to version 2.0 could not finish: ", "has not finished"},
      {"an installation that became read-only", "new share/new-feature.txt\n", true, false,
       "the updater failed: a file or directory cannot be created, written or removed (code 7)",
       "stuck 7\nThe update to version 2.0 could not finish: ", "has not finished"},
      {"an update directory that the updater cannot write", "", false, true,
       "the updater left no outcome in ",
       "stuck\nThe update to version 2.0 could not finish: the updater left no outcome in ",
       "is waiting: restart the application to update"},
  };
  for (const Case& c : cases) {
    for (bool shell : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shell ? ", a shell application" : ", the greeter"));
      TempDir work;
      OpenUpForOthers(work.path());
      const std::string install = MakeInstallation(work / "install", release_.tree_1_0, "");
      const std::string update = work / "update", out = work / "out/app.log";
      const std::string package = release_.out + "/" + release_.delta;
      WriteFile(update + "/update.tov", ReadFile(package));
      WriteFile(update + "/update.tov.minisig", ReadFile(package + ".minisig"));
      if (*c.journal) WriteFile(install + "/.updater-journal", journal_head + c.journal);
      if (c.read_only_installation) WriteFile(install + "/share/new-feature.txt", "half written");
      WriteFile(work / "shell-app", kShellApp, 0755);
      WriteFile(out, "");
      if (geteuid() == 0) {
        ASSERT_EQ(RunProgram({"/bin/chown", "-R", "65534:65534", work.path()}).exit_code, 0);
      }
      if (c.read_only_installation) {
        ASSERT_EQ(RunProgram({"/usr/bin/find", install, "-type", "d", "-exec", "chmod", "0555",
                              "{}", "+"})
                      .exit_code,
                  0);
      }
      if (c.read_only_update_dir) {
        ASSERT_EQ(chmod(update.c_str(), 0555), 0);
      }
      std::vector<std::string> app = UnprivilegedPrefix();
      if (shell) {
        app.insert(app.end(), {work / "shell-app", Updatectl(), update, install, out});
      } else {
        app.insert(app.end(), {install + "/bin/greeter-app", "--update-dir", update, "--log", out});
      }
      for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        RunResult r = RunAll(app);
        EXPECT_FALSE(r.timed_out) << "the application and the updater restarted each other";
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string text = ReadFile(out);
        if (shell) {
          EXPECT_EQ(Count(text, "shell-app: not-finished\n"), start) << text;
          EXPECT_EQ(Count(text, "shell-app: handed over\n"), start) << text;
          EXPECT_EQ(Count(text, "shell-app: " + c.state), start) << text;
          EXPECT_EQ(Count(text, "shell-app: "), 3 * start) << text;
        } else {
          EXPECT_EQ(Count(text, "greeter-app 1.0\n"), 2 * start) << text;
          EXPECT_EQ(Count(text, "the updater takes over"), start) << text;
          EXPECT_EQ(Count(text, "The update to version 2.0 could not finish: " + c.cause), start)
              << text;
          EXPECT_TRUE(InOrder(text, {"greeter-app 1.0\n", c.first,
                                     "the updater takes over", "greeter-app 1.0\n", c.cause,
                                     "Starting the updater again now would end the same way",
                                     "bonjour, world (0)\n"}));
          if (c.read_only_update_dir) {
            EXPECT_EQ(Count(text, update + " (it cannot be written: Permission denied)."), start)
                << text;
          }
        }
      }
      EXPECT_EQ(ReadFile(install + "/lib/greetings.txt"),
                ReadFile(release_.tree_1_0 + "/lib/greetings.txt"));
      EXPECT_EQ(FileExists(install + "/.updater-journal"), *c.journal != '\0');
    }
  }
}

// Downloads that fail leave the installation as it was, with a clear message, and start no
// updater.
TEST_F(ExampleAppTest, FailedDownloadsLeaveTheInstallationAsItWas) {
  TempDir served;
  CopyTree(release_.out, served / "r");
  HttpServer server(served / "r");
  const std::string delta = served / ("r/" + release_.delta), full = served / ("r/" + release_.full);
  struct Case {
    const char* name;
    std::string faults;
    bool bad_signatures;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a server error", "*.tov status 500\n", false,
       "the server answered HTTP 500"},
      {"a corrupted download", "*.tov corrupt 7\n", false, "its SHA-256 is "},
      {"a connection dropped half-way", "*.tov drop 600\n", false,
       "(600 of " + std::to_string(ReadFile(delta).size()) + " bytes are here; "},
      {"bad signatures", "", true, ".minisig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFaults(c.faults);
    const std::string signature_text = ReadFile(delta + ".minisig");
    if (c.bad_signatures) {
      for (const std::string& p : {delta, full}) {
        WriteFile(p + ".minisig",
                  minisign_support::FlipDecodedBit(ReadFile(p + ".minisig"), 3, 7));
      }
    }
    TempDir each;
    const std::string install =
        MakeInstallation(each / "install", release_.tree_1_0, release_.keys.public_key);
    RunResult r = RunProgram({install + "/bin/greeter-app", "--feed", server.Url("release.json"),
                              "--update-dir", each / "update"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("greeter-app: the update was not downloaded: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("the updater takes over"), std::string::npos) << r.out;
    EXPECT_TRUE(SameFiles(install, release_.tree_1_0));
    EXPECT_FALSE(FileExists(each / "update/update.tov"));
    RemoveTree(served / "r");
    CopyTree(release_.out, served / "r");
  }
}

// With its trusted key, the application reads the feed only with the feed's own signature: a
// feed whose signature is gone is refused before any package is fetched. Without a key the same
// feed is read and the update runs.
TEST_F(ExampleAppTest, WithItsKeyReadsOnlyASignedFeed) {
  TempDir served;
  CopyTree(release_.out, served / "r");
  ASSERT_EQ(unlink((served / "r/release.json.minisig").c_str()), 0);
  HttpServer server(served / "r");
  const std::string install =
      MakeInstallation(work_ / "install", release_.tree_1_0, release_.keys.public_key);
  RunResult r = RunApp(install, server);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "greeter-app: can't update: " + server.Url("release.json") +
                       " is not signed: release.json.minisig cannot be read beside it, and a "
                       "trusted key requires it\n");
  EXPECT_TRUE(SameFiles(install, release_.tree_1_0));
  EXPECT_EQ(CountRequests(server, "GET /greeter"), 0) << server.Requests();
  EXPECT_EQ(Names(work_ / "update"), std::vector<std::string>{});

  const std::string keyless = MakeInstallation(work_ / "keyless", release_.tree_1_0, "");
  r = RunApp(keyless, server);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n", "the updater takes over", "greeter-app 2.0\n",
                              "The update to version 2.0 succeeded.\n"}));
  EXPECT_TRUE(SameFiles(keyless, release_.tree_2_0));
  EXPECT_EQ(Names(work_ / "update"),
            (std::vector<std::string>{"update.log.1", "updater-client.state"}));
}

// Under a display, an update that takes a few seconds shows the updater's window; the
// application is restarted at the new version all the same. Version 3.0 adds large data that
// does not compress, so that decompressing it takes a while.
TEST_F(ExampleAppTest, UpdatesItselfUnderXvfbWithTheUpdatersWindow) {
  Xvfb x;
  ASSERT_NE(x.display(), "");
  const std::string tree_3 = MakeTree(work_ / "3.0", "3.0", "2.0");
  for (int i = 0; i < 6; ++i) {
    WriteFile(tree_3 + "/share/data/part" + std::to_string(i) + ".bin",
              RandomBytes(4 << 20, 300 + i));
  }
  RunOptions tov_options;
  tov_options.timeout_seconds = 300;
  RunResult made = RunProgram({TovProgram(), "release", "--name", "greeter", "--sign",
                               release_.keys.secret_key, "3.0", tree_3, work_ / "out", "2.0",
                               release_.tree_2_0},
                              tov_options);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  HttpServer server(work_ / "out");
  const std::string install =
      MakeInstallation(work_ / "install", release_.tree_2_0, release_.keys.public_key);

  RunResult r;
  std::atomic<bool> done{false};
  std::thread app([&] {
    r = RunApp(install, server, x.Environment());
    done = true;
  });
  bool window_seen = false;
  while (!done) {
    if (!window_seen && !ViewableTopLevelWindows(x).empty()) {
      window_seen = true;
      SaveScreenshot(x, std::string(CLIENT_ARTEFACT_DIR) + "/example-app-update-window.png");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  app.join();
  EXPECT_TRUE(window_seen) << "the updater showed no window";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(InOrder(r.out, {"greeter-app 2.0\n", "version 3.0 is available: full package ",
                              "the updater takes over; greeter-app 2.0 exits\n",
                              "greeter-app 3.0\n", "The update to version 3.0 succeeded.\n"}));
  EXPECT_TRUE(SameFiles(install, tree_3));
  EXPECT_TRUE(ViewableTopLevelWindows(x).empty()) << "the window is gone";
}

}  // namespace
