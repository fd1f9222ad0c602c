// The progress window in a real X server (a private Xvfb). Each scenario runs in a process of its
// own, forked before GTK is initialised, because GTK's state is process-wide. That process plays
// the updater: GTK on its main thread running RunProgressUI, and a worker thread that moves
// progress_percent and sets quit_requested when this process tells it to. This process looks at
// the window from outside with xwininfo, xprop and import, as a user or a window manager would.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "run/shared_state.h"
#include "test_support.h"
#include "ui/progress_ui.h"
#include "x_display.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

const char kTitle[] = "Updating Example=App";
const char kInfo[] = "Copying new files, please wait";
const std::string kStrings =
    std::string("; progress window\n;\ntitle=") + kTitle + "\ninfo=" + kInfo + "\n";

// Writes one line; lines this short go through a pipe whole, whichever thread writes them.
void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

// Reads one line, or "" at the end of the stream or after `seconds`.
std::string ReadLine(int fd, double seconds = 30) {
  std::string line;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

// Failed assertions so far in the current test (a forked process starts with its parent's).
int FailureCount() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    failures += result->GetTestPartResult(i).failed();
  }
  return failures;
}

// What the updater process's main thread finds once RunProgressUI has returned.
struct AfterRun {
  double seconds = 0;           // how long RunProgressUI took
  int windows = 0;              // top-level windows made (tooltip popups not counted)
  GtkWidget* window = nullptr;  // the last of them
  int delete_events = 0;        // "delete-event" emissions on any widget
};

int delete_events_seen = 0;

gboolean CountDeleteEvent(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  ++delete_events_seen;
  return TRUE;
}

// A process that runs RunProgressUI as the updater's main thread does. Its worker thread takes
// commands from this process, one per line: "progress P" stores P in progress_percent and "quit"
// sets quit_requested, each answered with "ok"; "exit" ends the worker. The process says "ui" just
// before it calls RunProgressUI and "returned" once RunProgressUI has returned and `check` has
// looked at what it left; then it exits, with code 0 when every expectation in it held.
class UpdaterProcess {
 public:
  struct Options {
    const Xvfb* x = nullptr;         // null: GTK is not initialised, as without a display
    std::string strings = kStrings;  // contents of "<program_path>.ini"
    bool write_strings = true;       // false: there is no strings file
  };

  UpdaterProcess(const Options& options, const std::function<void(const AfterRun&)>& check) {
    std::string program = dir_ / "updater";
    if (options.write_strings) WriteFile(program + ".ini", options.strings);
    int to_child[2], to_parent[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    signal(SIGPIPE, SIG_IGN);  // a process that died is reported by Finish, not by a signal here
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      alarm(120);  // a window that never goes away must not hang the test run
      int failures_before = FailureCount();
      RunChild(options, program, to_child[0], to_parent[1], check);
      std::fflush(stdout);
      _exit(FailureCount() > failures_before ? 1 : 0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    commands_ = to_child[1];
    replies_ = to_parent[0];
  }

  ~UpdaterProcess() {
    if (commands_ != -1) close(commands_);
    if (replies_ != -1) close(replies_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the next reply and checks it; returns whether it came.
  bool Expect(const std::string& reply, double seconds = 30) {
    std::string line = ReadLine(replies_, seconds);
    EXPECT_EQ(line, reply);
    return line == reply;
  }
  void Command(const std::string& command) {
    WriteLine(commands_, command);
    Expect("ok");
  }
  void SetProgress(float percent) { Command("progress " + std::to_string(percent)); }

  // Ends the worker and the process, and expects every check made in the process to have held.
  void Finish() {
    WriteLine(commands_, "exit");
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the updater process failed (its failures are printed above), wait status " << status;
  }

 private:
  static void RunChild(const Options& options, const std::string& program, int commands,
                       int replies, const std::function<void(const AfterRun&)>& check) {
    if (options.x != nullptr) {
      setenv("DISPLAY", options.x->display().c_str(), 1);
      gui_available = gtk_init_check(nullptr, nullptr);
      ASSERT_TRUE(gui_available) << "GTK cannot open display " << options.x->display();
      g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
      g_signal_add_emission_hook(g_signal_lookup("delete-event", GTK_TYPE_WIDGET), 0,
                                 CountDeleteEvent, nullptr, nullptr);
    }
    program_path = program.c_str();

    std::thread worker([commands, replies] {
      for (;;) {
        std::string command = ReadLine(commands, 120);
        if (command.rfind("progress ", 0) == 0) {
          progress_percent.store(std::strtof(command.c_str() + 9, nullptr));
        } else if (command == "quit") {
          quit_requested.store(1);
        } else {
          return;
        }
        WriteLine(replies, "ok");
      }
    });

    WriteLine(replies, "ui");
    Clock::time_point start = Clock::now();
    RunProgressUI();
    AfterRun after;
    after.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (options.x != nullptr) {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        if (gtk_window_get_window_type(GTK_WINDOW(w->data)) != GTK_WINDOW_TOPLEVEL) continue;
        ++after.windows;
        after.window = GTK_WIDGET(w->data);
      }
      g_list_free(windows);
      after.delete_events = delete_events_seen;
    }
    check(after);
    WriteLine(replies, "returned");
    worker.join();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int commands_ = -1;
  int replies_ = -1;
};

// The progress bar's filled share, measured on the middle row of the bar: the window has a border
// of 10 pixels and a box of two equal rows 6 pixels apart, the label above and the bar below.
// Pixels of the colour found just inside the bar's left end count as filled.
double BarFill(const RgbImage& image) {
  const int border = 10, spacing = 6;
  int row_height = (image.height - 2 * border - spacing) / 2;
  int y = border + row_height + spacing + row_height / 2;
  int left = border, right = image.width - border;
  unsigned fill = image.Pixel(left + 4, y);
  int filled = 0;
  for (int x = left; x < right; ++x) filled += image.Pixel(x, y) == fill;
  return static_cast<double>(filled) / (right - left);
}

// Pixels of the label's half of the window that are much darker than the background: the text.
int TextPixels(const RgbImage& image) {
  int dark = 0;
  for (int y = 0; y < image.height / 2; ++y) {
    for (int x = 0; x < image.width; ++x) {
      unsigned p = image.Pixel(x, y);
      int luma = ((p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff)) / 3;
      dark += luma < 0x60;
    }
  }
  return dark;
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  // Waits until exactly one top-level window is viewable and returns it.
  XWindow WaitForWindow() {
    std::vector<XWindow> shown;
    bool one = WaitFor([&] { return (shown = ViewableTopLevelWindows(x_)).size() == 1; }, 10);
    EXPECT_TRUE(one) << shown.size() << " windows viewable";
    return one ? shown[0] : XWindow();
  }
  // Waits until the bar shows `fraction` and returns what it last showed. The share is measured
  // against the whole bar, frame included, so it runs a few hundredths short of the fraction.
  double WaitForFill(const XWindow& window, double fraction) {
    double fill = -1;
    auto shows = [&] {
      fill = BarFill(CaptureWindow(x_, window));
      return std::fabs(fill - fraction) < kFillTolerance;
    };
    WaitFor(shows, 5);
    return fill;
  }

  static constexpr double kFillTolerance = 0.05;
  Xvfb x_;
};

TEST_F(ProgressWindowTest, SlowUpdateShowsTheWindowUntilTheWorkerQuits) {
  UpdaterProcess updater({&x_}, [](const AfterRun& after) {
    // Hidden, not destroyed, and built as described.
    ASSERT_EQ(after.windows, 1);
    GtkWindow* window = GTK_WINDOW(after.window);
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(after.window));
    EXPECT_STREQ(gtk_window_get_title(window), kTitle);
    EXPECT_EQ(gtk_window_get_type_hint(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_FALSE(gtk_window_get_resizable(window));
    GtkWindowPosition position;
    g_object_get(window, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_CENTER_ALWAYS);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(window)), 10u);

    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(GTK_IS_VBOX(box));
    EXPECT_TRUE(gtk_box_get_homogeneous(GTK_BOX(box)));
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 6);
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    ASSERT_EQ(g_list_length(children), 2u);
    GtkWidget* label = GTK_WIDGET(children->data);
    GtkWidget* bar = GTK_WIDGET(children->next->data);
    g_list_free(children);
    ASSERT_TRUE(GTK_IS_LABEL(label));
    ASSERT_TRUE(GTK_IS_PROGRESS_BAR(bar));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), kInfo);
    gfloat xalign, yalign;
    gtk_misc_get_alignment(GTK_MISC(label), &xalign, &yalign);
    EXPECT_EQ(xalign, 0.0f);
    EXPECT_EQ(yalign, 0.0f);
    gboolean expand, fill;
    guint padding;
    GtkPackType pack;
    gtk_box_query_child_packing(GTK_BOX(box), label, &expand, &fill, &padding, &pack);
    EXPECT_FALSE(expand || fill || padding != 0 || pack != GTK_PACK_START);
    gtk_box_query_child_packing(GTK_BOX(box), bar, &expand, &fill, &padding, &pack);
    EXPECT_TRUE(expand && fill && padding == 0 && pack == GTK_PACK_START);
    EXPECT_EQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar)), nullptr);
    EXPECT_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 1.0);

    EXPECT_GE(after.delete_events, 1) << "the close request never reached the window";
  });
  updater.Expect("ui");
  updater.SetProgress(10);

  XWindow window = WaitForWindow();
  ASSERT_FALSE(window.id.empty());
  EXPECT_EQ(window.name, kTitle);
  EXPECT_EQ(WindowProperty(x_, window.id, "_NET_WM_NAME"), std::string("\"") + kTitle + "\"");
  EXPECT_EQ(WindowProperty(x_, window.id, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DIALOG");
  // Motif hints: flags (bit 1: the decorations field is set), functions, decorations (0: none).
  unsigned long hints[3] = {0, 1, 1};
  std::stringstream motif(WindowProperty(x_, window.id, "_MOTIF_WM_HINTS"));
  char comma;
  motif >> std::hex >> hints[0] >> comma >> hints[1] >> comma >> hints[2];
  EXPECT_TRUE((hints[0] & 2) != 0 && hints[2] == 0)
      << "not undecorated: _MOTIF_WM_HINTS " << WindowProperty(x_, window.id, "_MOTIF_WM_HINTS");
  EXPECT_NEAR(window.x, (Xvfb::kWidth - window.width) / 2, 1);
  EXPECT_NEAR(window.y, (Xvfb::kHeight - window.height) / 2, 1);

  EXPECT_NEAR(WaitForFill(window, 0.10), 0.10, kFillTolerance);
  EXPECT_GT(TextPixels(CaptureWindow(x_, window)), 50) << "no info text above the bar";
  updater.SetProgress(80);
  EXPECT_NEAR(WaitForFill(window, 0.80), 0.80, kFillTolerance);
  SaveScreenshot(x_, UI_ARTEFACT_DIR "/progress-window.png");

  // A close request changes nothing: the window stays and goes on following the progress.
  ASSERT_TRUE(SendDeleteRequest(x_, window.id));
  updater.SetProgress(100);
  EXPECT_NEAR(WaitForFill(window, 1.0), 1.0, kFillTolerance);
  std::vector<XWindow> shown = ViewableTopLevelWindows(x_);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, window.id);

  // The worker's quit hides the window while the process goes on.
  updater.Command("quit");
  updater.Expect("returned");
  EXPECT_TRUE(ViewableTopLevelWindows(x_).empty());
  updater.Finish();
}

// The decision, made once, half a second after RunProgressUI starts. A change made during that
// half second (progress, quit) counts; the window is shown only for a slow update with a display
// and a usable strings file. A worker that finishes within the half second ends the wait.
TEST_F(ProgressWindowTest, WindowIsShownOnlyForSlowUpdates) {
  struct Case {
    const char* name;
    bool display;
    const char* change;  // command sent 150 ms into the half second, or null
    bool window;
    std::string strings = kStrings;
    bool write_strings = true;
  };
  const Case cases[] = {
      {"no display: no window, no delay", false, nullptr, false},
      {"worker finished within the half second", true, "quit", false},
      {"just past half done", true, "progress 50.01", false},
      {"exactly half done", true, "progress 50", true},
      {"slow update, no strings file", true, nullptr, false, "", false},
      {"slow update, strings file of three lines", true, nullptr, false, "a\nb\ntitle=T\n"},
      {"slow update, no \"=\" in line 4", true, nullptr, false, "a\nb\ntitle=T\ninfo I\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterProcess::Options options;
    options.x = c.display ? &x_ : nullptr;
    options.strings = c.strings;
    options.write_strings = c.write_strings;
    UpdaterProcess updater(options, [&c](const AfterRun& after) {
      EXPECT_EQ(after.windows, c.window ? 1 : 0) << c.name;
      const bool quits = c.change != nullptr && std::string(c.change) == "quit";
      if (c.display && quits) {
        EXPECT_LT(after.seconds, 0.45) << c.name << ": the wait ends with the worker";
      } else if (c.display) {
        EXPECT_GE(after.seconds, 0.5) << c.name;
      } else {
        EXPECT_LT(after.seconds, 0.25) << c.name << ": without a display there is no delay";
      }
    });
    updater.Expect("ui");
    if (c.change != nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      updater.Command(c.change);
    }
    if (c.window) {
      WaitForWindow();
      updater.Command("quit");
    }
    if (!updater.Expect("returned", 5)) {
      updater.Command("quit");  // a window shown by mistake goes with the quit
      updater.Expect("returned");
    }
    EXPECT_TRUE(ViewableTopLevelWindows(x_).empty());
    updater.Finish();
  }
}

}  // namespace
