/*
 * Builds the surroundings the client tests run in, then inspects what a run left behind. A server
 * child process is started over two pipes, which carry its port number out and the signal to stop
 * in; after that, faults reach it through one file and its requests come back through another.
 * Release trees are copied and completed, two of them become a signed release that later calls
 * reuse, and an installation is a tree with the updater laid over it. Setup problems are mostly
 * recorded as failures of the running test, so callers go on after them.
 */
#include "client_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "common/guards.h"

namespace client_support {

using namespace testing_support;

HttpServer::HttpServer(const std::string& root) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of programs started later; a stray copy of the write end
  // would hold the server's input open after the destructor closes it. The dup2 copies on 0 and 1
  // do not carry the flag, so they survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const std::string faults = control_ / "faults", log = control_ / "requests.log";
  WriteFile(log, "");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", RANGE_SERVER, root.c_str(), faults.c_str(), log.c_str(),
          static_cast<char*>(nullptr));
    // Leaves without running the parent's exit handlers or flushing its buffers a second time. The
    // parent then reads end of file and reports that no port came.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] itself, a child that died early
  // would never show up as end of file.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  pollfd p = {out[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 200 ms lets the loop look at the 20 s deadline even when the server
    // prints nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[64];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // atoi stops at the newline and gives 0 for empty or non-numeric text, so one test covers a
  // timeout, an early exit and a bad first line.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "range_server.py did not start (python3 is needed): " << line;
}

// Closing the pipe gives the server end of file on its input, and it then has 100 rounds of 50 ms,
// about 5 s, to exit before it is killed. It is reaped in either case, and control_ is destroyed
// only after this body, so its files outlive the process.
HttpServer::~HttpServer() {
  if (stdin_fd_ != -1) close(stdin_fd_);
  if (pid_ <= 0) return;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

RunResult RunAll(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> reaped = {REAPER_BINARY, std::to_string(options.timeout_seconds)};
  reaped.insert(reaped.end(), argv.begin(), argv.end());
  RunOptions outer = options;
  // The outer limit is 30 s longer, 150 s for a timeout of 120 s, so that the reaper's own limit
  // passes first and it can still report.
  outer.timeout_seconds = options.timeout_seconds + 30;
  RunResult r = RunProgram(reaped, outer);
  // A program may itself exit with 124, so the reaper's message is required as well.
  if (r.exit_code == 124 && r.err.find("reap_descendants: the processes had not ended") !=
                                std::string::npos) {
    r.timed_out = true;
  }
  return r;
}

std::string HttpServer::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void HttpServer::SetFaults(const std::string& lines) {
  // Written aside and renamed, so that the server never reads half of it.
  WriteFile(control_ / "faults.new", lines);
  std::rename((control_ / "faults.new").c_str(), (control_ / "faults").c_str());
}

std::string HttpServer::Requests() const {
  Settle();
  return ReadFile(control_ / "requests.log");
}

// Sends a request of its own and reads until the connection closes, which HTTP/1.0 uses to mark
// the end of the answer. Tests compare exact numbers of log lines, so this request must stay out
// of the log.
void HttpServer::Settle() const {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /-settled HTTP/1.0\r\n\r\n";
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "the request to settle the server failed: " << std::strerror(errno);
    return;
  }
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  EXPECT_NE(answer.find("settled"), std::string::npos) << answer;
}

std::vector<std::string> HttpServer::RequestLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Requests());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The target must not exist yet: cp would otherwise put the copy inside it. The assertion returns
// from this function alone, so a caller continues after a failed copy.
void CopyTree(const std::string& from, const std::string& to) {
  RunResult r = RunProgram({"/bin/cp", "-a", from, to});
  ASSERT_EQ(r.exit_code, 0) << "cp -a " << from << " " << to << ": " << r.err;
}

// The version and the example are independent: a tree for 3.0 can be made from the files of
// example 2.0, since VERSION is overwritten after the copy.
std::string MakeTree(const std::string& dir, const std::string& version,
                     const std::string& example) {
  CopyTree(std::string(EXAMPLES_DIR) + "/releases/" + example, dir);
  WriteFile(dir + "/VERSION", version + "\n");
  WriteFile(dir + "/bin/greeter-app", ReadFile(GreeterApp()), 0755);
  return dir;
}

const Release& SignedRelease() {
  static TempDir work;
  static std::unique_ptr<Release> release;
  if (release) return *release;
  // Set before the work is done, so a failed attempt is not repeated: later calls return the same
  // object. The static directory keeps its paths valid between tests.
  release.reset(new Release);
  release->tree_1_0 = MakeTree(work / "1.0", "1.0", "1.0");
  release->tree_2_0 = MakeTree(work / "2.0", "2.0", "2.0");
  release->keys = minisign_support::MakeKeyPair(work.path(), "release");
  release->out = work / "out";
  RunOptions options;
  options.timeout_seconds = 300;
  // The new version and its tree come first, then the output directory, then the older version
  // that the delta starts from.
  RunResult r = RunProgram({TovProgram(), "release", "--name", "greeter", "--sign",
                            release->keys.secret_key, "2.0", release->tree_2_0, release->out,
                            "1.0", release->tree_1_0},
                           options);
  EXPECT_EQ(r.exit_code, 0) << "tov release: " << r.err;
  EXPECT_TRUE(FileExists(release->out + "/" + release->delta)) << r.out;
  return *release;
}

std::string MakeInstallation(const std::string& dir, const std::string& tree,
                             const std::string& key) {
  CopyTree(tree, dir);
  WriteFile(dir + "/updater", ReadFile(UpdaterBinary()), 0755);
  // The progress window's strings, beside the program as the updater expects them.
  const std::string ini = UpdaterBinary().substr(0, UpdaterBinary().rfind('/')) + "/updater.ini";
  // The strings file is looked up in the directory of the updater binary: for /b/updater that is
  // /b/updater.ini.
  WriteFile(dir + "/updater.ini", ReadFile(ini));
  if (!key.empty()) WriteFile(dir + "/updater.pub", ReadFile(key));
  return dir;
}

::testing::AssertionResult SameFiles(const std::string& install, const std::string& tree,
                                     bool updater_at_work) {
  std::vector<std::string> installed = ListFiles(install);
  // Names are relative to the installation, so only files at its top are left out. The journal is
  // not among them: one left by an unfinished update counts as a difference.
  installed.erase(std::remove_if(installed.begin(), installed.end(),
                                 [updater_at_work](const std::string& f) {
                                   // The updater, its strings and key, and the version
                                   // record that a signed update leaves.
                                   return f == "updater" || f == "updater.ini" ||
                                          f == "updater.pub" || f == ".updater-version" ||
                                          (updater_at_work && f == ".updater-lock");
                                 }),
                  installed.end());
  std::vector<std::string> expected = ListFiles(tree);
  // Comparing the lists first means that the loop below reads only files present on both sides.
  if (installed != expected) {
    std::string text;
    for (const std::string& f : installed) text += " " + f;
    return ::testing::AssertionFailure() << install << " holds other files than " << tree << ":"
                                         << text;
  }
  for (const std::string& f : expected) {
    if (ReadFile(install + "/" + f) != ReadFile(tree + "/" + f)) {
      return ::testing::AssertionFailure() << f << " differs from " << tree;
    }
    if (FileMode(install + "/" + f) != FileMode(tree + "/" + f)) {
      return ::testing::AssertionFailure() << f << " has other permission bits than in " << tree;
    }
  }
  return ::testing::AssertionSuccess();
}

// Subdirectories and hidden entries are listed too. Sorting is needed because readdir promises no
// order and tests compare the whole list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string GreeterApp() { return GREETER_APP_BINARY; }
std::string Updatectl() { return UPDATECTL_BINARY; }
std::string TovProgram() { return TOV_BINARY; }

}  // namespace client_support

namespace client_support {
// Looks before checking the time, so a file already there is found even with 0 seconds. Existence
// is all it tells; the file may still be being written.
bool WaitForFile(const std::string& path, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!testing_support::FileExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace client_support

namespace client_support {

bool ServeInstead(const std::string& served, const std::string& release) {
  // The extra "sh" argument fills $0, which makes the served directory $1. The glob skips hidden
  // files, while "/." copies them. A subdirectory in the served directory makes rm fail, and then
  // nothing is copied.
  const char script[] = "rm -f \"$1\"/* && cp -a \"$2\"/. \"$1\"/";
  return testing_support::RunProgram({"/bin/sh", "-c", script, "sh", served, release}).exit_code ==
         0;
}

int CountRequests(const HttpServer& server, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : server.RequestLines()) {
    // The prefix needs its closing space to name one file: "GET /release.json" also counts the
    // requests for release.json.minisig.
    n += line.compare(0, prefix.size(), prefix) == 0;
  }
  return n;
}

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << line << "\" does not follow in:\n" << text;
    }
    // The search resumes after the match, so an entry given twice needs two separate occurrences.
    // Entries match anywhere in the text, not just as whole lines, and other text may stand
    // between them.
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace client_support
