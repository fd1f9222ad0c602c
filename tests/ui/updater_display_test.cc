// The real updater binary with a display (a private Xvfb) and without one: the window changes
// nothing in what an update does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "test_support.h"
#include "ui/strings_file.h"
#include "x_display.h"

namespace {

using namespace testing_support;

// Everything an update leaves behind that a user can see.
struct Outcome {
  int exit_code = -1;
  std::string status;                          // "update.status"
  std::string log;                             // "update.log"
  std::map<std::string, std::string> install;  // every installed file and its contents
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.exit_code == b.exit_code && a.status == b.status && a.log == b.log &&
         a.install == b.install;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "exit " << o.exit_code << ", status \"" << o.status << "\", " << o.install.size()
      << " installed files, log:\n"
      << o.log;
  return out;
}

// Fills an update directory and an installation before a run.
using Preparation = void (*)(const std::string& update_dir, const std::string& install_dir);

class UpdaterDisplayTest : public ::testing::Test {
 protected:
  // Runs the updater on a fresh update directory and installation prepared by `setup`, with the
  // Xvfb as its display or without any. `while_running` is called repeatedly while it runs.
  template <typename Prepare, typename Watch>
  Outcome Run(const Prepare& setup, bool with_display, Watch while_running) {
    TempDir update, install;
    setup(update.path(), install.path());
    RunOptions options;
    options.cwd = install.path();
    options.timeout_seconds = 120;
    if (with_display) options.env = x_.Environment();
    RunResult result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      result = RunProgram({UpdaterBinary(), update.path(), "0", install.path()}, options);
      done = true;
    });
    while (!done) {
      while_running();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    runner.join();
    EXPECT_EQ(result.err, "");
    Outcome outcome;
    outcome.exit_code = result.exit_code;
    outcome.status = ReadFile(update / "update.status");
    outcome.log = ReadFile(update / "update.log");
    for (const std::string& file : ListFiles(install.path())) {
      outcome.install[file] = ReadFile(install / file);
    }
    return outcome;
  }
  template <typename Prepare>
  Outcome Run(const Prepare& setup, bool with_display) {
    return Run(setup, with_display, [] {});
  }

  Xvfb x_;
};

TEST_F(UpdaterDisplayTest, ShortUpdatesGiveTheSameResultsWithAndWithoutDisplay) {
  struct Case {
    const char* name;
    Preparation setup;
  };
  const Case cases[] = {
      {"no package", [](const std::string&, const std::string& install) {
         WriteFile(install + "/keep.txt", "kept\n");
       }},
      {"not an archive", [](const std::string& update, const std::string&) {
         WriteFile(update + "/update.tov", "this is not an update package");
       }},
      {"add and remove", [](const std::string& update, const std::string& install) {
         WriteFile(install + "/app.txt", "old app\n");
         WriteFile(install + "/obsolete.txt", "obsolete\n");
         WritePackage(update, "add \"app.txt\"\nadd \"lib/new.txt\"\nremove \"obsolete.txt\"\n",
                      {{"app.txt", "new app\n"}, {"lib/new.txt", "new library\n"}});
       }},
      {"malformed manifest line", [](const std::string& update, const std::string& install) {
         WriteFile(install + "/app.txt", "old app\n");
         WritePackage(update, "add \"app.txt\"\nfrobnicate \"app.txt\"\n",
                      {{"app.txt", "new app\n"}});
       }},
      {"item missing from the package", [](const std::string& update, const std::string& install) {
         WriteFile(install + "/app.txt", "old app\n");
         WritePackage(update, "add \"app.txt\"\nadd \"missing.txt\"\n", {{"app.txt", "new\n"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome with_display = Run(c.setup, true);
    Outcome without_display = Run(c.setup, false);
    EXPECT_EQ(with_display.exit_code, 0);
    EXPECT_NE(with_display.status, "");
    EXPECT_EQ(with_display, without_display);
    EXPECT_TRUE(ViewableTopLevelWindows(x_).empty());
  }
}

// Whether the updater loads GTK: only where it may open a display, that is where DISPLAY names
// one or options for GTK stand before its arguments. The updater runs while a process it is told
// to wait for is alive; its memory map is read once it has opened its log, long after it decided.
TEST_F(UpdaterDisplayTest, GtkIsLoadedOnlyWhereADisplayMayBeOpened) {
  struct Case {
    const char* name;
    bool display;
    std::vector<std::string> options;  // entries before the updater's arguments
    bool loaded;
  };
  const Case cases[] = {
      {"no display", false, {}, false},
      {"a display", true, {}, true},
      {"no display, but options for GTK", false, {"--name", "n"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    WriteFile(install.path() + "/app.txt", "old app\n");
    WritePackage(update.path(), "add \"app.txt\"\n", {{"app.txt", "new app\n"}});
    const pid_t parent = fork();
    if (parent == 0) {
      pause();  // the application the updater waits for
      _exit(0);
    }
    ASSERT_GT(parent, 0);
    std::vector<std::string> args = {UpdaterBinary()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {update.path(), std::to_string(parent)});
    const pid_t updater = fork();
    if (updater == 0) {
      if (chdir(install.path().c_str()) != 0) _exit(127);
      unsetenv("DISPLAY");
      if (c.display) setenv("DISPLAY", x_.display().c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(updater, 0);
    for (int i = 0; i < 400 && !FileExists(update / "update.log"); ++i) usleep(10000);
    usleep(100000);  // the log is opened before the wait: the updater is in it, or about to be
    const std::string maps = ReadFile("/proc/" + std::to_string(updater) + "/maps");
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    int wait_status = 0;
    waitpid(updater, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    EXPECT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libgtk-x11-2.0") != std::string::npos, c.loaded) << maps;
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
    EXPECT_EQ(ReadFile(install / "app.txt"), "new app\n");
  }
}

// The items of an update that takes a few seconds: kSlowItems large items that do not compress
// ("data/partN.bin", RandomBytes(kSlowItemSize, seed + N)), so that each takes a while to
// decompress and half a second in, less than half of the work is done. Appends their add lines
// to `manifest` and the items to `items`.
constexpr int kSlowItems = 8;
constexpr size_t kSlowItemSize = 4 << 20;
void AddSlowItems(unsigned seed, std::string* manifest, std::vector<PackageItem>* items) {
  std::vector<std::future<PackageItem>> compressing;
  for (int i = 0; i < kSlowItems; ++i) {
    std::string name = "data/part" + std::to_string(i) + ".bin";
    *manifest += "add \"" + name + "\"\n";
    compressing.push_back(std::async(std::launch::async, [name, seed, i] {
      return PackageItem{name, Bzip2Compress(RandomBytes(kSlowItemSize, seed + i)), 0644, true};
    }));
  }
  for (auto& item : compressing) items->push_back(item.get());
}

TEST_F(UpdaterDisplayTest, SlowUpdateShowsTheWindowAndGivesTheSameResults) {
  std::string manifest;
  std::vector<PackageItem> items;
  AddSlowItems(100, &manifest, &items);
  auto setup = [&](const std::string& update, const std::string& install) {
    WriteFile(install + "/data/part0.bin", "the old part 0\n");
    WritePackage(update, manifest, items);
  };

  ProgressStrings strings;
  std::string strings_file = UpdaterBinary() + ".ini";
  ASSERT_EQ(ReadStringsFile(strings_file.c_str(), &strings), STATUS_OK) << strings_file;

  std::set<std::string> titles;
  size_t most_windows = 0;
  bool saved = false;
  Outcome with_display = Run(setup, true, [&] {
    std::vector<XWindow> shown = ViewableTopLevelWindows(x_);
    most_windows = std::max(most_windows, shown.size());
    for (const XWindow& w : shown) titles.insert(w.name);
    if (!shown.empty() && !saved) {
      SaveScreenshot(x_, UI_ARTEFACT_DIR "/updater-window.png");
      saved = true;
    }
  });
  EXPECT_EQ(with_display.status, "succeeded\n");
  ASSERT_EQ(with_display.install.size(), static_cast<size_t>(kSlowItems));
  EXPECT_TRUE(with_display.install["data/part0.bin"] == RandomBytes(kSlowItemSize, 100));
  EXPECT_EQ(titles, std::set<std::string>{strings.title});
  EXPECT_EQ(most_windows, 1u);
  EXPECT_TRUE(ViewableTopLevelWindows(x_).empty());

  Outcome without_display = Run(setup, false);
  EXPECT_EQ(with_display, without_display);
}

// The X server dies while the window shows (a crash, a lost remote display): the update runs to
// its end all the same, its outcome is recorded, and the callback is started as after any update.
TEST(UpdaterDisplayLostTest, UpdateEndsWhenTheServerDiesWhileTheWindowShows) {
  std::string manifest = "remove \"obsolete.txt\"\nadd \"app.txt\"\n";
  std::vector<PackageItem> items = {{"app.txt", "new app\n"}};
  AddSlowItems(200, &manifest, &items);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Xvfb x;
    TempDir update, install, callback_dir;
    WriteFile(install / "app.txt", "old app\n");
    WriteFile(install / "obsolete.txt", "obsolete\n");
    WritePackage(update.path(), manifest, items);
    WriteFile(callback_dir / "callback.sh",
              "#!/bin/sh\necho started > " + (callback_dir / "ran") + "\n", 0755);
    RunOptions options;
    options.cwd = install.path();
    options.timeout_seconds = 120;
    options.env = x.Environment();
    RunResult result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      result = RunProgram({UpdaterBinary(), update.path(), "0", callback_dir.path(),
                           callback_dir / "callback.sh"},
                          options);
      done = true;
    });
    const bool shown = WaitFor([&] { return done || !ViewableTopLevelWindows(x).empty(); }, 60);
    const bool killed_while_shown = shown && !done;
    // The second round strikes a little later, while the window is being redrawn.
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.Kill();
    runner.join();
    EXPECT_TRUE(killed_while_shown) << "the window never showed";
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << log;
    EXPECT_EQ(ReadFile(install / "app.txt"), "new app\n");
    EXPECT_FALSE(FileExists(install / "obsolete.txt"));
    EXPECT_TRUE(ReadFile(install / "data/part7.bin") == RandomBytes(kSlowItemSize, 207));
    EXPECT_EQ(ListFiles(install.path()).size(), static_cast<size_t>(kSlowItems + 1));
    EXPECT_EQ(ReadFile(callback_dir / "ran"), "started\n");
  }
}

}  // namespace
