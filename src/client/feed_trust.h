// A release feed that is trusted only with its own signature (release.json.minisig): made by a
// trusted key, for this application, not expired, and not older than the newest feed accepted
// before in the update directory.
#pragma once

#include <string>

#include "client_error.h"
#include "feed.h"
#include "fetch.h"

namespace updater_client {

// The newest feed accepted in an update directory: one line "app=APP version=V issued=SECONDS",
// written anew (a draft renamed over it) and read without following a link.
constexpr char kFeedRecordName[] = "updater-client.feed";
constexpr char kFeedRecordDraftName[] = "updater-client.feed.new";

// Reads the feed at `location_text` as OpenFeed does, and its signature: FEED.minisig beside it,
// or, when that one is by a key that `trusted_key_file` does not hold, FEED.KEYID.minisig of a
// key it holds. FEED_SIGNATURE when the feed is not signed, is signed by no trusted key, does
// not match its signature (read once more first: the publisher may have replaced both between
// the two reads), names another application or version in its signed comment, has expired, or
// is older than the feed recorded in `update_dir` (created when missing); the accepted feed is
// recorded there when it is newer. KEY when the key file cannot be used.
// The feed must be of the channel `channel` (empty: the default one), by its "channel" and by
// its signed comment alike; the newest feed of another channel than the default one is recorded
// in "updater-client.CHANNEL.feed".
Error OpenTrustedFeed(const std::string& location_text, const std::string& app,
                      const char* trusted_key_file, const std::string& update_dir,
                      updater_feed* feed, const Progress& progress = Progress(),
                      const std::string& channel = "");

}  // namespace updater_client
