// The release feed ("release.json", as "tov release" writes it), read and checked, and the
// choice of the package for an installed version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_error.h"
#include "feed_content.h"
#include "fetch.h"
#include "updater_client.h"

// The C API's opaque feed.
struct updater_feed {
  struct Entry {
    int kind = UPDATER_PACKAGE_FULL;
    std::string base;       // empty for the full package
    std::string file;
    uint64_t size = 0;
    std::string sha256;
    std::string signature;  // empty when unsigned
    // Every signature of the package (the optional "signatures" of a release signed by several
    // keys): the key id (8 bytes, as in a minisign key) and the file name.
    struct Signature {
      std::string key_id;
      std::string file;
    };
    std::vector<Signature> signatures;
  };

  // A chain of deltas (the feed's optional "chains"): for an installation of `base` that no delta
  // of the feed serves, deltas of earlier releases that bring it to the feed's version one after
  // another, the last one a delta of this release. The updater applies one link per run; after
  // the restart at the link's version the feed is read again and serves that version.
  struct Chain {
    std::string base;
    uint64_t size = 0;                      // the links' sizes summed
    std::vector<Entry> links;               // in order: links[0].base is `base`
    std::vector<std::string> versions;      // the version each link installs; the last: the feed's
    std::vector<updater_package> packages;  // views of `links`
  };

  updater_client::Location location;  // where the feed was read; packages lie beside it
  std::string app;
  std::string version;
  std::vector<Entry> entries;
  std::vector<updater_package> packages;  // views of `entries`, in the same order
  updater_client::FeedContent content;     // notes, channel, critical, minimum, rollout
  std::vector<Chain> chains;
};

namespace updater_client {

// A package is at most 2 GiB (the archive format's sizes are 32-bit); a feed that lists a larger
// one is refused before anything is fetched.
constexpr uint64_t kMaxPackageSize = uint64_t(1) << 31;

// Larger feeds are refused; a feed lists one package per earlier version in use.
constexpr size_t kMaxFeedSize = 1 << 20;

// A chain has at least two links (one link is a delta of the release itself) and at most this
// many; a feed lists at most this many chains. A feed beyond either is refused whole.
constexpr size_t kMaxChainLinks = 32;
constexpr size_t kMaxChains = 1024;

struct Lessons;

// Checks the text of a feed read from `shown_as` and fills `feed` (all but its location).
// FEED when it is not a feed of format version 1 for `app`.
Error ParseFeed(const std::string& text, const std::string& shown_as, const std::string& app,
                updater_feed* feed);

// Reads the feed at `location_text` (see updater_feed_open), which must be of the channel
// `channel` (empty: the default one).
Error OpenFeed(const std::string& location_text, const std::string& app, updater_feed* feed,
               const Progress& progress = Progress(), const std::string& channel = "");

// The update for an installation of `installed` (see updater_feed_find).
Error FindUpdate(const updater_feed& feed, const std::string& installed,
                 const updater_package** package);

// The update for an installation of `installed` whose update directory is `update_dir`, with what
// the client learned there (see updater_feed_find_for).
Error FindUpdateFor(const updater_feed& feed, const std::string& installed,
                    const std::string& update_dir, const updater_package** package);

// Replaces *package (one of the feed's, or nullptr) as `lessons` demand: the full package for a
// delta of the feed's version that failed (*fell_back true), REINSTALL when the full package of
// that version failed.
Error ApplyLessons(const updater_feed& feed, const Lessons& lessons,
                   const updater_package** package, bool* fell_back);

// The chain the feed lists for an installation of `installed`, or nullptr.
const updater_feed::Chain* FindChain(const updater_feed& feed, const std::string& installed);

// Whether `package` is the first link of one of the feed's chains (the only link that is ever
// downloaded: the others are first links of the chains of their own bases).
bool IsFirstChainLink(const updater_feed& feed, const updater_package* package);

// The feed's entry behind `package` (one of its packages or of its chains' links), or nullptr.
const updater_feed::Entry* EntryOf(const updater_feed& feed, const updater_package* package);

// Replaces a first chain link in *package by the full package (*fell_back true) when `lessons`
// say that a delta of the link's version failed to apply here.
Error ApplyChainLessons(const updater_feed& feed, const Lessons& lessons,
                        const updater_package** package, bool* fell_back);

// The feed's full package, or nullptr.
const updater_package* FullPackage(const updater_feed& feed);

// Whether `name` is a plain file name as a feed may give one: 1 to 255 letters, digits and
// ". _ + ~ -", not starting with ".".
bool IsPlainFileName(const std::string& name);

}  // namespace updater_client
