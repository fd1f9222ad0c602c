// What the client library's tests share: a real HTTP server on 127.0.0.1 that serves byte ranges
// and misbehaves on request (range_server.py), the example application's release trees, a
// release of them made by the real tov and signed by the real minisign, and installations with
// the real updater.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "minisign_support.h"
#include "test_support.h"

namespace client_support {

// range_server.py serving the files of `root`, stopped on destruction.
class HttpServer {
 public:
  explicit HttpServer(const std::string& root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT/NAME".
  std::string Url(const std::string& name) const;
  // Replaces the server's faults (see range_server.py): "NAME FAULT [ARGUMENT] [times=N]" lines.
  void SetFaults(const std::string& lines);
  // Every request served so far, one line each in the order they arrived:
  // "GET /name range=... status=... sent=...". Settles the server first.
  std::string Requests() const;
  std::vector<std::string> RequestLines() const;
  // Waits until every request that the server has begun is in its log (the log line of a request
  // is written after its answer, so a client may be done before it is there).
  void Settle() const;

 private:
  testing_support::TempDir control_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// Puts the files of `release` in the served directory `served`, in place of those it held.
bool ServeInstead(const std::string& served, const std::string& release);

// How many requests `server` has served whose line starts with `prefix` ("GET /release.json").
int CountRequests(const HttpServer& server, const std::string& prefix);

// Whether `lines` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines);

// A release tree of the example application at `version`: examples/releases/<example> with the
// version in VERSION and greeter-app in bin/. Returns `dir`.
std::string MakeTree(const std::string& dir, const std::string& version,
                     const std::string& example);

// The release of greeter 2.0 from 1.0, made by "tov release --name greeter --sign", once per test
// program. The directory must not be changed: copy it to change it.
struct Release {
  std::string out;         // release.json and the packages
  std::string tree_1_0;    // the trees it was made from
  std::string tree_2_0;
  minisign_support::KeyPair keys;
  std::string delta = "greeter-1.0-to-2.0.tov";
  std::string full = "greeter-2.0-full.tov";
};
const Release& SignedRelease();

// Copies `from` to `to` (cp -a).
void CopyTree(const std::string& from, const std::string& to);

// An installation made from `tree` at `dir`, with the real updater as "updater" (and its strings
// file "updater.ini") and, when `key`
// is given, that public key as "updater.pub" (trusted by the updater and the example alike).
std::string MakeInstallation(const std::string& dir, const std::string& tree,
                             const std::string& key);

// Whether the installation `install` holds exactly the files of `tree` (contents and modes), less
// the updater, its strings and its key, and the version record of a signed update.
// With `updater_at_work`, the installation's lock file of an updater that is still at work (waiting
// for the application, say) is no difference.
::testing::AssertionResult SameFiles(const std::string& install, const std::string& tree,
                                     bool updater_at_work = false);

// The files of a directory (names, sorted); empty when it does not exist.
std::vector<std::string> Names(const std::string& dir);

// Runs `argv` as RunProgram does and waits, in addition, until every process that it started has
// ended, detached ones included (the updater it hands over to, the application the updater starts
// again...). Those still running after the timeout are killed, and the result says timed_out.
testing_support::RunResult RunAll(const std::vector<std::string>& argv,
                                  const testing_support::RunOptions& options = {});

std::string GreeterApp();
std::string Updatectl();
std::string TovProgram();

}  // namespace client_support

namespace client_support {
// Waits up to `seconds` for `path` to exist.
bool WaitForFile(const std::string& path, double seconds = 20);
}  // namespace client_support
