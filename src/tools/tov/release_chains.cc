/*
 * Builds update chains for a new release from deltas that earlier releases already published, and
 * writes them as JSON for the feed. PlanChains reads the earlier feeds, gathers their deltas as
 * edges between versions, and walks the versions from newest to oldest, joining a first link to a
 * route already found for a newer version. CheckLink copies each candidate into the work directory
 * and verifies it there; ProveChain then applies the whole chain to a real tree before it is
 * accepted. The maps of copied files, trees and routes are shared across that walk, so its order
 * matters. AddChainsToFeed puts the accepted chains into the feed text.
 */
#include "tools/tov/release_chains.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "client/feed.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/scratch_dir.h"
#include "common/status.h"
#include "common/version.h"
#include "signature/signature.h"
#include "tools/tov/package.h"

namespace tov {
namespace {

// 1,048,576 bytes, the most that CopyFile and Sha256Of hold of a file at a time, so packages of
// any size take the same memory.
constexpr size_t kCopyBuffer = size_t{1} << 20;

// An earlier release, as its directory holds it.
struct Previous {
  std::string dir;  // absolute
  updater_feed feed;
};

// A published delta of an earlier release: one that its feed lists, or a link of one of its chains.
struct Edge {
  ChainPackage package;  // signatures filled once it is checked
  // Both pointers borrow from PlanChains' vector of earlier releases, which must outlive the edges
  // and must not grow while they exist.
  const Previous* from = nullptr;
  const updater_feed::Entry* entry = nullptr;
  // `usable` has a meaning only once `checked` is true.
  bool checked = false, usable = false;
};

// A tree of an earlier version for the proofs: a given base's, or one rebuilt from the full
// package of that version's release directory.
struct ProofTree {
  std::string dir;
  Tree tree;
  // Null when `dir` is a given base's directory, which this struct does not own.
  std::unique_ptr<ScratchDir> scratch;  // a rebuilt tree's
};

// Two spellings that CompareVersions ranks equal are one version. This is why the maps keyed by
// version text are searched with a loop and this test, not with find(), which would miss the other
// spelling.
bool SameVersion(const std::string& a, const std::string& b) {
  return CompareVersions(a.c_str(), b.c_str()) == 0;
}

// Fills `previous` from the release.json in `dir`. Of `release` it reads just the app and the
// version, which lets CheckPreviousReleases pass an otherwise empty one.
bool ReadPrevious(const std::string& dir, const ChainRelease& release, Previous* previous,
                  std::string* error) {
  char resolved[PATH_MAX];
  // An absolute path keeps the later opens and the messages independent of the working directory.
  if (!realpath(dir.c_str(), resolved)) {
    *error = Cant("resolve", dir);
    return false;
  }
  previous->dir = resolved;
  const std::string path = previous->dir + "/release.json";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // The size is bounded before the string below is allocated from it, and a symbolic link or a
  // special file in place of release.json is refused.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > updater_client::kMaxFeedSize) {
    *error = Cant("read the earlier release's feed", path) +
             " (--previous names a directory that tov release wrote)";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  // A file that shrank since fstat gives a lower count here and fails, so a feed padded with zero
  // bytes is not parsed.
  if (ReadFull(fd.get(), &text[0], text.size()) != static_cast<ssize_t>(text.size())) {
    *error = Cant("read", path);
    return false;
  }
  const updater_client::Error e =
      updater_client::ParseFeed(text, path, release.app, &previous->feed);
  if (e.code != UPDATER_OK) {
    *error = "--previous " + dir + ": " + e.message;
    return false;
  }
  // Equality is refused too: with a new release 1.3, an earlier 1.2 passes, while 1.3 and 1.4 both
  // fail.
  if (CompareVersions(previous->feed.version.c_str(), release.version.c_str()) >= 0) {
    *error = "--previous " + dir + " is the release of " + previous->feed.version +
             ", which is not older than " + release.version;
    return false;
  }
  return true;
}

// Copies `from` to `to` (a new file), durably.
bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = Cant("read", from);
    return false;
  }
  // O_EXCL makes an existing `to` an error, so a copy cannot overwrite a file of the release.
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    *error = Cant("create", to);
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  for (;;) {
    const ssize_t n = ReadFull(in.get(), buffer.get(), kCopyBuffer);
    if (n < 0) {
      *error = Cant("read", from);
      return false;
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buffer.get(), static_cast<size_t>(n))) {
      *error = Cant("write", to);
      return false;
    }
  }
  // The data is forced to disk before the descriptor is given up, and a failure of either step
  // fails the copy: a write error may show up only here.
  if (fsync(out.get()) != 0 || out.reset() != 0) {
    *error = Cant("write", to);
    return false;
  }
  return true;
}

// The SHA-256 (hex) and size of the file at `path`.
bool Sha256Of(const std::string& path, std::string* hex, uint64_t* size, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *error = Cant("read", path);
    return false;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyBuffer]);
  *size = 0;
  // The size is counted from the bytes hashed, not taken from fstat, so digest and size describe
  // the same read.
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), buffer.get(), kCopyBuffer);
    if (n < 0) {
      *error = Cant("read", path);
      return false;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.get(), static_cast<size_t>(n));
    *size += static_cast<uint64_t>(n);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two digits for each of the 32 digest bytes and the terminating zero: 65 characters.
  // sodium_bin2hex writes lowercase, and callers compare the text exactly, so a feed's hash has to
  // be lowercase to match.
  char text[2 * sizeof digest + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  *hex = text;
  return true;
}

// The signature file of `entry` by the key `key_id` (16 hex digits), among those its feed lists.
std::string SignatureBy(const Previous& previous, const updater_feed::Entry& entry,
                        const std::string& key_id) {
  // Returns a name relative to the release directory, or an empty string when there is no
  // signature by that key. An entry that lists its signatures with key ids is answered from the
  // feed alone, without opening a file.
  for (const updater_feed::Entry::Signature& s : entry.signatures) {
    char fixed[17];
    FormatKeyIdFixed(reinterpret_cast<const unsigned char*>(s.key_id.data()), fixed);
    if (key_id == fixed) return s.file;
  }
  if (entry.signature.empty()) return "";
  // The first key's signature: the feed does not name its key when one key signed the release.
  std::unique_ptr<MinisignSignature> signature(new MinisignSignature);
  char reason[kSignatureReasonSize];
  // The key id comes out of the signature file itself here. A file that cannot be loaded counts as
  // no signature by this key, and CheckLink reports it as such.
  if (LoadSignature((previous.dir + "/" + entry.signature).c_str(), signature.get(), reason) !=
      STATUS_OK) {
    return "";
  }
  char fixed[17];
  FormatKeyIdFixed(signature->key_id, fixed);
  return key_id == fixed ? entry.signature : "";
}

// Checks a link of an earlier release and copies it into the work directory: the size and
// SHA-256 that its feed lists; with keys, a signature by each of them over its bytes that names
// this application, the link's version and base, and a delta. False with *why when the link
// cannot be used.
bool CheckLink(const ChainRelease& release, std::map<std::string, std::string>* copied_files,
               Edge* edge, std::string* why) {
  ChainPackage& link = edge->package;
  const std::string source = edge->from->dir + "/" + link.file;
  const std::string copy = release.work_dir + "/" + link.file;
  // A file name maps to one content across the whole plan, because all links land in the same work
  // directory. A name copied before with the same SHA-256 is reused without a second copy.
  auto done = copied_files->find(link.file);
  if (done != copied_files->end() && done->second != link.sha256) {
    *why = link.file + " is listed by two earlier releases with different contents";
    return false;
  }
  if (done == copied_files->end()) {
    std::string error;
    struct stat st;
    // The name is not in `copied_files`, so whatever holds it was not put there as a link and must
    // not be replaced. lstat also notices a dangling symbolic link.
    if (lstat(copy.c_str(), &st) == 0) {
      *why = link.file + " has the name of a file of this release";
      return false;
    }
    if (!CopyFile(source, copy, &error)) {
      *why = error;
      return false;
    }
    std::string sha256;
    uint64_t size = 0;
    // The copy is hashed, not the source, so the bytes checked are the ones that ProveChain
    // applies and the release carries, even if the source changes in between.
    if (!Sha256Of(copy, &sha256, &size, &error)) {
      unlink(copy.c_str());
      *why = error;
      return false;
    }
    if (sha256 != link.sha256 || size != link.size) {
      unlink(copy.c_str());
      *why = source + " is not the package that " + edge->from->dir +
             "/release.json lists (its size or SHA-256 differs)";
      return false;
    }
    (*copied_files)[link.file] = link.sha256;
  }
  link.signatures.clear();
  // Without keys the loop does not run, and size and SHA-256 are the whole check. With keys, one
  // missing or bad signature rejects the link. Signatures are gathered in key order, so the first
  // key's becomes the "signature" field in LinkJson.
  for (const SigningKey* key : release.keys) {
    const std::string key_id = key->KeyIdFixedText();
    const std::string name = SignatureBy(*edge->from, *edge->entry, key_id);
    if (name.empty()) {
      *why = source + " has no signature by the key " + key->KeyIdText();
      return false;
    }
    std::unique_ptr<MinisignSignature> signature(new MinisignSignature);
    char reason[kSignatureReasonSize];
    const std::string signature_path = edge->from->dir + "/" + name;
    UniqueFile stream(std::fopen(copy.c_str(), "rb"));
    if (LoadSignature(signature_path.c_str(), signature.get(), reason) != STATUS_OK ||
        !stream || VerifySignedStream(key->PublicKey(), *signature, stream.get(), reason) !=
                       STATUS_OK) {
      *why = signature_path + " does not verify: " + reason;
      return false;
    }
    ReleaseComment comment;
    const char* problem = nullptr;
    // A valid signature alone does not say what was signed. The comment ties it to this app and
    // step: for a link from 1.0 to 1.1, a comment that names base 0.9, or a full package, is
    // refused.
    if (!ParseReleaseComment(signature->trusted_comment, signature->trusted_comment_size,
                             &comment, &problem) ||
        release.app != comment.app || comment.kind != ReleaseKind::kDelta ||
        !SameVersion(comment.version, link.version) || !SameVersion(comment.base, link.base)) {
      *why = signature_path + ": its signed comment \"" + signature->trusted_comment +
             "\" is not that of the delta from " + link.base + " to " + link.version + " of " +
             release.app;
      return false;
    }
    const std::string signature_copy = release.work_dir + "/" + name;
    struct stat st;
    std::string error;
    if (lstat(signature_copy.c_str(), &st) != 0 &&
        !CopyFile(signature_path, signature_copy, &error)) {
      *why = error;
      return false;
    }
    link.signatures.emplace_back(key_id, name);
  }
  return true;
}

// The tree of `version` for a proof, or nullptr: a given base's, else the one that the full
// package of that version's own release directory makes in an empty directory.
const ProofTree* TreeOf(const std::string& version, const ChainRelease& release,
                        const std::vector<Previous>& previous,
                        std::map<std::string, std::unique_ptr<ProofTree>>* trees,
                        std::vector<std::string>* notes) {
  // A null entry is an answer too: a tree that could not be made is not tried again and adds no
  // second note.
  for (const auto& [known, tree] : *trees) {
    if (SameVersion(known, version)) return tree.get();
  }
  std::unique_ptr<ProofTree> made(new ProofTree);
  bool found = false;
  // A given base needs no rebuilding. Its directory is used in place and must not be modified, so
  // ProveChain works on a copy.
  for (const ChainRelease::Base& base : release.bases) {
    if (!SameVersion(base.version, version)) continue;
    made->dir = base.dir;
    made->tree = *base.tree;
    found = true;
    break;
  }
  for (size_t i = 0; !found && i < previous.size(); ++i) {
    const Previous& p = previous[i];
    const updater_package* full = updater_client::FullPackage(p.feed);
    // A release of this version whose feed has no full package is passed over, and a later
    // directory of the same version may still serve.
    if (!SameVersion(p.feed.version, version) || !full) continue;
    std::string error, sha256;
    uint64_t size = 0;
    const std::string package = p.dir + "/" + full->file;
    if (!Sha256Of(package, &sha256, &size, &error) || sha256 != full->sha256) {
      notes->push_back("the tree of " + version + " cannot be made: " + package +
                       " is not the full package that its feed lists");
      // The first release of this version with a full package decides; when that package fails, no
      // other directory is tried.
      break;
    }
    made->scratch = std::make_unique<ScratchDir>("", "tov-tree-");
    const std::string install = made->scratch->path() + "/tree";
    // The order is needed: the directory has to exist before the package is applied, and the scan
    // must see the finished tree.
    if (!made->scratch->ok() || mkdir(install.c_str(), 0755) != 0 ||
        !ApplyInto(install, package, "an empty directory", &error) ||
        !ScanTree(install, &made->tree, &error)) {
      notes->push_back("the tree of " + version + " cannot be made from " + package + ": " +
                       error);
      break;
    }
    made->dir = install;
    found = true;
  }
  if (!found) made.reset();
  // Taken before the move. The map then owns the object, whose address stays the same, so the
  // pointer is valid as long as `trees` is.
  const ProofTree* result = made.get();
  (*trees)[version] = std::move(made);
  return result;
}

// Applies the chain's links in turn to a copy of its base's tree and compares the result with
// the new release.
bool ProveChain(const ReleaseChain& chain, const ProofTree& base, const ChainRelease& release,
                std::string* error) {
  ScratchDir scratch("", "tov-");
  const std::string install = scratch.path() + "/install";
  // The links are applied to a copy, since the base's tree may be the caller's own directory.
  if (!scratch.ok() || mkdir(install.c_str(), 0755) != 0 ||
      !CopyTree(base.dir, base.tree, install, error)) {
    if (error->empty()) *error = Cant("create a scratch directory in", "$TMPDIR");
    return false;
  }
  // Names the version reached so far, for messages only. With links 1.0 to 1.1 to 1.2, a failure
  // in the second is reported on "the tree of 1.0 brought to 1.1".
  std::string at = chain.base;
  for (const ChainPackage& link : chain.links) {
    // Links are read from the work directory, so the new release's own delta, often the last link,
    // must already be there.
    if (!ApplyInto(install, release.work_dir + "/" + link.file,
                   "the tree of " + chain.base + " brought to " + at, error)) {
      return false;
    }
    at = link.version;
  }
  std::vector<std::string> problems;
  // False means that the comparison itself could not be made; differences between the trees arrive
  // in `problems` instead.
  if (!SameAsTree(install, release.dir, *release.tree, &problems, error)) return false;
  if (!problems.empty()) {
    *error = "its links do not turn the tree of " + chain.base + " into " + release.dir + ":";
    for (const std::string& p : problems) *error += "\n  " + p;
    return false;
  }
  return true;
}

}  // namespace

// Runs the checks that PlanChains starts with and drops the parsed feeds, so a bad directory can
// be found without planning anything. Stops at the first failure.
bool CheckPreviousReleases(const std::vector<std::string>& previous_dirs, const std::string& app,
                           const std::string& version, std::string* error) {
  ChainRelease release;
  release.app = app;
  release.version = version;
  for (const std::string& dir : previous_dirs) {
    Previous previous;
    if (!ReadPrevious(dir, release, &previous, error)) return false;
  }
  return true;
}

// Returns false only when an earlier release cannot be read. A link or chain that fails later
// costs just itself: it leaves a note or a warning, and planning goes on. With no earlier releases
// the plan is left untouched.
bool PlanChains(const std::vector<std::string>& previous_dirs, const ChainRelease& release,
                ChainPlan* plan, std::string* error) {
  if (previous_dirs.empty()) return true;
  // Sized once, because the edges point at these elements and at entries inside their feeds; a
  // reallocation would leave those pointers dangling.
  std::vector<Previous> previous(previous_dirs.size());
  for (size_t i = 0; i < previous_dirs.size(); ++i) {
    if (!ReadPrevious(previous_dirs[i], release, &previous[i], error)) return false;
  }

  // The published deltas, each (base, version) once: the first release directory that lists it.
  std::vector<Edge> edges;
  auto add_edge = [&](const Previous& p, const updater_feed::Entry& entry,
                      const std::string& version) {
    for (const Edge& e : edges) {
      if (SameVersion(e.package.base, entry.base) && SameVersion(e.package.version, version)) {
        return;
      }
    }
    Edge edge;
    edge.package.base = entry.base;
    edge.package.version = version;
    edge.package.file = entry.file;
    edge.package.size = entry.size;
    edge.package.sha256 = entry.sha256;
    edge.from = &p;
    edge.entry = &entry;
    edges.push_back(edge);
  };
  for (const Previous& p : previous) {
    for (const updater_feed::Entry& entry : p.feed.entries) {
      if (entry.kind == UPDATER_PACKAGE_DELTA) add_edge(p, entry, p.feed.version);
    }
    for (const updater_feed::Chain& chain : p.feed.chains) {
      // `versions[l]` is the version that link l leads to, as a link entry carries only its base.
      // For a chain from 1.0 with versions 1.1 and 1.2, link 1 becomes the edge from 1.1 to 1.2.
      for (size_t l = 0; l < chain.links.size(); ++l) add_edge(p, chain.links[l], chain.versions[l]);
    }
  }

  // Every earlier version that some delta starts from or leads to, newest first: a chain from a
  // version goes only through newer ones, so theirs are decided before it.
  std::vector<std::string> versions;
  auto add_version = [&](const std::string& v) {
    for (const std::string& known : versions) {
      if (SameVersion(known, v)) return;
    }
    versions.push_back(v);
  };
  for (const Edge& e : edges) {
    add_version(e.package.base);
    add_version(e.package.version);
  }
  // These may have no delta at all. Such a version finds no first link below and drops out without
  // a note.
  for (const Previous& p : previous) add_version(p.feed.version);
  for (const ChainRelease::Base& b : release.bases) add_version(b.version);
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return CompareVersions(a.c_str(), b.c_str()) > 0;
  });

  // How each version reaches the new release: its kept delta, or its listed chain.
  std::map<std::string, std::vector<ChainPackage>> route;
  auto route_of = [&](const std::string& v) -> const std::vector<ChainPackage>* {
    for (const auto& [known, links] : route) {
      if (SameVersion(known, v)) return &links;
    }
    return nullptr;
  };
  // These one-link routes are the ends that every chain is built back from. Their versions are
  // skipped in the loop below, since a direct delta needs no chain.
  for (const ChainPackage& delta : release.deltas) route[delta.base] = {delta};

  std::map<std::string, std::string> copied_files;  // link file name -> SHA-256
  std::map<std::string, std::unique_ptr<ProofTree>> trees;
  std::map<std::string, bool> warned;  // per link file
  // With a new release 1.3 and a kept delta from 1.2, the edge 1.1 to 1.2 gives 1.1 a route of two
  // links. The edge 1.0 to 1.1 then gives 1.0 three, because 1.1 was settled first.
  for (const std::string& v : versions) {
    if (route_of(v)) continue;
    // An installation older than the minimum version is told that it cannot update, whatever the
    // feed lists for it.
    if (!release.minimum_version.empty() &&
        CompareVersions(v.c_str(), release.minimum_version.c_str()) < 0) {
      continue;
    }
    // The cheapest first link whose end has a route.
    Edge* best = nullptr;
    uint64_t best_size = 0;
    bool too_long = false;  // a route that a client would refuse, with the whole feed
    for (Edge& e : edges) {
      if (!SameVersion(e.package.base, v)) continue;
      const std::vector<ChainPackage>* rest = route_of(e.package.version);
      if (!rest) continue;
      // The link itself counts: a rest of two links makes a route of three.
      if (rest->size() + 1 > updater_client::kMaxChainLinks) {
        too_long = true;
        continue;
      }
      // CheckLink copies and hashes files, so it waits until the link is known to lead to a route
      // of allowed length.
      if (!e.checked) {
        e.checked = true;
        std::string why;
        e.usable = CheckLink(release, &copied_files, &e, &why);
        if (!e.usable) plan->notes.push_back("the link " + e.package.file + " is not used: " + why);
      }
      if (!e.usable) continue;
      // The whole download is compared, not the first link: a 3 MB link before a 9 MB route totals
      // 12 MB and loses to an 8 MB link before a 2 MB one. On a tie the edge found first stays.
      uint64_t size = e.package.size;
      for (const ChainPackage& link : *rest) size += link.size;
      if (!best || size < best_size) {
        best = &e;
        best_size = size;
      }
    }
    if (!best) {
      if (too_long) {
        plan->notes.push_back("no chain from " + v + ": it would have more than " +
                              std::to_string(updater_client::kMaxChainLinks) +
                              " links, more than a client reads");
      }
      continue;
    }
    // Since the walk runs from newest to oldest, the places go to the newest versions and the
    // oldest go without.
    if (plan->chains.size() >= updater_client::kMaxChains) {
      plan->notes.push_back("no chain from " + v + ": the feed lists " +
                            std::to_string(updater_client::kMaxChains) +
                            " chains already, as many as a client reads");
      continue;
    }
    ReleaseChain chain;
    chain.base = v;
    chain.size = best_size;
    chain.links.push_back(best->package);
    // The route exists: an edge becomes `best` only after route_of found one for its end, and
    // `route` has not changed since.
    for (const ChainPackage& link : *route_of(best->package.version)) chain.links.push_back(link);
    char share[64];
    // A full size of zero is shown as 100% to avoid dividing by it.
    std::snprintf(share, sizeof share, "%.1f%%",
                  release.full_size ? 100.0 * static_cast<double>(best_size) /
                                          static_cast<double>(release.full_size)
                                    : 100.0);
    // Kept in integers, with the limit itself excluded. If the percentage were 60 and the full
    // package 1000 bytes, 600 bytes would be dropped and 599 kept. A full size of zero drops every
    // chain.
    if (best_size * 100 >= release.full_size * kChainKeepPercent) {
      plan->notes.push_back("no chain from " + v + ": its " + std::to_string(chain.links.size()) +
                            " links are " + share + " of the full package (a chain is listed "
                            "under " + std::to_string(kChainKeepPercent) + "%)");
      continue;
    }
    const ProofTree* tree = TreeOf(v, release, previous, &trees, &plan->notes);
    if (!tree) {
      plan->notes.push_back("no chain from " + v + ": no tree of " + v + " to prove it on (give "
                            "it as a base, or its release directory with --previous)");
      continue;
    }
    std::string why;
    if (!ProveChain(chain, *tree, release, &why)) {
      Warn("the chain from " + v + " is not listed: " + why);
      continue;
    }
    // Recorded only after the proof. A version that left the loop earlier has no route, so no
    // older version can be led through it.
    route[v] = chain.links;
    plan->chains.push_back(chain);
  }
  // The files the chains use, each once.
  std::map<std::string, bool> listed;
  for (const ReleaseChain& chain : plan->chains) {
    for (const ChainPackage& link : chain.links) {
      // Links that are the new release's own deltas are not in `copied_files` and need no listing
      // here. A link shared by several chains is listed at its first use.
      if (!copied_files.count(link.file) || listed[link.file]) continue;
      listed[link.file] = true;
      CopiedLink copied{link.file, {}};
      for (const SignatureFileName& s : link.signatures) copied.signatures.push_back(s.second);
      plan->copied.push_back(copied);
    }
  }
  // Copies that no chain uses stay out of the release.
  for (const auto& [file, sha256] : copied_files) {
    if (!listed.count(file)) unlink((release.work_dir + "/" + file).c_str());
  }
  for (auto& [version, tree] : trees) {
    // Hands each tree to the plan, so a rebuilt directory lasts as long as the plan does. The
    // deleter restores the type, which is private to this namespace and hidden behind void. Null
    // entries are trees that could not be made.
    if (tree) plan->scratch.push_back(std::shared_ptr<void>(tree.release(), [](void* t) {
      delete static_cast<ProofTree*>(t);
    }));
  }
  return true;
}

namespace {

// Adds the quotes and escapes nothing, so the text must not contain characters that JSON requires
// to be escaped.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string LinkJson(const ChainPackage& link) {
  std::string text = "        {\n";
  text += "          \"kind\": \"delta\",\n";
  text += "          \"base\": " + Quoted(link.base) + ",\n";
  text += "          \"version\": " + Quoted(link.version) + ",\n";
  text += "          \"file\": " + Quoted(link.file) + ",\n";
  text += "          \"size\": " + std::to_string(link.size) + ",\n";
  text += "          \"sha256\": " + Quoted(link.sha256) + ",\n";
  // The first signature always has this field, null when there is none. The "signatures" list with
  // key ids is added only from two signatures on, and repeats the first; SignatureBy reads both
  // forms.
  text += "          \"signature\": " +
          (link.signatures.empty() ? std::string("null") : Quoted(link.signatures[0].second));
  if (link.signatures.size() > 1) {
    text += ",\n          \"signatures\": [\n";
    for (size_t i = 0; i < link.signatures.size(); ++i) {
      text += std::string(i ? ",\n" : "") + "            {\"key_id\": " +
              Quoted(link.signatures[i].first) + ", \"file\": " +
              Quoted(link.signatures[i].second) + "}";
    }
    text += "\n          ]";
  }
  return text + "\n        }";
}

}  // namespace

// The text begins with a comma because it continues an object that already has a member. No chains
// give an empty string, not an empty list.
std::string ChainsJson(const std::vector<ReleaseChain>& chains) {
  if (chains.empty()) return "";
  std::string text = ",\n  \"chains\": [";
  for (size_t c = 0; c < chains.size(); ++c) {
    const ReleaseChain& chain = chains[c];
    text += c ? ",\n" : "\n";
    text += "    {\n";
    text += "      \"base\": " + Quoted(chain.base) + ",\n";
    text += "      \"size\": " + std::to_string(chain.size) + ",\n";
    text += "      \"links\": [\n";
    for (size_t l = 0; l < chain.links.size(); ++l) {
      text += (l ? ",\n" : "") + LinkJson(chain.links[l]);
    }
    text += "\n      ]\n    }";
  }
  return text + "\n  ]";
}

void AddChainsToFeed(const std::vector<ReleaseChain>& chains, std::string* feed) {
  const std::string text = ChainsJson(chains);
  // The last closing brace at the start of a line is taken as the end of the feed's outer object;
  // nested ones are expected to be indented. Inserting before its newline turns a final `"x": 1`
  // into `"x": 1,` followed by the chains. If no such brace is found, the feed stays as it is.
  const size_t end = feed->rfind("\n}");
  if (text.empty() || end == std::string::npos) return;
  feed->insert(end, text);
}

}  // namespace tov
