/*
 * Writes and reads two kinds of comment text, one for a release package and one for a feed. Both
 * parsers give the text to one word reader, which checks the form and revision and passes each
 * KEY=VALUE word to the parser's callback. The callback stores the value in the caller's struct
 * and points the reader to that key's flag. After the last word the parser uses the flags to find
 * missing keys, then checks the fields against each other. The formatters apply the same name and
 * version checks before printing. Reasons for a refusal are string literals, so they stay valid
 * after the call.
 */
#include "common/release_comment.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kForm[] = "tov-release";
// Shared by the release and the feed form, for writing and reading alike, so a new value changes
// both at once. The refusal phrases in the two parsers spell the number out and have to change
// with it.
constexpr char kRevision[] = "1";

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsKeyChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; }

// The word points into the comment's text and has no NUL of its own, so its size is compared
// first: "kin" or "kinds" does not pass for "kind".
bool Equals(const char* word, size_t size, const char* literal) {
  return std::strlen(literal) == size && std::memcmp(word, literal, size) == 0;
}

// Copies a value of at most `max` bytes into `out` (max + 1 bytes). False when it is longer.
bool CopyValue(const char* value, size_t size, char* out, size_t max) {
  if (size > max) return false;
  std::memcpy(out, value, size);
  out[size] = '\0';
  return true;
}

// Returns false so that a caller can set the reason and fail in one return statement.
bool Refuse(const char** why, const char* reason) {
  *why = reason;
  return false;
}

// What a comment of one form is refused with when its first two words are not its own.
struct CommentForm {
  const char* name;            // the first word
  const char* other_form;      // the first word is another
  const char* other_revision;  // the second word is not kRevision
  const char* ends_early;      // there is no second word
};

// Reads the words of a comment of `form`: its name, the revision, then KEY=VALUE words, each
// handed to `take(key, key_size, value, value_size, &seen, why)`. `take` points `seen` to the flag
// of a key it knows (left null for one it passes over) and returns false, with the reason, for a
// value it refuses; a value is only looked at the first time its key stands. The rules of every
// form are checked here: one space between words, printable ASCII, KEY=VALUE with keys of
// lower-case letters, digits and "-", and no key twice.
template <typename Take>
bool ReadCommentWords(const char* text, size_t size, const CommentForm& form, Take take,
                      const char** why) {
  if (size == 0) return Refuse(why, "is empty");
  const char* end = text + size;
  size_t index = 0;
  for (const char* word = text;; ++index) {
    const char* stop = word;
    while (stop != end && *stop != ' ') {
      // Bytes outside printable ASCII, blanks other than the space included.
      if (*stop < '!' || *stop > '~') {
        // Because a NUL is refused here too, a value copied out later holds none inside, and the
        // checks that use strlen see the whole of it.
        return Refuse(why, "holds a character that is not printable ASCII");
      }
      ++stop;
    }
    size_t n = static_cast<size_t>(stop - word);
    // Two spaces in a row leave a word of size 0 between them. A space at the end does the same,
    // since the next word then starts at the end of the text.
    if (n == 0) return Refuse(why, "has an empty word (two spaces, or a space at an end)");
    if (index == 0) {
      if (!Equals(word, n, form.name)) return Refuse(why, form.other_form);
    } else if (index == 1) {
      if (!Equals(word, n, kRevision)) return Refuse(why, form.other_revision);
    } else {
      // The first "=" divides the word, so the value may be empty or hold further "=" signs:
      // "app=a=b" has the key "app" and the value "a=b". Whether such a value will do is left to
      // `take`.
      const char* equals = static_cast<const char*>(std::memchr(word, '=', n));
      if (!equals || equals == word) return Refuse(why, "has a word that is not KEY=VALUE");
      for (const char* p = word; p != equals; ++p) {
        if (!IsKeyChar(*p)) {
          return Refuse(why, "has a key that is not lower-case letters, digits and \"-\"");
        }
      }
      const char* value = equals + 1;
      bool* seen = nullptr;
      // On a repeated key `take` returns true without looking at the value, so the refusal below
      // speaks of the repetition and not of the second value.
      if (!take(word, static_cast<size_t>(equals - word), value, static_cast<size_t>(stop - value),
                &seen, why)) {
        return false;
      }
      if (seen) {
        if (*seen) return Refuse(why, "names a key twice");
        *seen = true;
      }
    }
    if (stop == end) break;
    word = stop + 1;
  }
  // The loop breaks before it counts the last word, so `index` is that word's position: 0 for
  // "tov-release" alone, 1 for "tov-release 1". The latter passes here and is refused by the
  // caller for its missing keys.
  if (index < 1) return Refuse(why, form.ends_early);
  return true;
}

// The keys that comments of every form have: "app" and "version", with their values' places and
// their flags.
struct AppAndVersion {
  char* app;      // kMaxAppNameSize + 1 bytes
  char* version;  // kMaxVersionSize + 1 bytes
  bool* seen_app;
  bool* seen_version;
};

bool TakesAppOrVersion(const char* key, size_t key_size) {
  return Equals(key, key_size, "app") || Equals(key, key_size, "version");
}

// Takes the value of "app" or "version" (TakesAppOrVersion) as a ReadCommentWords reader does.
bool TakeAppOrVersion(const AppAndVersion& into, const char* key, size_t key_size,
                      const char* value, size_t value_size, bool** seen, const char** why) {
  // Any key other than "app" is treated as "version" below, so callers have to ask
  // TakesAppOrVersion first.
  if (Equals(key, key_size, "app")) {
    *seen = into.seen_app;
    // The copy comes first because AppNameProblem needs a NUL-terminated name; when the value is
    // too long, nothing is copied and the name check is skipped. An empty value is copied and then
    // refused as an empty name.
    if (!**seen && (!CopyValue(value, value_size, into.app, kMaxAppNameSize) ||
                    AppNameProblem(into.app))) {
      return Refuse(why, "has an app that is not an application name");
    }
    return true;
  }
  *seen = into.seen_version;
  if (!**seen && (!CopyValue(value, value_size, into.version, kMaxVersionSize) ||
                  VersionProblem(into.version))) {
    return Refuse(why, "has a version that is not a version");
  }
  return true;
}

}  // namespace

const char* AppNameProblem(const char* name) {
  size_t size = std::strlen(name);
  if (size == 0) return "is empty";
  if (size > kMaxAppNameSize) return "is longer than 64 characters";
  if (!IsAlnum(name[0])) return "does not start with a letter or a digit";
  for (const char* p = name; *p; ++p) {
    // strchr would also match a terminating NUL, but the loop's condition ends before one gets
    // here.
    if (!IsAlnum(*p) && !std::strchr("._+-", *p)) {
      return "holds a character other than letters, digits, \".\", \"_\", \"+\" and \"-\"";
    }
  }
  return nullptr;
}

bool FormatReleaseComment(const ReleaseComment& comment, char* out, size_t size) {
  if (size > 0) out[0] = '\0';
  bool delta = comment.kind == ReleaseKind::kDelta;
  // A full package with a base is refused, as the parser would refuse it on reading. For a delta
  // the base has to be a valid version, which also rules out an empty one.
  if (AppNameProblem(comment.app) || VersionProblem(comment.version) ||
      (delta ? VersionProblem(comment.base) != nullptr : comment.base[0] != '\0')) {
    return false;
  }
  int n = delta ? std::snprintf(out, size, "%s %s app=%s version=%s base=%s kind=delta", kForm,
                                kRevision, comment.app, comment.version, comment.base)
                : std::snprintf(out, size, "%s %s app=%s version=%s kind=full", kForm, kRevision,
                                comment.app, comment.version);
  // snprintf returns the length the whole text needs, without the NUL, so a result equal to `size`
  // already means a cut text. The cut text is wiped so that it cannot be taken for a complete
  // comment.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  return true;
}

bool ParseReleaseComment(const char* text, size_t size, ReleaseComment* comment,
                         const char** why) {
  *comment = ReleaseComment{};
  // The callback hands out pointers to these flags, and the reader sets one only after its value
  // was accepted.
  bool seen_app = false, seen_version = false, seen_base = false, seen_kind = false;
  const CommentForm form = {kForm, "does not start with \"tov-release\"",
                            "is a tov-release comment of a revision other than 1",
                            "ends after \"tov-release\""};
  auto take = [&](const char* key, size_t key_size, const char* value, size_t value_size,
                  bool** seen, const char** refusal) {
    if (TakesAppOrVersion(key, key_size)) {
      return TakeAppOrVersion({comment->app, comment->version, &seen_app, &seen_version}, key,
                              key_size, value, value_size, seen, refusal);
    }
    if (Equals(key, key_size, "base")) {
      *seen = &seen_base;
      if (!**seen && (!CopyValue(value, value_size, comment->base, kMaxVersionSize) ||
                      VersionProblem(comment->base))) {
        return Refuse(refusal, "has a base that is not a version");
      }
    } else if (Equals(key, key_size, "kind")) {
      *seen = &seen_kind;
      if (!**seen) {
        if (Equals(value, value_size, "full")) {
          comment->kind = ReleaseKind::kFull;
        } else if (Equals(value, value_size, "delta")) {
          comment->kind = ReleaseKind::kDelta;
        } else {
          return Refuse(refusal, "has a kind other than \"full\" and \"delta\"");
        }
      }
    }
    return true;
  };
  // On failure `comment` may already hold the fields read before the refusal, so it is of use only
  // when the result is true.
  if (!ReadCommentWords(text, size, form, take, why)) return false;
  if (!seen_app) return Refuse(why, "names no app");
  if (!seen_version) return Refuse(why, "names no version");
  if (!seen_kind) return Refuse(why, "names no kind");
  // Kind and base may come in either order, so they can be compared only after the last word.
  if (comment->kind == ReleaseKind::kDelta && !seen_base) {
    return Refuse(why, "is a delta without a base");
  }
  if (comment->kind == ReleaseKind::kFull && seen_base) {
    return Refuse(why, "is a full package with a base");
  }
  return true;
}

namespace {

constexpr char kFeedForm[] = "tov-feed";
// The largest number of 18 digits, 999999999999999999, fits a long long, so ParseSeconds cannot
// overflow. FormatFeedComment has the same limit written out as a number.
constexpr size_t kMaxSecondsDigits = 18;

bool ParseSeconds(const char* value, size_t size, long long* seconds) {
  // "0" passes, while "007" and an empty value do not, so each number has just one spelling.
  if (size == 0 || size > kMaxSecondsDigits || (size > 1 && value[0] == '0')) return false;
  long long n = 0;
  for (size_t i = 0; i < size; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    n = n * 10 + (value[i] - '0');
  }
  *seconds = n;
  return true;
}

}  // namespace

const char* ChannelProblem(const char* name) {
  const size_t size = std::strlen(name);
  if (size == 0) return "is empty";
  if (size > kMaxChannelSize) return "is longer than 32 characters";
  if (name[0] < 'a' || name[0] > 'z') return "does not start with a lower-case letter";
  for (const char* p = name; *p; ++p) {
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-')) {
      return "holds a character other than lower-case letters, digits and \"-\"";
    }
  }
  return nullptr;
}

bool IsDefaultChannel(const char* name) {
  return name[0] == '\0' || std::strcmp(name, kDefaultChannel) == 0;
}

bool FormatFeedComment(const FeedComment& comment, char* out, size_t size) {
  if (size > 0) out[0] = '\0';
  // Only `expires` is compared with the upper limit, since `issued` may not be greater than it.
  // The two may be equal.
  if (AppNameProblem(comment.app) || VersionProblem(comment.version) || comment.issued < 0 ||
      comment.expires < comment.issued || comment.expires > 999999999999999999LL ||
      (comment.channel[0] != '\0' && ChannelProblem(comment.channel))) {
    return false;
  }
  // The default channel's comment is the one of before channels.
  const std::string channel =
      IsDefaultChannel(comment.channel) ? "" : std::string(" channel=") + comment.channel;
  // The channel's text brings its own leading space, so an empty one leaves no double space, which
  // the reader would refuse.
  int n = std::snprintf(out, size, "%s %s app=%s version=%s%s issued=%lld expires=%lld",
                        kFeedForm, kRevision, comment.app, comment.version, channel.c_str(),
                        comment.issued, comment.expires);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  return true;
}

bool ParseFeedComment(const char* text, size_t size, FeedComment* comment, const char** why) {
  *comment = FeedComment{};
  bool seen_app = false, seen_version = false, seen_issued = false, seen_expires = false;
  bool seen_channel = false;
  const CommentForm form = {kFeedForm, "does not start with \"tov-feed\"",
                            "is a tov-feed comment of a revision other than 1",
                            "ends after \"tov-feed\""};
  auto take = [&](const char* key, size_t key_size, const char* value, size_t value_size,
                  bool** seen, const char** refusal) {
    if (TakesAppOrVersion(key, key_size)) {
      return TakeAppOrVersion({comment->app, comment->version, &seen_app, &seen_version}, key,
                              key_size, value, value_size, seen, refusal);
    }
    if (Equals(key, key_size, "issued")) {
      *seen = &seen_issued;
      if (!**seen && !ParseSeconds(value, value_size, &comment->issued)) {
        return Refuse(refusal, "has an issued that is not a number of seconds");
      }
    } else if (Equals(key, key_size, "expires")) {
      *seen = &seen_expires;
      if (!**seen && !ParseSeconds(value, value_size, &comment->expires)) {
        return Refuse(refusal, "has an expires that is not a number of seconds");
      }
    } else if (Equals(key, key_size, "channel")) {
      *seen = &seen_channel;
      if (!**seen) {
        if (!CopyValue(value, value_size, comment->channel, kMaxChannelSize) ||
            ChannelProblem(comment->channel)) {
          return Refuse(refusal, "has a channel that is not a channel's name");
        }
        // "channel=stable" and no channel at all thus give the same empty field. The flag is still
        // set, so a second channel key is refused.
        if (IsDefaultChannel(comment->channel)) comment->channel[0] = '\0';
      }
    }
    return true;
  };
  if (!ReadCommentWords(text, size, form, take, why)) return false;
  if (!seen_app) return Refuse(why, "names no app");
  if (!seen_version) return Refuse(why, "names no version");
  if (!seen_issued) return Refuse(why, "names no issue time");
  if (!seen_expires) return Refuse(why, "names no expiry");
  // Needs both times, so it follows the checks that each was named.
  if (comment->expires < comment->issued) return Refuse(why, "expires before it was issued");
  return true;
}
