// The versions a package is made for, as "tov release" writes them into the trusted comment of
// the package's minisign signature (the signed part of the signature file, line 3 after its
// "trusted comment: " prefix):
//
//   tov-release 1 app=APP version=VERSION kind=full
//   tov-release 1 app=APP version=VERSION base=BASE kind=delta
//
// Words are separated by one space; no other blank occurs. "tov-release" names the form and "1"
// its revision; a later revision that older readers must not misread gets another number. Each
// further word is KEY=VALUE with a key of lower-case letters, digits and "-", each key at most
// once:
//
//   app      the application's name (see AppNameProblem)
//   version  the version the package installs (see common/version.h)
//   kind     "full": the package turns any earlier installation into VERSION;
//            "delta": it turns exactly an installation of BASE into VERSION
//   base     the version a delta applies to; required for a delta, absent for a full package
//
// Readers ignore other keys, which later tools may add. "tov release" writes the keys in the
// order shown.
#pragma once

#include <cstddef>

#include "common/version.h"

constexpr size_t kMaxAppNameSize = 64;

enum class ReleaseKind { kFull, kDelta };

struct ReleaseComment {
  ReleaseKind kind = ReleaseKind::kFull;
  char app[kMaxAppNameSize + 1] = {};
  char version[kMaxVersionSize + 1] = {};
  char base[kMaxVersionSize + 1] = {};  // empty for a full package
};

// Why `name` (NUL-terminated) is not an application name, as a phrase that follows the name in a
// message; nullptr when it is one. A name is 1 to kMaxAppNameSize letters, digits and the
// characters . _ + -, starting with a letter or a digit.
const char* AppNameProblem(const char* name);

// Writes the comment's text, NUL-terminated, into `out` (`size` bytes). False, with `out`
// holding an empty string, when a field is not valid or the text does not fit.
bool FormatReleaseComment(const ReleaseComment& comment, char* out, size_t size);

// Reads the `size` bytes of `text` (as in MinisignSignature::trusted_comment) into `comment`.
// False when the text is not a release comment of revision 1, with `why` pointing to the reason,
// a static phrase ("names no version").
bool ParseReleaseComment(const char* text, size_t size, ReleaseComment* comment,
                         const char** why);

// The trusted comment of the release feed's own signature ("release.json.minisig"), as
// "tov release" writes it:
//
//   tov-feed 1 app=APP version=VERSION issued=SECONDS expires=SECONDS
//   tov-feed 1 app=APP version=VERSION channel=CHANNEL issued=SECONDS expires=SECONDS
//
// under the same rules of words as the release comment: "tov-feed" names the form and "1" its
// revision; the keys below are required, each once, in any order (channel is optional); other
// keys are ignored.
//
//   app      the application's name (see AppNameProblem)
//   version  the version the feed offers, as its "version" says
//   channel  the channel whose feed it is (see ChannelProblem); absent for the default channel,
//            "stable", which is written without it, so that the comment of that channel's feed
//            stays the one that clients older than channels read
//   issued   when the feed was made, in seconds since 1970-01-01 UTC
//   expires  when it stops being valid, in the same unit: not before `issued`
//
// Seconds are decimal digits without a leading zero ("0" alone aside), at most 18 of them.
//
// The channels of a release: one feed each. The default one is named "stable"; its feed carries
// no channel at all (a feed of before channels is one of it).
constexpr size_t kMaxChannelSize = 32;
constexpr char kDefaultChannel[] = "stable";

struct FeedComment {
  char app[kMaxAppNameSize + 1] = {};
  char version[kMaxVersionSize + 1] = {};
  long long issued = 0;
  long long expires = 0;
  // Empty for the default channel (also when the comment says "channel=stable").
  char channel[kMaxChannelSize + 1] = {};
};

// Why `name` is not a channel's name, as a phrase that follows the name in a message; nullptr
// when it is one: 1 to kMaxChannelSize lower-case letters, digits and "-", starting with a
// letter.
const char* ChannelProblem(const char* name);

// Whether `name` names the default channel: empty, or "stable".
bool IsDefaultChannel(const char* name);

// Writes the feed comment's text, NUL-terminated, into `out` (`size` bytes). False, with `out`
// holding an empty string, when a field is not valid or the text does not fit.
bool FormatFeedComment(const FeedComment& comment, char* out, size_t size);

// Reads the `size` bytes of `text` into `comment`. False when the text is not a feed comment of
// revision 1, with `why` pointing to the reason, a static phrase.
bool ParseFeedComment(const char* text, size_t size, FeedComment* comment, const char** why);
