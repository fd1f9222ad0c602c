// What a release feed says beyond its packages: release notes, the channel, the critical flag,
// the oldest version that can update to it, and a staged rollout; and the installation's side of
// the rollout, a number drawn once and kept in the update directory.
#pragma once

#include <cstdint>
#include <string>

#include "client_error.h"
#include "updater_client.h"

namespace updater_client {

struct JsonValue;

// The feed's optional keys (docs/release-feed.md); their defaults are what a feed without them
// means.
struct FeedContent {
  std::string channel;          // empty: the default channel ("stable")
  std::string notes;            // "" when none
  std::string notes_url;        // "" when none
  bool critical = false;
  std::string minimum_version;  // "" when none
  int rollout = 100;            // percent of installations that see the release
};

// Notes longer than this make the feed unusable (the feed itself is at most 1 MiB).
constexpr size_t kMaxNotesSize = 64 * 1024;
constexpr size_t kMaxNotesUrlSize = 2048;

// The installation's rollout number, drawn once: "updater-client.rollout" in the update
// directory, one line, a decimal number below 2^32, created 0600 under a draft name of its own
// ("updater-client.rollout.RANDOM.new") and linked into place, never through a link.
constexpr char kRolloutName[] = "updater-client.rollout";

// Why `notes` cannot be a feed's notes, or `url` its notes' URL, as a phrase that follows "the
// notes" ("the notes URL"); nullptr when they can. Notes are UTF-8 text of at most
// kMaxNotesSize bytes without a NUL; the URL is http:// or https://, printable ASCII without
// blanks, at most kMaxNotesUrlSize bytes.
const char* NotesProblem(const std::string& notes);
const char* NotesUrlProblem(const std::string& url);

// Reads the optional keys of the feed object `root` (whose version is `version`) into `content`.
// False with *why when one is there but not usable.
bool ReadFeedContent(const JsonValue& root, const std::string& version, FeedContent* content,
                     std::string* why);

// FEED when the feed is not of the channel `wanted` (empty or "stable": the default one).
Error CheckFeedChannel(const updater_feed& feed, const std::string& wanted);

// UNREACHABLE when the feed names a minimum version and `installed` is older than it, while the
// feed's version is newer than `installed`.
Error CheckReachable(const updater_feed& feed, const std::string& installed);

// Whether an installation whose rollout number is `number` sees a release rolled out to
// `percent` of installations: number * 100 < percent * 2^32.
bool InRollout(int percent, uint32_t number);

// The rollout number of the installation whose update directory is `update_dir` (created, 0700,
// when missing): read, or drawn and kept when there is none. FILE when it cannot be read or kept.
Error RolloutNumber(const std::string& update_dir, uint32_t* number);

// Whether the feed's release is staged away from this installation: its version is newer than
// `installed`, and its rollout does not reach the installation's number (`*given`, or else the
// one of `update_dir`; with neither, nothing is staged away).
Error StagedAway(const updater_feed& feed, const std::string& installed,
                 const std::string& update_dir, const uint32_t* given, bool* away);

}  // namespace updater_client
