// Chains of deltas for tov release: for an earlier version that no delta of the new release
// serves, the published deltas of earlier releases (read from their release directories) that
// bring it to a version this release has a delta for, one after another. A chain is listed in the
// feed when its links together are clearly smaller than the full package, and only once applying
// its links in turn to a copy of the version's tree gives exactly the new release.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/tov/minisign_signer.h"
#include "tools/tov/tool_util.h"

namespace tov {

// A chain is listed when the sizes of its links summed are under this share of the full
// package's size, in percent: each link costs a run of the updater and a restart, so a chain must
// save clearly more than a delta must (kDeltaKeepPercent, 90).
constexpr uint64_t kChainKeepPercent = 70;

// A signature of a package by one key: the key id (16 hex digits) and the file name.
using SignatureFileName = std::pair<std::string, std::string>;

// One package as the feed lists it: a delta of this release, or a link of an earlier one.
struct ChainPackage {
  std::string base, version;  // the version it applies to, the version it installs
  std::string file;
  uint64_t size = 0;
  std::string sha256;
  // Its signatures, by the release's keys in their order (empty when the release is not signed).
  std::vector<SignatureFileName> signatures;
};

// What the release knows when the chains are planned: its deltas are written, proven, kept or
// not, hashed and signed, in `work_dir`.
struct ChainRelease {
  std::string app, version, dir;
  std::string minimum_version;  // --minimum-version: older versions get no chain (empty: none)
  const Tree* tree = nullptr;
  // The trees of the earlier versions given on the command line.
  struct Base {
    std::string version, dir;
    const Tree* tree;
  };
  std::vector<Base> bases;
  std::vector<ChainPackage> deltas;  // the kept deltas of this release
  uint64_t full_size = 0;
  std::string work_dir;
  std::vector<const SigningKey*> keys;  // the first signs PACKAGE.minisig
};

struct ReleaseChain {
  std::string base;
  uint64_t size = 0;                 // the links' sizes summed
  std::vector<ChainPackage> links;   // the last one a delta of this release
};

// A link of an earlier release that the chains use, copied into the work directory: the package
// and the signature files the feed names.
struct CopiedLink {
  std::string file;
  std::vector<std::string> signatures;
};

struct ChainPlan {
  std::vector<ReleaseChain> chains;   // newest base first
  std::vector<CopiedLink> copied;     // each file once
  std::vector<std::string> notes;     // for the report: chains not listed, and why
  std::vector<std::shared_ptr<void>> scratch;  // trees rebuilt for the proofs, removed with it
};

// Reads the earlier releases' directories `previous_dirs` (as tov release wrote them: release.json
// and its packages), finds for each earlier version that no kept delta serves the cheapest chain
// of their deltas (and of the links of their own chains) ending in a kept delta of this release,
// of at most as many links and chains as a client reads (kMaxChainLinks, kMaxChains in feed.h),
// checks each link (its size and SHA-256 as its feed lists them; with keys, its signature by each
// key and the versions in it), copies the links into the work directory and proves each chain on a
// copy of its base's tree: a given base's, or the tree that the full package of its own release
// directory makes. False with *error when an earlier release cannot be read at all.
bool PlanChains(const std::vector<std::string>& previous_dirs, const ChainRelease& release,
                ChainPlan* plan, std::string* error);

// Reads the earlier releases' directories as PlanChains does, so that one that is no earlier
// release of `app` stops a run before its packages are made. False with *error.
bool CheckPreviousReleases(const std::vector<std::string>& previous_dirs, const std::string& app,
                           const std::string& version, std::string* error);

// The feed's "chains" key for `chains`, as text to put after its "packages" (",\n  \"chains\":
// [...]"); empty when there are none, so that a release without chains writes the feed as before.
std::string ChainsJson(const std::vector<ReleaseChain>& chains);

// Puts ChainsJson(chains) into the feed text `feed` before its closing brace.
void AddChainsToFeed(const std::vector<ReleaseChain>& chains, std::string* feed);

}  // namespace tov
