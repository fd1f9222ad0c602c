// A private X server for the progress window's tests, and what the tests need to look at it from
// outside the process that shows the window: xwininfo, xprop and import, run as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// An Xvfb server on a display number that it picks itself (-displayfd), killed on destruction.
class Xvfb {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;

  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or "" if the server did not start (the constructor has then failed the test).
  const std::string& display() const { return display_; }
  // Kills the server at once (SIGKILL), as a crash or a lost connection would end it for its
  // clients, and waits for it.
  void Kill();
  // The current environment without DISPLAY, plus DISPLAY naming this server.
  std::vector<std::string> Environment() const;
  // Runs an X client program (found in PATH) against this server; fails the test if it cannot be
  // run or does not exit with code 0. Returns its standard output.
  std::string Run(const std::vector<std::string>& argv) const;
  // The same for a run that may fail: returns whether it exited with code 0.
  bool TryRun(const std::vector<std::string>& argv, std::string* out) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A direct child of the root window, as xwininfo describes it.
struct XWindow {
  std::string id;    // "0x..." as xwininfo prints it
  std::string name;  // WM_NAME, "" when it has none
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // absolute position and size
};

// Every direct child of the root window (the top-level windows: the server has no window manager).
std::vector<XWindow> TopLevelWindows(const Xvfb& x);
// Only those that are mapped and viewable.
std::vector<XWindow> ViewableTopLevelWindows(const Xvfb& x);
// The value part of `xprop -id ID PROPERTY` (after " = "), or the whole line if it has none.
std::string WindowProperty(const Xvfb& x, const std::string& id, const std::string& property);

// An RGB image of 8 bits per channel, row by row.
struct RgbImage {
  int width = 0, height = 0;
  std::string pixels;
  unsigned Pixel(int px, int py) const;  // 0xRRGGBB
};
// The window's contents, taken with import.
RgbImage CaptureWindow(const Xvfb& x, const XWindow& window);
// Saves the whole screen as a PNG file at `path` (creating its directory).
void SaveScreenshot(const Xvfb& x, const std::string& path);

// Sends the window the close request that a window manager sends when the user closes it: a
// WM_PROTOCOLS ClientMessage carrying WM_DELETE_WINDOW. Returns false if it could not be sent.
bool SendDeleteRequest(const Xvfb& x, const std::string& id);

// Calls `done` every 50 ms until it returns true or `seconds` have passed; returns its last result.
template <typename Done>
bool WaitFor(Done done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testing_support
