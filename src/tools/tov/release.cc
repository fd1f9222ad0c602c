// release: the packages that bring every earlier version of an application to a new release, each
// proven, optionally signed with the versions in its signed comment, and the release feed that
// lists them for the application.
#include <fcntl.h>
#include <sodium.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "common/version.h"
#include "signature/signature.h"
#include "tools/common/memory_gate.h"
#include "tools/common/parallel_for.h"
#include "tools/tov/commands.h"
#include "tools/tov/minisign_signer.h"
#include "tools/tov/package.h"
#include "tools/tov/publish.h"
#include "tools/tov/release_chains.h"
#include "tools/tov/tool_util.h"
#include "client/feed.h"
#include "feed_content.h"

namespace tov {
namespace {

const char kReleaseUsage[] =
    "usage: tov release [-j JOBS] [--name APP] [--sign SECKEY]... [--password-file FILE]...\n"
    "                   [--expires DAYS] [--codec CODEC] [--quiet] [--no-patch-from]\n"
    "                   [--channel NAME] [--notes TEXT | --notes-file FILE] [--notes-url URL]\n"
    "                   [--critical] [--minimum-version VERSION] [--rollout PERCENT]\n"
    "                   [--previous DIR]...\n"
    "                   NEW_VERSION NEW_DIR OUT_DIR [BASE_VERSION BASE_DIR]...\n"
    "  Writes into OUT_DIR the packages that bring installations of the earlier versions to\n"
    "  NEW_DIR, the release NEW_VERSION of the application APP, and the feed that lists them:\n"
    "    APP-NEW-full.tov     puts every file, link and directory of NEW_DIR in place over\n"
    "                         whatever stands there, and removes whatever of a BASE_DIR NEW_DIR\n"
    "                         lacks: it brings each earlier version to NEW_VERSION\n"
    "    APP-BASE-to-NEW.tov  the delta from one earlier version, as tov package makes it; kept\n"
    "                         only when it is smaller than 90% of the full package\n"
    "    release.json         the feed: NEW_VERSION and, for each package, its kind, base\n"
    "                         version, file name, size, SHA-256 and signature file\n"
    "  An epoch's \":\" is written \"_\" in file names. Every package is proven as tov package\n"
    "  proves it: a delta on a copy of its BASE_DIR, the full package on a copy of each BASE_DIR\n"
    "  (of an empty directory when no base is given). Nothing in OUT_DIR changes until every\n"
    "  package is proven and signed; then the packages are renamed into place, and the feed last.\n"
    "  The same inputs give the same bytes. Publish OUT_DIR as it stands, release.json last:\n"
    "  the application reads the feed, takes the delta whose base is its installed version (or\n"
    "  else the full package), checks its size and SHA-256, and hands it with its signature to\n"
    "  the updater as update.tov and update.tov.minisig. See docs/release-feed.md.\n"
    "  --name APP          the application's name (default \"app\"): letters, digits, . _ + -\n"
    "  --codec C           compress items with C: bzip2 (the default, read by every updater), xz\n"
    "                      or zstd (read by updaters that know them), or smallest: per item the\n"
    "                      smallest of the three\n"
    "  --sign SECKEY       sign each package with this minisign secret key into PACKAGE.minisig\n"
    "                      (prehashed, as minisign -S does), with the trusted comment\n"
    "                      \"tov-release 1 app=APP version=NEW [base=BASE] kind=full|delta\"\n"
    "                      Given again (a change of keys), each further key signs into\n"
    "                      PACKAGE.KEYID.minisig (KEYID: 16 hex digits), and the feed lists\n"
    "                      every signature; PACKAGE.minisig stays the first key's\n"
    "  --expires DAYS      with --sign: the feed's signature, release.json.minisig (the first\n"
    "                      key's; release.json.KEYID.minisig for each further key), says that\n"
    "                      the feed expires DAYS days after it was issued (default 30, at most\n"
    "                      3650); its trusted comment is \"tov-feed 1 app=APP version=NEW\n"
    "                      issued=SECONDS expires=SECONDS\". It is issued now, or at\n"
    "                      SOURCE_DATE_EPOCH when that is set\n"
    "  --password-file F   the password of an encrypted key, the first line of F; without it\n"
    "                      tov asks on the terminal. Once: for every encrypted key; or once per\n"
    "                      --sign, in the same order\n"
    "  -j JOBS             files diffed at once, over all packages (default: all cores)\n"
    "  -q, --quiet         no progress on standard error (warnings and errors only); progress\n"
    "                      is a bar on a terminal, else a line per package and step\n"
    "  --no-patch-from     deltas add renamed files whole, as tov package --no-patch-from does\n"
    "                      (for updaters older than patch-from lines)\n"
    "  What the feed says of the release (optional keys; a client that predates them reads\n"
    "  the feed as before):\n"
    "  --channel NAME      the feed of the channel NAME (lower-case letters, digits and -),\n"
    "                      published in a directory of its own (OUT_DIR is the channel's);\n"
    "                      \"stable\", the default, writes the feed as without the option. With\n"
    "                      --sign the feed's signed comment names the channel too\n"
    "  --notes TEXT        release notes (UTF-8, at most 64 KiB), or --notes-file FILE\n"
    "  --notes-url URL     where the notes are, http:// or https://\n"
    "  --critical          marks the release critical\n"
    "  --minimum-version V installations older than V cannot update to this release (they are\n"
    "                      told so and download nothing); no BASE_VERSION may be older,\n"
    "                      and --previous lists no chain from an older version\n"
    "  --rollout PERCENT   a staged rollout: only PERCENT (0 to 100) of the installations see\n"
    "                      the release, each by a random number it drew once\n"
    "  --previous DIR      an earlier release's directory, as tov release wrote it (its\n"
    "                      release.json and packages; given once per earlier release): for each\n"
    "                      earlier version without a kept delta, the feed lists the cheapest\n"
    "                      chain of their deltas that ends in a delta of this release, when the\n"
    "                      chain is under 70% of the full package and proven on the version's\n"
    "                      tree (a BASE_DIR, or the tree its own release's full package makes);\n"
    "                      its links are copied into OUT_DIR\n"
    "  Versions are written as Debian writes them, [EPOCH:]UPSTREAM[-REVISION]: letters, digits\n"
    "  and . + ~ -, starting with a digit, at most 64 characters; they are ordered as dpkg\n"
    "  orders them (1.9 < 1.10, 2.0~rc1 < 2.0). Each BASE_VERSION must be older than\n"
    "  NEW_VERSION, and no two of them the same version.\n";

const char kFeedName[] = "release.json";
// How long a signed feed is valid by default, and at most, in days.
constexpr long long kDefaultExpiryDays = 30;
constexpr long long kMaxExpiryDays = 3650;
constexpr long long kSecondsPerDay = 86400;
// A delta is kept when it is smaller than this share of the full package, in percent.
constexpr uint64_t kDeltaKeepPercent = 90;

struct Release {
  std::string version;
  std::string dir;  // absolute
  Tree tree;
};

// One package of the release, from its plan to its place in OUT_DIR.
struct Package {
  const Release* base = nullptr;  // null for the full package
  std::string file_name;
  std::string old_dir;  // the tree the plan was made against; for the full package, unused
  PackagePlan plan;
  size_t items = 0;  // the items it needs made
  std::atomic<size_t> items_left{0};
  std::mutex errors_mutex;  // guards plan.errors while items are made
  uint64_t size = 0;
  std::string sha256;  // hex
  bool kept = true;
  bool signed_package = false;
  // Its signatures by the second and further keys: the key id (16 hex digits) and the file name.
  std::vector<std::pair<std::string, std::string>> other_signatures;
  std::string first_key_id;  // the key id of PACKAGE.minisig's key, when signed
};

// "2.0" as it stands in a file name: an epoch's ":" becomes "_", which no version holds.
std::string FileVersion(std::string version) {
  std::replace(version.begin(), version.end(), ':', '_');
  return version;
}

// What a release run says while it builds. On a terminal: "[####    ] done/total files,
// proven/packages packages proven", redrawn in place. Otherwise (a log, a CI job): one plain line
// when the work starts and one per package and step, so that a long run shows where it is.
// Nothing with --quiet.
class ReleaseProgress {
 public:
  ReleaseProgress(size_t files, size_t packages, bool quiet)
      : files_(files), packages_(packages), tty_(!quiet && isatty(STDERR_FILENO) == 1),
        lines_(!quiet && !tty_) {
    if (lines_) {
      std::fprintf(stderr, "tov: making %zu item(s) for %zu package(s)\n", files, packages);
    }
    Draw();
  }
  ~ReleaseProgress() {
    if (tty_) std::fputs("\n", stderr);
  }
  void FileDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++files_done_;
    Draw();
  }
  // The last item of `package`, which has `items` of them, is made.
  void ItemsDone(const std::string& package, size_t items) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_) std::fprintf(stderr, "tov: %s: %zu item(s) made\n", package.c_str(), items);
  }
  void PackageDone(const std::string& package, bool proven) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++packages_done_;
    if (lines_) {
      std::fprintf(stderr, "tov: %s: %s (%zu/%zu)\n", package.c_str(),
                   proven ? "written and proven" : "failed", packages_done_, packages_);
    }
    Draw();
  }

 private:
  void Draw() {
    if (!tty_) return;
    const size_t width = 30, filled = files_ ? width * files_done_ / files_ : width;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %zu/%zu packages proven",
                 std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(),
                 files_done_, files_, packages_done_, packages_);
  }
  std::mutex mutex_;
  size_t files_, packages_, files_done_ = 0, packages_done_ = 0;
  bool tty_, lines_;
};

// The command line, checked.
struct Options {
  int jobs = 0;
  bool quiet = false;
  CodecChoice codec = CodecChoice::kBzip2;
  bool pair_renamed = true;
  std::string app = "app";
  std::vector<std::string> key_paths, password_files;
  long long expiry_days = kDefaultExpiryDays;
  std::string new_version, new_dir, out_dir;
  std::vector<std::pair<std::string, std::string>> bases;  // version, directory
  updater_client::FeedContent content;  // the feed's optional keys
  std::vector<std::string> previous_dirs;  // --previous: earlier releases
};

// The options of what the feed says beyond its packages, into options->content. Returns -1 when
// they are good, else the exit code.
int ParseContentOptions(const CommandLine& line, Options* options) {
  auto usage_error = [](const std::string& message) { return UsageError(kReleaseUsage, message); };
  updater_client::FeedContent& content = options->content;
  if (line.Has("--channel")) {
    const std::string channel = line.Get("--channel");
    if (const char* why = ChannelProblem(channel.c_str())) {
      return usage_error("the channel \"" + channel + "\" " + why);
    }
    if (!IsDefaultChannel(channel.c_str())) content.channel = channel;
  }
  if (line.Has("--notes") && line.Has("--notes-file")) {
    return usage_error("--notes and --notes-file are two ways of giving the same notes: give one");
  }
  if (line.Has("--notes")) content.notes = line.Get("--notes");
  if (line.Has("--notes-file")) {
    // One byte past the limit is enough to refuse a file that is too long (or endless, as a
    // device or a pipe may be).
    const std::string path = line.Get("--notes-file");
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> data(updater_client::kMaxNotesSize + 1);
    const ssize_t n = fd.valid() ? ReadFull(fd.get(), data.data(), data.size()) : -1;
    if (n < 0) return Fail(Cant("read", path));
    content.notes.assign(data.data(), static_cast<size_t>(n));
  }
  if (const char* why = updater_client::NotesProblem(content.notes)) {
    return usage_error(std::string("the notes ") + why);
  }
  if (line.Has("--notes-url")) {
    content.notes_url = line.Get("--notes-url");
    if (const char* why = updater_client::NotesUrlProblem(content.notes_url)) {
      return usage_error("the notes URL " + content.notes_url + " " + why);
    }
  }
  content.critical = line.Has("--critical");
  if (line.Has("--minimum-version")) {
    content.minimum_version = line.Get("--minimum-version");
    if (const char* why = VersionProblem(content.minimum_version.c_str())) {
      return usage_error("the minimum version \"" + content.minimum_version + "\" " + why);
    }
  }
  if (line.Has("--rollout")) {
    const std::string percent = line.Get("--rollout");
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(percent.c_str(), &end, 10);
    if (percent.empty() || percent[0] < '0' || percent[0] > '9' || *end != '\0' || errno != 0 ||
        value > 100) {
      return usage_error("--rollout needs a whole percentage from 0 to 100: " + percent);
    }
    content.rollout = static_cast<int>(value);
  }
  return -1;
}

// The minimum version against the versions: older than the new one, and not newer than any
// base (a delta from a base that cannot update would never be taken).
int CheckMinimumVersion(const Options& options) {
  const std::string& minimum = options.content.minimum_version;
  if (minimum.empty()) return -1;
  auto usage_error = [](const std::string& message) { return UsageError(kReleaseUsage, message); };
  if (CompareVersions(minimum.c_str(), options.new_version.c_str()) >= 0) {
    return usage_error("the minimum version " + minimum + " is not older than the new version " +
                       options.new_version + ": no installation could update to it");
  }
  for (const auto& base : options.bases) {
    if (CompareVersions(base.first.c_str(), minimum.c_str()) < 0) {
      return usage_error("the base version " + base.first + " is older than the minimum version " +
                         minimum + ": its installations cannot update to this release");
    }
  }
  return -1;
}

// Parses the command line. Returns -1 when it is good, else the exit code (0 after -h).
int ParseOptions(int argc, char** argv, Options* options) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kReleaseUsage,
                              {{"-j", "JOBS"}, {"--name", "APP"}, {"--codec", "CODEC"},
                               {"--sign", "SECKEY"}, {"--password-file", "FILE"},
                               {"--expires", "DAYS"}, {"--quiet", nullptr}, {"-q", nullptr},
                               {"--no-patch-from", nullptr}, {"--channel", "NAME"},
                               {"--notes", "TEXT"}, {"--notes-file", "FILE"},
                               {"--notes-url", "URL"}, {"--critical", nullptr},
                               {"--minimum-version", "VERSION"}, {"--rollout", "PERCENT"},
                               {"--previous", "DIR"}},
                              3, SIZE_MAX, &line);
  if (done >= 0) return done;
  auto usage_error = [](const std::string& message) { return UsageError(kReleaseUsage, message); };
  options->jobs = tools::DefaultJobs();
  if (line.Has("-j") && !tools::ParseJobs(line.Get("-j"), &options->jobs)) {
    return usage_error("-j needs a whole number from 1 to 4096: " + line.Get("-j"));
  }
  if (line.Has("--codec") && !ParseCodecChoice(line.Get("--codec").c_str(), &options->codec)) {
    return usage_error("unknown codec: " + line.Get("--codec"));
  }
  options->pair_renamed = !line.Has("--no-patch-from");
  options->app = line.Get("--name", options->app);
  options->quiet = line.Has("--quiet") || line.Has("-q");
  options->key_paths = line.GetAll("--sign");
  options->password_files = line.GetAll("--password-file");
  options->previous_dirs = line.GetAll("--previous");
  const std::vector<std::string>& words = line.words;
  if ((words.size() - 3) % 2 != 0) {
    return usage_error("release needs NEW_VERSION NEW_DIR OUT_DIR, then a BASE_VERSION and a "
                       "BASE_DIR for each earlier version");
  }
  if (!options->password_files.empty() && options->key_paths.empty()) {
    return usage_error("--password-file needs --sign");
  }
  if (options->password_files.size() > 1 &&
      options->password_files.size() != options->key_paths.size()) {
    return usage_error("--password-file is given once for every key, or once per --sign (" +
                       std::to_string(options->key_paths.size()) + " keys, " +
                       std::to_string(options->password_files.size()) + " password files)");
  }
  if (line.Has("--expires")) {
    const std::string days = line.Get("--expires");
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(days.c_str(), &end, 10);
    if (days.empty() || days[0] < '0' || days[0] > '9' || *end != '\0' || errno != 0 ||
        value < 1 || value > kMaxExpiryDays) {
      return usage_error("--expires needs a whole number of days from 1 to " +
                         std::to_string(kMaxExpiryDays) + ": " + days);
    }
    if (options->key_paths.empty()) return usage_error("--expires needs --sign");
    options->expiry_days = value;
  }
  if (options->key_paths.size() > kMaxTrustedKeys) {
    return usage_error("at most " + std::to_string(kMaxTrustedKeys) + " keys sign a release");
  }
  if (const char* why = AppNameProblem(options->app.c_str())) {
    return usage_error("the application name \"" + options->app + "\" " + why);
  }
  if (int code = ParseContentOptions(line, options); code >= 0) return code;
  options->new_version = words[0];
  options->new_dir = words[1];
  options->out_dir = words[2];
  for (size_t i = 3; i < words.size(); i += 2) options->bases.emplace_back(words[i], words[i + 1]);

  std::vector<std::string> versions{options->new_version};
  for (const auto& base : options->bases) versions.push_back(base.first);
  for (const std::string& v : versions) {
    if (const char* why = VersionProblem(v.c_str())) {
      return usage_error("the version \"" + v + "\" " + why);
    }
  }
  const std::string& new_version = options->new_version;
  for (size_t i = 0; i < options->bases.size(); ++i) {
    const std::string& v = options->bases[i].first;
    int order = CompareVersions(v.c_str(), new_version.c_str());
    if (order == 0) {
      return usage_error("the base version " + v + " is the new version " + new_version +
                         ": a release has no package from itself");
    }
    if (order > 0) {
      return usage_error("the base version " + v + " is newer than the new version " +
                         new_version + ": the updater does not go back to older versions");
    }
    for (size_t j = 0; j < i; ++j) {
      const std::string& w = options->bases[j].first;
      if (CompareVersions(v.c_str(), w.c_str()) == 0) {
        return usage_error(v == w ? "the base version " + v + " is given twice"
                                  : "the base versions " + w + " and " + v +
                                        " are the same version");
      }
    }
  }
  return CheckMinimumVersion(*options);
}

// The absolute, resolved path of an existing directory.
bool ResolveDir(const std::string& dir, std::string* resolved, std::string* error) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *error = Cant("examine", dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  char buf[PATH_MAX];
  if (!realpath(dir.c_str(), buf)) {
    *error = Cant("resolve", dir);
    return false;
  }
  *resolved = buf;
  return true;
}

// The absolute path that `dir` names, or will name once created: its deepest existing ancestor
// resolved, and the missing components after it.
bool ResolvePlannedDir(const std::string& dir, std::string* resolved, std::string* error) {
  std::string existing = dir.empty() ? "." : dir;
  std::vector<std::string> missing;  // innermost first
  for (;;) {
    struct stat st;
    if (lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      *error = Cant("examine", existing);
      return false;
    }
    size_t slash = existing.find_last_of('/');
    std::string name = slash == std::string::npos ? existing : existing.substr(slash + 1);
    if (name == "..") {
      *error = dir + ": a directory to create may not hold \"..\" components";
      return false;
    }
    if (!name.empty() && name != ".") missing.push_back(name);
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
  }
  char buf[PATH_MAX];
  if (!realpath(existing.c_str(), buf)) {
    *error = Cant("resolve", existing);
    return false;
  }
  *resolved = buf;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (resolved->back() != '/') *resolved += '/';
    *resolved += *name;
  }
  return true;
}

bool Inside(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// The plan of the full package: every file, link and directory of the new tree put in place over
// whatever stands there, and every path of any base that the new tree lacks removed (a directory
// once it holds nothing but what the update removed), so that it turns each base, and any other
// earlier installation whose files the bases name, into the new tree. Errors name the base.
bool MakeFullPlan(const std::vector<Release>& bases, const Release& empty, const Release& release,
                  PackagePlan* plan) {
  std::vector<const Release*> from;
  for (const Release& b : bases) from.push_back(&b);
  if (from.empty()) from.push_back(&empty);
  std::map<std::string, PackageLine> removes, others;
  std::set<std::string> warnings;
  for (const Release* base : from) {
    PackagePlan one;
    MakePlan(base->dir, base->tree, release.dir, release.tree, true, &one);
    std::string prefix = base == &empty ? "" : "from " + base->version + ": ";
    for (const std::string& e : one.errors) plan->errors.push_back(prefix + e);
    for (const std::string& w : one.warnings) warnings.insert(w);
    for (PackageLine& l : one.lines) {
      auto& into = l.kind == LineKind::kRemove ? removes : others;
      into.emplace(l.path, std::move(l));
    }
  }
  // The deepest first: a directory has lost what it holds before its own turn. Every removal of a
  // full package is a "remove-over", whatever the path is in one base or another.
  for (auto it = removes.rbegin(); it != removes.rend(); ++it) {
    plan->lines.push_back(std::move(it->second));
  }
  for (auto& [path, line] : others) plan->lines.push_back(std::move(line));
  plan->warnings.assign(warnings.begin(), warnings.end());
  return plan->errors.empty();
}

// Hashes a file: SHA-256 for the feed and BLAKE2b-512 for its signature, in one read.
bool HashFile(const std::string& path, std::string* sha256_hex, unsigned char* blake2b,
              std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = Cant("open", path);
    return false;
  }
  crypto_hash_sha256_state sha;
  crypto_generichash_state b2;
  crypto_hash_sha256_init(&sha);
  crypto_generichash_init(&b2, nullptr, 0, kBlake2b512Size);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      *error = Cant("read", path);
      return false;
    }
    crypto_hash_sha256_update(&sha, buf.data(), static_cast<size_t>(n));
    crypto_generichash_update(&b2, buf.data(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < buf.size()) break;  // the end of the file
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  crypto_generichash_final(&b2, blake2b, kBlake2b512Size);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  *sha256_hex = hex;
  return true;
}

// Signs the file at `path` (whose BLAKE2b-512 digest is `blake2b`) into `signature_path` with the
// trusted comment `trusted`, and checks the result as the updater would.
bool SignFile(const SigningKey& key, const std::string& path, const std::string& signature_path,
              const std::string& file_name, const unsigned char* blake2b, const char* trusted,
              std::string* error) {
  std::string text = key.SignDigest(blake2b, trusted, "signature of " + file_name +
                                                          " by tov release");
  if (!WriteWholeFile(signature_path, text.data(), text.size(), 0644)) {
    *error = Cant("write", signature_path);
    return false;
  }
  char reason[kSignatureReasonSize];
  MinisignSignature signature;
  UniqueFile stream(std::fopen(path.c_str(), "rb"));
  if (!stream) {
    *error = Cant("open", path);
    return false;
  }
  if (LoadSignature(signature_path.c_str(), &signature, reason) != STATUS_OK ||
      VerifySignedStream(key.PublicKey(), signature, stream.get(), reason) != STATUS_OK) {
    *error = "the signature just made for " + file_name + " does not verify: " + reason;
    return false;
  }
  return SyncPath(signature_path, error);
}

// Signs the package at `path` into `signature_path`, with its versions in the trusted comment.
bool SignPackage(const SigningKey& key, const std::string& path, const std::string& signature_path,
                 const std::string& file_name, const unsigned char* blake2b,
                 const ReleaseComment& comment, std::string* error) {
  char trusted[512];
  if (!FormatReleaseComment(comment, trusted, sizeof trusted)) {
    *error = "can't form the trusted comment of " + file_name;
    return false;
  }
  return SignFile(key, path, signature_path, file_name, blake2b, trusted, error);
}

// The file name of a signature of `file_name` by the `index`th key (with key id `key_id`):
// FILE.minisig for the first, FILE.KEYID.minisig for the others.
std::string SignatureName(const std::string& file_name, size_t index, const std::string& key_id) {
  return index == 0 ? file_name + ".minisig" : file_name + "." + key_id + ".minisig";
}

// JSON string: the names and versions hold no character that needs escaping, but the feed does
// not depend on that.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The feed's optional keys that are not their defaults, each a line after "version" (nothing
// for a release that sets none, whose feed stays as before they existed).
std::string FeedContentText(const updater_client::FeedContent& content) {
  std::string text;
  if (!content.channel.empty()) text += "  \"channel\": " + JsonString(content.channel) + ",\n";
  if (content.critical) text += "  \"critical\": true,\n";
  if (!content.minimum_version.empty()) {
    text += "  \"minimum_version\": " + JsonString(content.minimum_version) + ",\n";
  }
  if (content.rollout != 100) {
    text += "  \"rollout\": " + std::to_string(content.rollout) + ",\n";
  }
  if (!content.notes.empty()) text += "  \"notes\": " + JsonString(content.notes) + ",\n";
  if (!content.notes_url.empty()) {
    text += "  \"notes_url\": " + JsonString(content.notes_url) + ",\n";
  }
  return text;
}

std::string FeedText(const Options& options, const std::vector<Package*>& kept) {
  std::string text = "{\n";
  text += "  \"format\": \"tov-release-feed\",\n";
  text += "  \"format_version\": 1,\n";
  text += "  \"app\": " + JsonString(options.app) + ",\n";
  text += "  \"version\": " + JsonString(options.new_version) + ",\n";
  text += FeedContentText(options.content);
  text += "  \"packages\": [";
  for (size_t i = 0; i < kept.size(); ++i) {
    const Package& p = *kept[i];
    text += i ? ",\n" : "\n";
    text += "    {\n";
    text += std::string("      \"kind\": ") + (p.base ? "\"delta\"" : "\"full\"") + ",\n";
    text += "      \"base\": " + (p.base ? JsonString(p.base->version) : "null") + ",\n";
    text += "      \"file\": " + JsonString(p.file_name) + ",\n";
    text += "      \"size\": " + std::to_string(p.size) + ",\n";
    text += "      \"sha256\": " + JsonString(p.sha256) + ",\n";
    text += "      \"signature\": " +
            (p.signed_package ? JsonString(p.file_name + ".minisig") : "null");
    // Signed by several keys: every signature with its key's id, the first key's first.
    if (!p.other_signatures.empty()) {
      text += ",\n      \"signatures\": [\n";
      text += "        {\"key_id\": " + JsonString(p.first_key_id) +
              ", \"file\": " + JsonString(p.file_name + ".minisig") + "}";
      for (const auto& [key_id, file] : p.other_signatures) {
        text += ",\n        {\"key_id\": " + JsonString(key_id) +
                ", \"file\": " + JsonString(file) + "}";
      }
      text += "\n      ]";
    }
    text += "\n";
    text += "    }";
  }
  text += "\n  ]\n}\n";
  return text;
}

// Builds the items of every package on `jobs` threads, largest files first over all packages;
// each package is written and proven by the thread that makes its last item.
void BuildPackages(const std::vector<std::unique_ptr<Package>>& packages, const Release& release,
                   const std::vector<Release>& bases, const Release& empty,
                   const std::string& work_dir, CodecChoice codec, int jobs, bool quiet) {
  struct Task {
    Package* package;
    PackageLine* line;  // null: a package without items, only to be written and proven
    uint64_t size;
  };
  std::vector<Task> tasks;
  for (const auto& p : packages) {
    FindSharedPairs(p->old_dir, release.dir, &p->plan);
    size_t items = 0;
    for (PackageLine& l : p->plan.lines) {
      if (!NeedsItem(l)) continue;
      auto e = release.tree.find(l.path);
      tasks.push_back({p.get(), &l, e == release.tree.end() ? 0 : e->second.size});
      ++items;
    }
    p->items_left = items;
    p->items = items;
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.size > b.size; });
  const size_t files = tasks.size();
  for (const auto& p : packages) {
    if (p->items_left == 0) tasks.push_back({p.get(), nullptr, 0});
  }

  ReleaseProgress progress(files, packages.size(), quiet);
  std::mutex proof_mutex;  // a proof changes the working directory and the updater's state
  auto finish = [&](Package* p) {
    if (!p->plan.errors.empty()) return;
    ShareItems(&p->plan);
    std::string error;
    const std::string path = work_dir + "/" + p->file_name;
    std::lock_guard<std::mutex> lock(proof_mutex);
    bool ok = WriteArchive(path, ManifestText(p->plan, "tov release"), codec, p->plan, &error);
    for (PackageLine& l : p->plan.lines) std::vector<unsigned char>().swap(l.item);  // written
    std::vector<const Release*> proofs;
    if (p->base) {
      proofs.push_back(p->base);
    } else {
      for (const Release& b : bases) proofs.push_back(&b);
      if (proofs.empty()) proofs.push_back(&empty);
    }
    for (const Release* from : proofs) {
      if (!ok) break;
      ok = Prove(from->dir, from->tree, release.dir, release.tree, path, &error);
      if (!ok && !p->base && from != &empty) error = "from " + from->version + ": " + error;
    }
    if (!ok) p->plan.errors.push_back(error);
    progress.PackageDone(p->file_name, ok);
  };

  // As in MakeItems: the files made at once weigh at most GateLimit.
  std::vector<uint64_t> weights(tasks.size());
  uint64_t heaviest = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].line) weights[i] = ItemWeight(tasks[i].package->old_dir, release.dir, *tasks[i].line);
    heaviest = std::max(heaviest, weights[i]);
  }
  tools::MemoryGate gate(GateLimit(heaviest));
  std::atomic<bool> failed{false};
  tools::ParallelFor(tasks.size(), static_cast<unsigned>(jobs), [&](size_t i, unsigned) {
    Task& t = tasks[i];
    if (t.line) {
      std::string error;
      tools::GateEntry entry(gate, weights[i]);
      if (!failed &&
          MakeItem(t.package->old_dir, release.dir, codec, t.line, &error) != STATUS_OK) {
        failed = true;
        std::lock_guard<std::mutex> lock(t.package->errors_mutex);
        t.package->plan.errors.push_back(error);
      }
      progress.FileDone();
      if (t.package->items_left.fetch_sub(1) != 1) return;
      progress.ItemsDone(t.package->file_name, t.package->items);
    }
    if (!failed) finish(t.package);
  });
}

// Removes the work directories (".tov-release-*") that runs cut short left in `out_dir`; the caller
// holds the directory's lock, so none of them belongs to a run at work.
void RemoveStaleWorkDirectories(const std::string& out_dir) {
  UniqueFd listing(open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
  if (!dir) return;
  listing.release();
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, ".tov-release-", 13) == 0) stale.push_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : stale) {
    struct stat st;
    const std::string path = out_dir + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveTree(path);
  }
}

// One run of tov release, filled in step by step.
struct ReleaseRun {
  Options options;
  std::vector<std::unique_ptr<SigningKey>> keys;  // the first signs PACKAGE.minisig
  Release release;
  std::vector<Release> bases;  // newest first, as the feed lists them
  std::string out_dir;         // absolute
  std::unique_ptr<ScratchDir> empty_dir;
  Release empty;  // the base of the full package's proof when no base is given
  std::vector<std::unique_ptr<Package>> packages;  // the full package first
  UniqueFd out_lock;
  std::unique_ptr<ScratchDir> work_dir;
  std::vector<Package*> kept;
  std::vector<std::string> removed;  // packages of an earlier run that the feed no longer lists
  long long issued = 0;              // when the feed is issued: now, or SOURCE_DATE_EPOCH
  std::vector<std::string> feed_signatures;  // the first key's first
  std::string feed_comment;                  // their trusted comment
  ChainPlan chains;                          // chains of deltas through earlier releases
};

// Plan: the trees resolved and scanned, OUT_DIR made, the packages named and planned. Prints what
// is wrong; false when no release can be written.
bool PlanRelease(ReleaseRun* run) {
  const Options& options = run->options;
  std::string error;
  // Absolute paths throughout: the proofs change the working directory while files are diffed.
  Release& release = run->release;
  std::vector<Release>& bases = run->bases;
  release = {options.new_version, "", {}};
  if (!ResolveDir(options.new_dir, &release.dir, &error)) return Fail(error), false;
  for (const auto& [version, dir] : options.bases) {
    bases.push_back({version, "", {}});
    if (!ResolveDir(dir, &bases.back().dir, &error)) return Fail(error), false;
  }
  // OUT_DIR must not lie in a tree (its packages would become part of the next release): checked
  // before it is created, and again once it exists.
  std::string& out_dir = run->out_dir;
  std::vector<const Release*> trees{&release};
  for (const Release& b : bases) trees.push_back(&b);
  auto check_out_dir = [&] {
    for (const Release* r : trees) {
      if (Inside(out_dir, r->dir)) {
        error = "OUT_DIR " + options.out_dir + " lies inside the tree of version " + r->version +
                ", " + r->dir;
        return false;
      }
    }
    return true;
  };
  if (!ResolvePlannedDir(options.out_dir, &out_dir, &error) || !check_out_dir()) {
    return Fail(error), false;
  }
  if (!MakeParentDirs(options.out_dir + "/")) return Fail(Cant("create", options.out_dir)), false;
  if (!ResolveDir(options.out_dir, &out_dir, &error) || !check_out_dir()) {
    return Fail(error), false;
  }

  if (!ScanTree(release.dir, &release.tree, &error)) return Fail(error), false;
  for (Release& b : bases) {
    if (!ScanTree(b.dir, &b.tree, &error)) return Fail(error), false;
  }

  // Newest base first, as the feed lists them.
  std::sort(bases.begin(), bases.end(), [](const Release& a, const Release& b) {
    return CompareVersions(a.version.c_str(), b.version.c_str()) > 0;
  });

  const std::string& app = options.app;
  const std::string to = FileVersion(options.new_version);
  std::vector<std::unique_ptr<Package>>& packages = run->packages;
  packages.push_back(std::make_unique<Package>());
  packages[0]->file_name = app + "-" + to + "-full.tov";
  for (const Release& b : bases) {
    packages.push_back(std::make_unique<Package>());
    packages.back()->base = &b;
    packages.back()->old_dir = b.dir;
    packages.back()->file_name = app + "-" + FileVersion(b.version) + "-to-" + to + ".tov";
  }
  std::set<std::string> names;
  for (const auto& p : packages) {
    if (!names.insert(p->file_name).second) {
      return Fail("two packages would both be named " + p->file_name), false;
    }
  }

  run->empty_dir = std::make_unique<ScratchDir>("", "tov-");
  if (!run->empty_dir->ok()) return Fail(Cant("create a scratch directory in", "$TMPDIR")), false;
  run->empty = {"", run->empty_dir->path(), {}};

  size_t failures = 0;
  // Each warning once, with the package it concerns or the number of them (one base's warning
  // is the full package's too).
  std::vector<std::pair<std::string, std::vector<std::string>>> warnings;
  for (const auto& p : packages) {
    p->plan.pair_renamed = run->options.pair_renamed;
    bool planned = p->base ? MakePlan(p->base->dir, p->base->tree, release.dir, release.tree,
                                      false, &p->plan)
                           : MakeFullPlan(bases, run->empty, release, &p->plan);
    for (const std::string& w : p->plan.warnings) {
      auto seen = std::find_if(warnings.begin(), warnings.end(),
                               [&](const auto& entry) { return entry.first == w; });
      if (seen == warnings.end()) seen = warnings.insert(warnings.end(), {w, {}});
      seen->second.push_back(p->file_name);
    }
    if (!planned) {
      for (const std::string& e : p->plan.errors) Fail(p->file_name + ": " + e);
      failures += p->plan.errors.size();
    }
  }
  for (const auto& [warning, names] : warnings) {
    Warn((names.size() == 1 ? names[0] : std::to_string(names.size()) + " packages") + ": " +
         warning);
  }
  if (failures) {
    Fail("no release written: " + std::to_string(failures) + " difference(s) cannot be carried");
    return false;
  }
  return true;
}

// Build: every package written into a private work directory in OUT_DIR and proven.
bool BuildRelease(ReleaseRun* run) {
  const std::string& out_dir = run->out_dir;
  // One release at a time writes OUT_DIR; the work directory of one that was cut short (a kill,
  // a power cut) is removed, so that it is never published with the release.
  run->out_lock.reset(open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run->out_lock.valid()) return Fail(Cant("open", out_dir)), false;
  if (flock(run->out_lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return Fail("another tov release is writing " + out_dir), false;
  }
  RemoveStaleWorkDirectories(out_dir);

  // Everything is built in a private directory inside OUT_DIR, so that the finished files are
  // renamed into place and nobody else can put anything in the way meanwhile.
  run->work_dir = std::make_unique<ScratchDir>(out_dir, ".tov-release-");
  if (!run->work_dir->ok()) return Fail(Cant("create a directory in", out_dir)), false;

  BuildPackages(run->packages, run->release, run->bases, run->empty, run->work_dir->path(),
                run->options.codec, run->options.jobs, run->options.quiet);
  size_t failures = 0;
  for (const auto& p : run->packages) {
    std::sort(p->plan.errors.begin(), p->plan.errors.end());
    for (const std::string& e : p->plan.errors) Fail(p->file_name + ": " + e);
    failures += p->plan.errors.size();
  }
  if (failures) return Fail("no release written: " + std::to_string(failures) + " error(s)"), false;
  return true;
}

// Select, hash and sign: sizes decide which deltas are kept; each kept package is hashed for the
// feed, signed when a key is given, and made durable.
bool SelectHashSign(ReleaseRun* run) {
  const std::string& work_dir = run->work_dir->path();
  std::string error;
  for (const auto& p : run->packages) {
    struct stat st;
    const std::string path = work_dir + "/" + p->file_name;
    if (stat(path.c_str(), &st) != 0) return Fail(Cant("examine", path)), false;
    p->size = static_cast<uint64_t>(st.st_size);
  }
  const uint64_t full_size = run->packages[0]->size;
  for (const auto& p : run->packages) {
    p->kept = !p->base || p->size * 100 < full_size * kDeltaKeepPercent;
    if (!p->kept) continue;
    run->kept.push_back(p.get());
    const std::string path = work_dir + "/" + p->file_name;
    unsigned char blake2b[kBlake2b512Size];
    if (!HashFile(path, &p->sha256, blake2b, &error)) return Fail(error), false;
    if (!run->keys.empty()) {
      ReleaseComment comment;
      comment.kind = p->base ? ReleaseKind::kDelta : ReleaseKind::kFull;
      std::snprintf(comment.app, sizeof comment.app, "%s", run->options.app.c_str());
      std::snprintf(comment.version, sizeof comment.version, "%s", run->release.version.c_str());
      if (p->base) std::snprintf(comment.base, sizeof comment.base, "%s", p->base->version.c_str());
      for (size_t k = 0; k < run->keys.size(); ++k) {
        const SigningKey& key = *run->keys[k];
        const std::string key_id = key.KeyIdFixedText();
        const std::string file = SignatureName(p->file_name, k, key_id);
        if (!SignPackage(key, path, work_dir + "/" + file, p->file_name, blake2b, comment,
                         &error)) {
          return Fail(error), false;
        }
        if (k == 0) {
          p->first_key_id = key_id;
        } else {
          p->other_signatures.emplace_back(key_id, file);
        }
      }
      p->signed_package = true;
    }
    if (!SyncPath(path, &error)) return Fail(error), false;
  }
  return true;
}

// Chains: with --previous, the chains of deltas of earlier releases for the versions that no kept
// delta serves, each link checked and copied into the work directory, each chain proven.
bool PlanReleaseChains(ReleaseRun* run) {
  ChainRelease release;
  release.app = run->options.app;
  release.version = run->release.version;
  release.dir = run->release.dir;
  release.minimum_version = run->options.content.minimum_version;
  release.tree = &run->release.tree;
  for (const Release& b : run->bases) release.bases.push_back({b.version, b.dir, &b.tree});
  for (const Package* p : run->kept) {
    if (!p->base) continue;
    ChainPackage delta{p->base->version, run->release.version, p->file_name, p->size, p->sha256,
                       {}};
    if (p->signed_package) {
      delta.signatures.emplace_back(p->first_key_id, p->file_name + ".minisig");
      for (const auto& other : p->other_signatures) delta.signatures.push_back(other);
    }
    release.deltas.push_back(delta);
  }
  release.full_size = run->packages[0]->size;
  release.work_dir = run->work_dir->path();
  for (const auto& key : run->keys) release.keys.push_back(key.get());
  std::string error;
  if (!PlanChains(run->options.previous_dirs, release, &run->chains, &error)) {
    return Fail(error), false;
  }
  return true;
}

// The links that the chains copied in, published with the packages.
void AddChainLinks(const ChainPlan& chains, std::vector<PublishedPackage>* published) {
  for (const CopiedLink& link : chains.copied) {
    PublishedPackage p{link.file, true, false, {}};
    for (const std::string& signature : link.signatures) {
      if (signature == link.file + ".minisig") {
        p.signed_package = true;
      } else {
        p.other_signatures.push_back(signature);
      }
    }
    published->push_back(p);
  }
}

// The chains in the report: one line each, and why a version has none.
void ReportChains(const ReleaseRun& run) {
  const uint64_t full_size = run.packages[0]->size;
  for (const ReleaseChain& chain : run.chains.chains) {
    std::string path = chain.base;
    for (const ChainPackage& link : chain.links) path += " > " + link.version;
    std::printf("  chain from %s: %s, %zu links, %llu bytes (%.1f%% of the full package)\n",
                chain.base.c_str(), path.c_str(), chain.links.size(),
                static_cast<unsigned long long>(chain.size),
                full_size ? 100.0 * static_cast<double>(chain.size) / full_size : 100.0);
  }
  for (const std::string& note : run.chains.notes) std::printf("  %s\n", note.c_str());
}

// Write the feed: release.json in the work directory, durable, and with keys its signatures,
// whose trusted comment says when it was issued and when it expires.
bool WriteFeed(ReleaseRun* run) {
  std::string feed = FeedText(run->options, run->kept);
  AddChainsToFeed(run->chains.chains, &feed);
  if (feed.size() > updater_client::kMaxFeedSize) {
    // Clients refuse a larger feed whole: no installation could read this release.
    return Fail(std::string(kFeedName) + " would be " + std::to_string(feed.size()) +
                " bytes, more than the " + std::to_string(updater_client::kMaxFeedSize) +
                " that clients read: release from fewer versions or earlier releases"),
           false;
  }
  const std::string feed_work = run->work_dir->path() + "/" + kFeedName;
  if (!WriteWholeFile(feed_work, feed.data(), feed.size(), 0644)) {
    return Fail(Cant("write", feed_work)), false;
  }
  std::string error;
  if (!SyncPath(feed_work, &error)) return Fail(error), false;
  if (run->keys.empty()) return true;

  FeedComment comment;
  std::snprintf(comment.app, sizeof comment.app, "%s", run->options.app.c_str());
  std::snprintf(comment.version, sizeof comment.version, "%s", run->release.version.c_str());
  comment.issued = run->issued;
  comment.expires = run->issued + run->options.expiry_days * kSecondsPerDay;
  std::snprintf(comment.channel, sizeof comment.channel, "%s",
                run->options.content.channel.c_str());
  char trusted[512];
  if (!FormatFeedComment(comment, trusted, sizeof trusted)) {
    return Fail(std::string("can't form the trusted comment of ") + kFeedName), false;
  }
  unsigned char blake2b[kBlake2b512Size];
  crypto_generichash(blake2b, sizeof blake2b, reinterpret_cast<const unsigned char*>(feed.data()),
                     feed.size(), nullptr, 0);
  for (size_t k = 0; k < run->keys.size(); ++k) {
    const std::string file = SignatureName(kFeedName, k, run->keys[k]->KeyIdFixedText());
    if (!SignFile(*run->keys[k], feed_work, run->work_dir->path() + "/" + file, kFeedName,
                  blake2b, trusted, &error)) {
      return Fail(error), false;
    }
    run->feed_signatures.push_back(file);
  }
  run->feed_comment = trusted;
  return true;
}

// Publish: everything renamed into OUT_DIR, the feed last.
bool Publish(ReleaseRun* run) {
  std::vector<PublishedPackage> published;
  for (const auto& p : run->packages) {
    PublishedPackage published_package{p->file_name, p->kept, p->signed_package, {}};
    for (const auto& other : p->other_signatures) {
      published_package.other_signatures.push_back(other.second);
    }
    published.push_back(published_package);
  }
  AddChainLinks(run->chains, &published);
  std::string error;
  if (!PublishRelease(run->work_dir->path(), run->out_dir, published, kFeedName, &run->removed,
                      &error, run->feed_signatures)) {
    return Fail(error), false;
  }
  return true;
}

// Report: what was written, on standard output.
void Report(const ReleaseRun& run) {
  const uint64_t full_size = run.packages[0]->size;
  std::printf("%s %s: %zu package(s) and %s in %s\n", run.options.app.c_str(),
              run.release.version.c_str(), run.kept.size(), kFeedName, run.out_dir.c_str());
  std::vector<std::string> whats;
  int width = 0;
  for (const auto& p : run.packages) {
    whats.push_back(p->base ? "delta from " + p->base->version : "full");
    width = std::max(width, static_cast<int>(whats.back().size()));
  }
  for (size_t i = 0; i < run.packages.size(); ++i) {
    const Package& p = *run.packages[i];
    double percent = full_size ? 100.0 * static_cast<double>(p.size) / full_size : 100.0;
    std::printf("  %-*s %12llu bytes  ", width, whats[i].c_str(),
                static_cast<unsigned long long>(p.size));
    if (!p.kept) {
      std::printf("not kept: %.1f%% of the full package (a delta is kept under %u%%)\n", percent,
                  static_cast<unsigned>(kDeltaKeepPercent));
    } else if (p.base) {
      std::printf("%s (%.1f%% of the full package)\n", p.file_name.c_str(), percent);
    } else {
      std::printf("%s\n", p.file_name.c_str());
    }
  }
  ReportChains(run);
  for (const std::string& name : run.removed) {
    std::printf("  removed %s of an earlier run, which the feed no longer lists\n", name.c_str());
  }
  if (!run.keys.empty()) {
    for (const auto& key : run.keys) {
      std::printf("  signed with key %s\n", key->KeyIdText().c_str());
    }
    std::printf("  %s signed: %s\n", kFeedName, run.feed_comment.c_str());
  } else {
    std::printf("  not signed\n");
  }
}

}  // namespace

// The steps of docs/release-feed.md, in its order: plan, build, select/hash/sign, write the feed,
// publish, report. Nothing in OUT_DIR changes before publish.
int ReleaseCommand(int argc, char** argv) {
  ReleaseRun run;
  int code = ParseOptions(argc, argv, &run.options);
  if (code >= 0) return code;

  // When the feed is issued: SOURCE_DATE_EPOCH pins it, so that the same inputs give the same
  // bytes; otherwise now, and the feed's signature depends on the time of the run.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    errno = 0;
    run.issued = std::strtoll(epoch, &end, 10);
    if (epoch[0] < '0' || epoch[0] > '9' || *end != '\0' || errno != 0 ||
        run.issued > 999999999999LL) {
      return Fail(std::string("SOURCE_DATE_EPOCH is not a number of seconds: ") + epoch);
    }
  } else {
    run.issued = static_cast<long long>(std::time(nullptr));
  }

  // The key first: a wrong password should not wait for the packages.
  std::string error;
  const Options& options = run.options;
  for (size_t k = 0; k < options.key_paths.size(); ++k) {
    // One password file serves every key; several go with the keys in their order.
    std::string password_file;
    if (!options.password_files.empty()) {
      password_file = options.password_files[options.password_files.size() == 1 ? 0 : k];
    }
    run.keys.push_back(std::make_unique<SigningKey>());
    if (!LoadSigningKey(options.key_paths[k], password_file, run.keys.back().get(), &error)) {
      return Fail(error);
    }
    for (size_t j = 0; j < k; ++j) {
      if (run.keys[j]->KeyIdText() == run.keys[k]->KeyIdText()) {
        return Fail("the key " + run.keys[k]->KeyIdText() + " is given twice (" +
                    options.key_paths[j] + ", " + options.key_paths[k] + ")");
      }
    }
  }
  if (!CheckPreviousReleases(options.previous_dirs, options.app, options.new_version, &error)) {
    return Fail(error);
  }
  if (!PlanRelease(&run) || !BuildRelease(&run) || !SelectHashSign(&run) ||
      !PlanReleaseChains(&run) || !WriteFeed(&run) || !Publish(&run)) {
    return 1;
  }
  Report(run);
  return 0;
}

}  // namespace tov
