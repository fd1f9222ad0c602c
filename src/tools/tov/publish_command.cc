// tov publish: copies a release directory that tov release wrote to the directory that is served
// (a local directory, or HOST:DIR through rsync over SSH), in an order that never lets the served
// feed name a file that is missing or was replaced, and prunes the packages that no feed has
// listed for a while.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/feed.h"
#include "client/json.h"
#include "common/guards.h"
#include "common/io.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

extern char** environ;

namespace tov {
namespace {

const char kPublishUsage[] =
    "usage: tov publish [--prune-after DAYS] [--rsh COMMAND] RELEASE_DIR DEST\n"
    "  Publishes the release that tov release wrote into RELEASE_DIR: the packages its\n"
    "  release.json lists, with their signatures, then the feed, into DEST, a local directory\n"
    "  or HOST:DIR (rsync over SSH, as rsync reads it: a \":\" before the first \"/\"; the\n"
    "  server needs rsync 3.2.4 or later). The order keeps DEST consistent at every moment:\n"
    "    1. every package and signature is copied in (each file under a temporary name, made\n"
    "       durable, then renamed into place); when one would replace a file that DEST's\n"
    "       current feed lists with other content, that feed is removed first;\n"
    "    2. the current feed and its signatures are removed, the new feed's signatures put\n"
    "       in place, and the new feed last (nothing happens when the feed is unchanged);\n"
    "    3. packages that the feed no longer lists (and their signatures) are removed once\n"
    "       they have gone unlisted for DAYS days; until then clients that read an earlier\n"
    "       feed can still fetch them. DEST/.tov-publish-state remembers since when.\n"
    "  A run that stops anywhere (a kill, a lost connection) leaves DEST serving either the\n"
    "  earlier release or the new one, or no feed at all between the two feed steps; running\n"
    "  it again finishes the job. Files in DEST that are not packages are left alone.\n"
    "  --prune-after DAYS  the grace period before unlisted packages go (default 7; 0: at once)\n"
    "  --rsh COMMAND       the remote shell for HOST:DIR (rsync's -e; default ssh)\n";

const char kFeedName[] = "release.json";
const char kStateName[] = ".tov-publish-state";
// A file being copied in: the prefix and six random characters.
const char kTempPrefix[] = ".tov-publish-";
constexpr long kDefaultPruneDays = 7;
constexpr size_t kCopyBuffer = size_t{1} << 20;
constexpr size_t kMaxStateSize = size_t{1} << 20;

// Whether `name` belongs to `file`: the file itself or one of its companions ("FILE.minisig",
// "FILE.<more>.minisig").
bool BelongsTo(const std::string& name, const std::string& file) {
  return name == file || (name.size() > file.size() + 1 && name.compare(0, file.size(), file) == 0 &&
                          name[file.size()] == '.');
}

// A served directory: a local one, or one reached through rsync.
class Destination {
 public:
  virtual ~Destination() = default;
  // Readies the directory for one run: false with *error when it cannot be written now.
  virtual bool Begin(std::string*) { return true; }
  // The plain files at the top of the directory (hidden ones too), by name.
  virtual bool List(std::set<std::string>* names, std::string* error) = 0;
  // Reads the small file `name` (at most `limit` bytes), which List listed.
  virtual bool Read(const std::string& name, size_t limit, std::string* text,
                    std::string* error) = 0;
  // Puts each local file of `from` in place under its own name, each replacing what stood there
  // at once, durably.
  virtual bool Put(const std::vector<std::string>& from, std::string* error) = 0;
  // Removes the files `names`, durably.
  virtual bool Remove(const std::vector<std::string>& names, std::string* error) = 0;
};

// The last component of a path.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class LocalDestination : public Destination {
 public:
  explicit LocalDestination(std::string dir) : dir_(std::move(dir)) {}

  // One run at a time holds the directory (a lock on the directory itself, so that nothing is
  // added to what is served); the temporary files of a run that was cut short go.
  bool Begin(std::string* error) override {
    lock_ = UniqueFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock_.valid()) {
      *error = Cant("open", dir_);
      return false;
    }
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      *error = errno == EWOULDBLOCK ? "another tov publish is writing " + dir_
                                    : Cant("lock", dir_);
      return false;
    }
    std::set<std::string> names;
    if (!List(&names, error)) return false;
    std::vector<std::string> stale;
    for (const std::string& name : names) {
      if (name.size() == sizeof kTempPrefix - 1 + 6 && name.rfind(kTempPrefix, 0) == 0) {
        stale.push_back(name);
      }
    }
    return Remove(stale, error);
  }

  bool List(std::set<std::string>* names, std::string* error) override {
    UniqueDir dir(opendir(dir_.c_str()));
    if (!dir) {
      *error = Cant("read the directory", dir_);
      return false;
    }
    while (const dirent* e = readdir(dir.get())) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        names->insert(e->d_name);
      }
    }
    return true;
  }

  bool Read(const std::string& name, size_t limit, std::string* text,
            std::string* error) override {
    const std::string path = dir_ + "/" + name;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > limit) {
      *error = Cant("read", path);
      return false;
    }
    text->resize(static_cast<size_t>(st.st_size));
    if (ReadFull(fd.get(), &(*text)[0], text->size()) != static_cast<ssize_t>(text->size())) {
      *error = Cant("read", path);
      return false;
    }
    return true;
  }

  bool Put(const std::vector<std::string>& from, std::string* error) override {
    for (const std::string& source : from) {
      if (!PutOne(source, error)) return false;
    }
    return SyncPath(dir_, error);
  }

  bool Remove(const std::vector<std::string>& names, std::string* error) override {
    for (const std::string& name : names) {
      if (!RemoveIfThere(dir_ + "/" + name, error)) return false;
    }
    return names.empty() || SyncPath(dir_, error);
  }

 private:
  // Copies `source` to a temporary name in the directory, makes it durable, and renames it over
  // its own name.
  bool PutOne(const std::string& source, std::string* error) {
    const std::string to = dir_ + "/" + BaseName(source);
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
      *error = Cant("read", source);
      return false;
    }
    std::string temp = dir_ + "/" + kTempPrefix + "XXXXXX";
    UniqueFd out(mkostemp(&temp[0], O_CLOEXEC));
    if (!out.valid()) {
      *error = Cant("create a file in", dir_);
      return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    bool ok = true;
    for (;;) {
      const ssize_t n = ReadFull(in.get(), buffer.get(), kCopyBuffer);
      if (n < 0) {
        *error = Cant("read", source);
        ok = false;
        break;
      }
      if (n == 0) break;
      if (!WriteAll(out.get(), buffer.get(), static_cast<size_t>(n))) {
        *error = Cant("write", temp);
        ok = false;
        break;
      }
    }
    if (ok && (fchmod(out.get(), 0644) != 0 || fsync(out.get()) != 0 || out.reset() != 0)) {
      *error = Cant("write", temp);
      ok = false;
    }
    if (ok && std::rename(temp.c_str(), to.c_str()) != 0) {
      *error = Cant("rename into place", to);
      ok = false;
    }
    if (!ok) unlink(temp.c_str());
    return ok;
  }

  std::string dir_;
  UniqueFd lock_;
};

// Runs rsync with `args` (after "rsync"), its standard output into *out when given. False with
// *error naming the step when it fails.
bool RunRsync(const std::vector<std::string>& args, const std::string& step, std::string* out,
              std::string* error) {
  std::vector<char*> argv;
  std::string program = "rsync";
  argv.push_back(&program[0]);
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = "can't " + step + ": no pipe";
    return false;
  }
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "rsync", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    *error = "can't " + step + ": rsync cannot be started: " + std::strerror(rc);
    return false;
  }
  std::string output;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ReadFull(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "can't " + step + ": rsync failed (" +
             (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             ")";
    return false;
  }
  if (out) *out = output;
  return true;
}

// HOST:DIR through rsync. Each file that rsync writes goes to a temporary name and is renamed
// into place once whole (rsync's default), after an fsync (--fsync).
class RsyncDestination : public Destination {
 public:
  RsyncDestination(std::string remote, std::string rsh, std::string scratch)
      : remote_(std::move(remote)), scratch_(std::move(scratch)) {
    if (!remote_.empty() && remote_.back() != '/') remote_ += '/';
    if (!rsh.empty()) shell_ = {"-e", rsh};
  }

  bool List(std::set<std::string>* names, std::string* error) override {
    std::string listing;
    if (!Rsync({"--list-only", "--", remote_}, "list " + remote_, &listing, error)) return false;
    // "-rw-r--r--          8,743 2026/12/15 07:00:00 NAME": plain files start with "-".
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '-') continue;
      size_t at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find_first_not_of(' ', line.find(' ', at));
      }
      if (at != std::string::npos) names->insert(line.substr(at));
    }
    return true;
  }

  bool Read(const std::string& name, size_t limit, std::string* text,
            std::string* error) override {
    const std::string local = scratch_ + "/read";
    unlink(local.c_str());
    if (!Rsync({"--", remote_ + name, local}, "fetch " + remote_ + name, nullptr, error)) {
      return false;
    }
    LocalDestination here(scratch_);
    return here.Read("read", limit, text, error);
  }

  bool Put(const std::vector<std::string>& from, std::string* error) override {
    if (from.empty()) return true;
    std::vector<std::string> args = {"--times", "--chmod=F644", "--fsync", "--"};
    args.insert(args.end(), from.begin(), from.end());
    args.push_back(remote_);
    return Rsync(args, "copy to " + remote_, nullptr, error);
  }

  bool Remove(const std::vector<std::string>& names, std::string* error) override {
    if (names.empty()) return true;
    // An empty directory synchronised over the remote one with --delete, limited to the names.
    const std::string empty = scratch_ + "/empty";
    mkdir(empty.c_str(), 0700);
    std::vector<std::string> args = {"--recursive", "--delete"};
    for (const std::string& name : names) {
      if (name.find_first_of("*?[\\") != std::string::npos) {
        *error = "can't remove " + remote_ + name + ": the name holds a pattern character";
        return false;
      }
      args.push_back("--include=/" + name);
    }
    args.insert(args.end(), {"--exclude=*", "--", empty + "/", remote_});
    return Rsync(args, "remove files in " + remote_, nullptr, error);
  }

 private:
  bool Rsync(std::vector<std::string> args, const std::string& step, std::string* out,
             std::string* error) {
    args.insert(args.begin(), shell_.begin(), shell_.end());
    return RunRsync(args, step, out, error);
  }

  std::string remote_;
  std::string scratch_;
  std::vector<std::string> shell_;
};

// A feed's files: each package's file name with its SHA-256.
using FeedFiles = std::map<std::string, std::string>;

// The links of the feed's chains of deltas (packages of earlier releases that the release
// copied in) are listed files too: published with it, and never pruned while it lists them.
void AddChainFiles(const updater_feed& feed, FeedFiles* files) {
  for (const updater_feed::Chain& chain : feed.chains) {
    for (const updater_feed::Entry& link : chain.links) (*files)[link.file] = link.sha256;
  }
}

// Reads the feed text `text` (from `shown_as`) as a client would, into its package files.
bool ReadFeed(const std::string& text, const std::string& shown_as, FeedFiles* files,
              std::string* error) {
  updater_client::JsonValue root;
  std::string why;
  const updater_client::JsonValue* app = nullptr;
  if (updater_client::ParseJson(text, &root, &why)) app = root.Find("app");
  updater_feed feed;
  const updater_client::Error e = updater_client::ParseFeed(
      text, shown_as, app && app->type == updater_client::JsonValue::kString ? app->string : "",
      &feed);
  if (e.code != UPDATER_OK) {
    *error = e.message;
    return false;
  }
  for (const updater_feed::Entry& entry : feed.entries) (*files)[entry.file] = entry.sha256;
  AddChainFiles(feed, files);
  return true;
}

// The state file: "SINCE NAME" lines, SINCE the time (seconds) since when the package NAME has
// not been listed.
std::map<std::string, long long> ParseState(const std::string& text) {
  std::map<std::string, long long> since;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= line.size()) continue;
    char* end = nullptr;
    const long long t = std::strtoll(line.c_str(), &end, 10);
    if (end != line.c_str() + space) continue;
    since[line.substr(space + 1)] = t;
  }
  return since;
}

// Whether `name` is the name of a package (what pruning may remove).
bool IsPackageName(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".tov") == 0;
}

int Publish(const std::string& release_dir, Destination* dest, long prune_days,
            const std::string& scratch) {
  std::string error;
  // The release: its feed, read as clients read it, and the files it lists, checked.
  const std::string feed_path = release_dir + "/" + kFeedName;
  std::string feed_text;
  {
    LocalDestination release(release_dir);
    if (!release.Read(kFeedName, updater_client::kMaxFeedSize, &feed_text, &error)) {
      return Fail(error + " (is " + release_dir + " a directory that tov release wrote?)");
    }
  }
  FeedFiles listed;
  if (!ReadFeed(feed_text, feed_path, &listed, &error)) return Fail(error);
  std::set<std::string> here;
  {
    LocalDestination release(release_dir);
    if (!release.List(&here, &error)) return Fail(error);
  }
  std::vector<std::string> packages, feed_files;  // paths in RELEASE_DIR
  for (const std::string& name : here) {
    if (BelongsTo(name, kFeedName)) {
      if (name != kFeedName) feed_files.push_back(release_dir + "/" + name);
      continue;
    }
    for (const auto& entry : listed) {
      if (BelongsTo(name, entry.first)) packages.push_back(release_dir + "/" + name);
    }
  }
  for (const auto& entry : listed) {
    if (!here.count(entry.first)) return Fail(release_dir + "/" + entry.first + " is missing");
  }
  feed_files.push_back(feed_path);  // the feed last

  if (!dest->Begin(&error)) return Fail(error);
  // What the destination serves now.
  std::set<std::string> served;
  if (!dest->List(&served, &error)) return Fail(error);
  FeedFiles served_listed;
  std::string served_feed;
  bool served_feed_sound = false;
  if (served.count(kFeedName)) {
    // A feed that cannot be fetched stops the run; one that is not sound is replaced.
    if (!dest->Read(kFeedName, updater_client::kMaxFeedSize, &served_feed, &error)) {
      return Fail(error);
    }
    served_feed_sound = ReadFeed(served_feed, kFeedName, &served_listed, &error);
    if (!served_feed_sound) Warn("the feed served now is not sound: " + error);
  }
  std::vector<std::string> served_feed_files;
  for (const std::string& name : served) {
    if (BelongsTo(name, kFeedName)) served_feed_files.push_back(name);
  }

  // 1. The packages. One whose name the served feed lists with other content would be replaced
  //    under it: that feed goes first.
  bool feed_removed = false;
  for (const auto& entry : listed) {
    auto old = served_listed.find(entry.first);
    if (old != served_listed.end() && old->second != entry.second && !feed_removed) {
      if (!dest->Remove(served_feed_files, &error)) return Fail(error);
      feed_removed = true;
    }
  }
  if (!dest->Put(packages, &error)) return Fail(error);

  // 2. The feed, unless the one served is this one with the same signatures.
  bool same_feed = !feed_removed && served_feed_sound && served_feed == feed_text &&
                   served_feed_files.size() == feed_files.size();
  for (size_t i = 0; same_feed && i + 1 < feed_files.size(); ++i) {
    const std::string name = BaseName(feed_files[i]);
    std::string theirs, ours;
    LocalDestination release(release_dir);
    same_feed = served.count(name) && dest->Read(name, 65536, &theirs, &error) &&
                release.Read(name, 65536, &ours, &error) && theirs == ours;
  }
  if (!same_feed) {
    if (!feed_removed && !dest->Remove(served_feed_files, &error)) return Fail(error);
    // Signatures first, each a file of its own; the feed in a step of its own after them.
    std::vector<std::string> signatures(feed_files.begin(), feed_files.end() - 1);
    if (!dest->Put(signatures, &error) || !dest->Put({feed_path}, &error)) return Fail(error);
  }

  // 3. Pruning: packages that no feed lists, once unlisted for the grace period.
  served.clear();
  if (!dest->List(&served, &error)) return Fail(error);
  std::map<std::string, long long> since;
  if (served.count(kStateName)) {
    std::string text;
    if (!dest->Read(kStateName, kMaxStateSize, &text, &error)) return Fail(error);
    since = ParseState(text);
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  std::map<std::string, long long> kept_since;
  std::vector<std::string> doomed;
  for (const std::string& name : served) {
    if (!IsPackageName(name) || listed.count(name)) continue;
    auto s = since.find(name);
    const long long first = s == since.end() ? now : s->second;
    if (now - first >= prune_days * 86400LL) {
      for (const std::string& other : served) {
        if (BelongsTo(other, name)) doomed.push_back(other);
      }
    } else {
      kept_since[name] = first;
    }
  }
  if (kept_since != since) {
    std::string text;
    for (const auto& [name, t] : kept_since) text += std::to_string(t) + " " + name + "\n";
    const std::string state = scratch + "/" + kStateName;
    if (!WriteWholeFile(state, text.data(), text.size(), 0644)) {
      return Fail(Cant("write", state));
    }
    if (!dest->Put({state}, &error)) return Fail(error);
  }
  if (!dest->Remove(doomed, &error)) return Fail(error);

  std::printf("published %zu package file(s) and the feed%s; %zu file(s) pruned, %zu package(s) "
              "unlisted and kept for now\n",
              packages.size(), same_feed ? " (unchanged)" : "", doomed.size(), kept_since.size());
  return 0;
}

}  // namespace

int PublishCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kPublishUsage,
                              {{"--prune-after", "DAYS"}, {"--rsh", "COMMAND"}}, 2, 2, &line);
  if (done >= 0) return done;
  long prune_days = kDefaultPruneDays;
  if (line.Has("--prune-after")) {
    const std::string text = line.Get("--prune-after");
    char* end = nullptr;
    prune_days = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || prune_days < 0 || prune_days > 36500) {
      return UsageError(kPublishUsage, "--prune-after needs a whole number of days: " + text);
    }
  }
  const std::string release_dir = line.words[0], dest = line.words[1];
  ScratchDir scratch("", "tov-publish-");
  if (!scratch.ok()) return Fail(Cant("create a scratch directory in", "$TMPDIR"));
  // rsync's rule: a ":" before the first "/" makes HOST:DIR.
  const size_t colon = dest.find(':');
  const bool remote = colon != std::string::npos && colon < dest.find('/');
  if (!remote && line.Has("--rsh")) return UsageError(kPublishUsage, "--rsh needs HOST:DIR");
  if (remote) {
    RsyncDestination rsync(dest, line.Get("--rsh"), scratch.path());
    return Publish(release_dir, &rsync, prune_days, scratch.path());
  }
  struct stat st;
  if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(dest + " is not a directory");
  }
  LocalDestination local(dest);
  return Publish(release_dir, &local, prune_days, scratch.path());
}

}  // namespace tov
