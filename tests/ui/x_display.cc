/*
 * Starts a private X server as a child process and examines its windows by running command-line X
 * clients and parsing what they print. The constructor learns the display number through a pipe
 * and keeps it in display_, from which Environment builds the setting that points each client at
 * this server. Run wraps TryRun and turns a failed command into a test failure; the window,
 * property and image helpers rest on these two. Only SendDeleteRequest talks to the server through
 * Xlib directly.
 */
#include "x_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "test_support.h"

// Last: Xlib defines macros (None, Status, True, ...) that clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace testing_support {

namespace {

// The full path of `name` in PATH, or `name` itself when it is not found.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  // An empty PATH entry means the current directory, so ":/usr/bin" tries "./Xvfb" first.
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The number after `key` on the line that holds it in `text`, or -1.
int NumberAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  // atoi skips the blanks after the key and stops at the first character that is no digit: "Width:
  // 640" gives 640.
  return std::atoi(text.c_str() + at + key.size());
}

}  // namespace

Xvfb::Xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is made before fork; the descriptor it writes the display number
  // to is a copy without close-on-exec.
  std::string xvfb = FindInPath("Xvfb");
  // Asking for 10 or higher keeps the copy clear of descriptors 0 to 2, which the child overwrites
  // with /dev/null.
  int display_fd = fcntl(fds[1], F_DUPFD, 10);
  std::string fd_text = std::to_string(display_fd);
  std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, even when the test is killed
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // -noreset keeps the server from resetting whenever its last client disconnects, as happens
    // between short xwininfo runs.
    execl(xvfb.c_str(), "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(display_fd);
  // With both write ends closed here, a child that exits early shows up as end of file in the loop
  // below instead of using up the whole timeout.
  close(fds[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    return;
  }

  // Xvfb writes the display number and a newline once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.empty() || number.back() != '\n') {
    // Recomputed on each pass, so the 30 seconds bound the whole number and not each byte.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p = {fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    number += c;
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    ADD_FAILURE() << "Xvfb (" << xvfb << ") did not start";
    // pid_ stays set, so the destructor still ends and reaps the child.
    return;
  }
  number.pop_back();
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  // SIGTERM lets the server shut down in order, unlike the SIGKILL in Kill.
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
}

void Xvfb::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a process id that has been reaped and may belong to
  // another process.
  pid_ = -1;
}

std::vector<std::string> Xvfb::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
  }
  env.push_back("DISPLAY=" + display_);
  return env;
}

// argv must not be empty. On failure `out` receives the error output, which Run puts in its
// message.
bool Xvfb::TryRun(const std::vector<std::string>& argv, std::string* out) const {
  std::vector<std::string> args = argv;
  args[0] = FindInPath(args[0]);
  RunOptions options;
  options.env = Environment();
  options.timeout_seconds = 30;
  RunResult r = RunProgram(args, options);
  *out = r.exit_code == 0 ? r.out : r.err;
  return r.exit_code == 0;
}

std::string Xvfb::Run(const std::vector<std::string>& argv) const {
  std::string out;
  if (!TryRun(argv, &out)) {
    ADD_FAILURE() << ::testing::PrintToString(argv) << ": " << out;
    return "";
  }
  return out;
}

std::vector<XWindow> TopLevelWindows(const Xvfb& x) {
  std::vector<XWindow> windows;
  std::stringstream lines(x.Run({"xwininfo", "-root", "-children"}));
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(' ');
    // Child windows are the indented lines that begin with an id; headings and blank lines are
    // skipped.
    if (start == std::string::npos || line.compare(start, 2, "0x") != 0) continue;
    XWindow w;
    w.id = line.substr(start, line.find(' ', start) - start);
    std::string info;
    // A window that is gone by now (its program has ended) is left out.
    if (!x.TryRun({"xwininfo", "-id", w.id}, &info)) continue;
    size_t first = info.find("Window id:");
    size_t open = info.find('"', first);
    size_t newline = info.find('\n', first);
    // Searching backwards from the line's end keeps quotes inside a title. A window without a name
    // has no quote on this line, and its name stays empty.
    if (open < newline) w.name = info.substr(open + 1, info.rfind('"', newline) - open - 1);
    w.viewable = info.find("Map State: IsViewable") != std::string::npos;
    w.x = NumberAfter(info, "Absolute upper-left X:");
    w.y = NumberAfter(info, "Absolute upper-left Y:");
    w.width = NumberAfter(info, "Width:");
    w.height = NumberAfter(info, "Height:");
    windows.push_back(w);
  }
  return windows;
}

std::vector<XWindow> ViewableTopLevelWindows(const Xvfb& x) {
  std::vector<XWindow> viewable;
  for (const XWindow& w : TopLevelWindows(x)) {
    if (w.viewable) viewable.push_back(w);
  }
  return viewable;
}

std::string WindowProperty(const Xvfb& x, const std::string& id, const std::string& property) {
  std::string out = x.Run({"xprop", "-id", id, property});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // WM_NAME(STRING) = "Updating" gives "Updating" with its quotes.
  size_t eq = out.find(" = ");
  return eq == std::string::npos ? out : out.substr(eq + 3);
}

unsigned RgbImage::Pixel(int px, int py) const {
  size_t at = (static_cast<size_t>(py) * width + px) * 3;
  // ~0u lies outside the 0xRRGGBB range, so it can't be mistaken for a colour. The size check also
  // covers a capture that came out too short.
  if (px < 0 || py < 0 || px >= width || py >= height || at + 2 >= pixels.size()) return ~0u;
  // Without the cast, a signed char of 0xff would extend to -1 and spill into the other channels.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(pixels[i]); };
  return byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
}

RgbImage CaptureWindow(const Xvfb& x, const XWindow& window) {
  RgbImage image;
  // The raw rgb output has no header, so the dimensions come from `window`: 640 by 480 must give
  // 921600 bytes.
  image.pixels = x.Run({"import", "-silent", "-window", window.id, "-depth", "8", "rgb:-"});
  image.width = window.width;
  image.height = window.height;
  EXPECT_EQ(image.pixels.size(), static_cast<size_t>(window.width) * window.height * 3)
      << "capture of " << window.id;
  return image;
}

void SaveScreenshot(const Xvfb& x, const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0755);
  x.Run({"import", "-silent", "-window", "root", path});
}

bool SendDeleteRequest(const Xvfb& x, const std::string& id) {
  Display* display = XOpenDisplay(x.display().c_str());
  if (display == nullptr) return false;
  Window window = std::strtoul(id.c_str(), nullptr, 16);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // With format 32 Xlib takes the data as longs, even where a long has 64 bits.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window.
  bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

}  // namespace testing_support
