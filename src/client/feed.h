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

  updater_client::Location location;  // where the feed was read; packages lie beside it
  std::string app;
  std::string version;
  std::vector<Entry> entries;
  std::vector<updater_package> packages;  // views of `entries`, in the same order
  updater_client::FeedContent content;     // notes, channel, critical, minimum, rollout
};

namespace updater_client {

// A package is at most 2 GiB (the archive format's sizes are 32-bit); a feed that lists a larger
// one is refused before anything is fetched.
constexpr uint64_t kMaxPackageSize = uint64_t(1) << 31;

// Larger feeds are refused; a feed lists one package per earlier version in use.
constexpr size_t kMaxFeedSize = 1 << 20;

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

struct Lessons;

// The update for an installation of `installed` whose update directory is `update_dir`, with what
// the client learned there (see updater_feed_find_for).
Error FindUpdateFor(const updater_feed& feed, const std::string& installed,
                    const std::string& update_dir, const updater_package** package);

// Replaces *package (one of the feed's, or nullptr) as `lessons` demand: the full package for a
// delta of the feed's version that failed (*fell_back true), REINSTALL when the full package of
// that version failed.
Error ApplyLessons(const updater_feed& feed, const Lessons& lessons,
                   const updater_package** package, bool* fell_back);

// The feed's full package, or nullptr.
const updater_package* FullPackage(const updater_feed& feed);

// Whether `name` is a plain file name as a feed may give one: 1 to 255 letters, digits and
// ". _ + ~ -", not starting with ".".
bool IsPlainFileName(const std::string& name);

}  // namespace updater_client
