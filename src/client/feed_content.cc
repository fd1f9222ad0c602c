/*
 * Checks the optional keys of a release feed and decides from them whether an installation is
 * offered the release. ReadFeedContent turns the parsed JSON into a FeedContent, and the later
 * checks work on a feed already filled: CheckFeedChannel and CheckReachable compare it with the
 * wanted channel and the installed version, StagedAway with the installation's rollout number.
 * That number is the one piece of state kept on disk: RolloutNumber draws it when first needed and
 * later calls read the same file, so an installation stays on its side of a given percentage. The
 * Problem functions return a phrase that ReadFeedContent fits into its message.
 */
#include "feed_content.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/version.h"
#include "feed.h"
#include "json.h"
#include "update_dir.h"

namespace updater_client {

namespace {

// Whether `text` is UTF-8 without a NUL (what a C string of the notes can carry whole).
bool IsUtf8Text(const std::string& text) {
  // Unsigned bytes keep the mask and range tests below independent of whether plain char is
  // signed.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == 0) return false;
    size_t more;
    uint32_t code;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs `more` + 1 bytes. A text ending in E2 82 has 2 bytes left with `more` = 2
    // and is refused here, before the loop could read past the end.
    if (static_cast<size_t>(end - p) <= more) return false;
    for (size_t i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // The smallest code is looked up by the number of continuation bytes. C0 80 decodes to 0,
    // below the 0x80 a two-byte form must reach, so a NUL cannot slip in under a longer encoding.
    if (code < kSmallest[more] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) {
      return false;
    }
    p += more + 1;
  }
  return true;
}


// A member that may be absent or null (absent as well); nullptr then.
const JsonValue* Optional(const JsonValue& root, const char* key) {
  const JsonValue* value = root.Find(key);
  return value && value->type != JsonValue::kNull ? value : nullptr;
}

// The installation's number, read from `dir_fd`. *present false when there is none.
Error ReadRolloutNumber(int dir_fd, const std::string& shown, bool* present, uint32_t* number) {
  *present = false;
  struct stat st;
  UniqueFd fd(OpenRegularFile(dir_fd, kRolloutName, &st));
  if (!fd.valid()) {
    // Only a missing file counts as "no number yet". Any other failure is reported, so that a
    // number that exists but cannot be opened is not taken for an absent one.
    if (errno == ENOENT) return Error();
    return Fail(UPDATER_ERR_FILE, Cant("read the rollout number", shown));
  }
  char text[16];
  // The buffer is larger than the 11 bytes of the longest valid file (ten digits and a newline),
  // so a file that is too long shows up as a larger n instead of being cut to a valid one.
  const ssize_t n = ReadFull(fd.get(), text, sizeof text);
  if (n < 0) return Fail(UPDATER_ERR_FILE, Cant("read the rollout number", shown));
  uint64_t value = 0;
  // The length is tested first, which keeps text[n - 1] inside the buffer for an empty file. "0\n"
  // passes through n == 2, while "007\n" is refused for its leading zero.
  bool good = n >= 2 && n <= 11 && text[n - 1] == '\n' && (n == 2 || text[0] != '0');
  for (ssize_t i = 0; good && i < n - 1; ++i) {
    good = text[i] >= '0' && text[i] <= '9';
    // At most ten digits reach this point, so the sum cannot overflow 64 bits; the 32-bit limit is
    // tested after the loop.
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (!good || value > UINT32_MAX) {
    return Fail(UPDATER_ERR_FILE, "the rollout number " + shown +
                                      " is damaged (not one line of a number below 2^32); "
                                      "remove it to draw a new one");
  }
  *number = static_cast<uint32_t>(value);
  *present = true;
  return Error();
}

}  // namespace

const char* NotesProblem(const std::string& notes) {
  if (notes.size() > kMaxNotesSize) return "are longer than 64 KiB";
  if (!IsUtf8Text(notes)) return "are not UTF-8 text without a NUL";
  return nullptr;
}

const char* NotesUrlProblem(const std::string& url) {
  if (url.size() > kMaxNotesUrlSize) return "is longer than 2048 characters";
  size_t start;
  if (url.compare(0, 8, "https://") == 0) {
    start = 8;
  } else if (url.compare(0, 7, "http://") == 0) {
    start = 7;
  } else {
    return "does not start with http:// or https://";
  }
  if (url.size() == start || url[start] == '/') return "names no host";
  for (char c : url) {
    // A byte above 0x7F is refused whether char is signed (it is negative, below '!') or unsigned
    // (it is above '~').
    if (c < '!' || c > '~') return "holds a blank or a character that is not printable ASCII";
  }
  return nullptr;
}

// Absent and null keys keep the defaults set by the reset. On false, `content` may already hold
// the keys read before the bad one, so it must not be used.
bool ReadFeedContent(const JsonValue& root, const std::string& version, FeedContent* content,
                     std::string* why) {
  *content = FeedContent();
  if (const JsonValue* channel = Optional(root, "channel")) {
    if (channel->type != JsonValue::kString) {
      *why = "its \"channel\" is not a string";
      return false;
    }
    if (const char* problem = ChannelProblem(channel->string.c_str())) {
      *why = "its channel \"" + channel->string + "\" " + problem;
      return false;
    }
    // The default channel is stored as empty even when the feed spells it out, so that both forms
    // compare equal in CheckFeedChannel.
    if (!IsDefaultChannel(channel->string.c_str())) content->channel = channel->string;
  }
  if (const JsonValue* notes = Optional(root, "notes")) {
    if (notes->type != JsonValue::kString) {
      *why = "its \"notes\" are not a string";
      return false;
    }
    if (const char* problem = NotesProblem(notes->string)) {
      *why = std::string("its \"notes\" ") + problem;
      return false;
    }
    content->notes = notes->string;
  }
  if (const JsonValue* url = Optional(root, "notes_url")) {
    if (url->type != JsonValue::kString) {
      *why = "its \"notes_url\" is not a string";
      return false;
    }
    if (const char* problem = NotesUrlProblem(url->string)) {
      *why = std::string("its \"notes_url\" ") + problem;
      return false;
    }
    content->notes_url = url->string;
  }
  if (const JsonValue* critical = Optional(root, "critical")) {
    if (critical->type != JsonValue::kBool) {
      *why = "its \"critical\" is not true or false";
      return false;
    }
    content->critical = critical->boolean;
  }
  if (const JsonValue* minimum = Optional(root, "minimum_version")) {
    if (minimum->type != JsonValue::kString) {
      *why = "its \"minimum_version\" is not a version";
      return false;
    }
    if (const char* problem = VersionProblem(minimum->string.c_str())) {
      *why = "its minimum_version \"" + minimum->string + "\" " + problem;
      return false;
    }
    // A minimum equal to the feed's own version is accepted; only a newer one is refused.
    if (CompareVersions(minimum->string.c_str(), version.c_str()) > 0) {
      *why = "its minimum_version " + minimum->string + " is newer than its version " + version;
      return false;
    }
    content->minimum_version = minimum->string;
  }
  if (const JsonValue* rollout = Optional(root, "rollout")) {
    // The range is checked before the cast below, so the value fits an int.
    if (rollout->type != JsonValue::kNumber || !rollout->integer || rollout->integer_value < 0 ||
        rollout->integer_value > 100) {
      *why = "its \"rollout\" is not a whole percentage from 0 to 100";
      return false;
    }
    content->rollout = static_cast<int>(rollout->integer_value);
  }
  return true;
}

Error CheckFeedChannel(const updater_feed& feed, const std::string& wanted) {
  // `wanted` is reduced to the same form as the stored channel, empty for the default, before the
  // comparison.
  const std::string want = IsDefaultChannel(wanted.c_str()) ? "" : wanted;
  if (feed.content.channel == want) return Error();
  auto name = [](const std::string& channel) {
    return channel.empty() ? std::string(kDefaultChannel) : channel;
  };
  return Fail(UPDATER_ERR_FEED, feed.location.text + " is the feed of the channel \"" +
                                    name(feed.content.channel) + "\", not of \"" + name(want) +
                                    "\"");
}

Error CheckReachable(const updater_feed& feed, const std::string& installed) {
  const std::string& minimum = feed.content.minimum_version;
  // With version 3.0 and minimum 2.0, an installed 1.5 is refused, 2.0 passes, and 3.0 or later
  // passes because there is nothing to update to.
  if (minimum.empty() || CompareVersions(installed.c_str(), minimum.c_str()) >= 0 ||
      CompareVersions(feed.version.c_str(), installed.c_str()) <= 0) {
    return Error();
  }
  return Fail(UPDATER_ERR_UNREACHABLE,
              "version " + feed.version + " cannot be reached from " + installed +
                  " by an update: it updates installations of " + minimum +
                  " or later; update to an intermediate release first, or reinstall");
}

bool InRollout(int percent, uint32_t number) {
  // The two early returns also cover values outside 0 to 100; a negative one would otherwise
  // become huge in the unsigned cast below.
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  // At 25 percent the numbers below 2^30 are in: 1073741823 passes and 1073741824 does not.
  // Raising the percentage only adds installations. Both products need 64 bits.
  return static_cast<uint64_t>(number) * 100 < (static_cast<uint64_t>(percent) << 32);
}

Error RolloutNumber(const std::string& update_dir, uint32_t* number) {
  UniqueFd dir_fd;
  Error error = OpenDirectory(update_dir, true, &dir_fd);
  if (!error.ok()) return error;
  const std::string shown = update_dir + "/" + kRolloutName;
  bool present = false;
  error = ReadRolloutNumber(dir_fd.get(), shown, &present, number);
  // A damaged or unreadable number ends here as an error; a new one is drawn only when none is
  // present.
  if (!error.ok() || present) return error;

  // Drawn once: written whole under a name of its own, then linked into place, which fails
  // when another process (or thread) was first; its number holds then.
  if (sodium_init() < 0) return Fail(UPDATER_ERR_NO_MEMORY, "the random source cannot be used");
  const uint32_t drawn = randombytes_random();
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", randombytes_random(), randombytes_random());
  const std::string draft = std::string(kRolloutName) + "." + suffix + ".new";
  // O_EXCL makes the open fail if the draft name is already taken, even by a link, so nothing
  // existing is written through.
  UniqueFd fd(openat(dir_fd.get(), draft.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(UPDATER_ERR_FILE, Cant("create", update_dir + "/" + draft));
  // Root drawing in another user's update directory gives the number to the directory's owner,
  // who reads it in every later run as that user (0600 would keep it from them otherwise).
  struct stat dir_st;
  bool kept = true;
  if (geteuid() == 0 && fstat(dir_fd.get(), &dir_st) == 0 && dir_st.st_uid != 0) {
    kept = fchown(fd.get(), dir_st.st_uid, dir_st.st_gid) == 0;
  }
  const std::string text = std::to_string(drawn) + "\n";
  // The content is synced before the final name exists, so a crash cannot leave that name on a
  // half-written number. Closing counts too, since a write error may surface only then.
  kept = kept && WriteAll(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0 &&
              fd.reset() == 0;
  // EEXIST is a success here: another process has placed its number, and this draft is dropped.
  if (kept && linkat(dir_fd.get(), draft.c_str(), dir_fd.get(), kRolloutName, 0) != 0 &&
      errno != EEXIST) {
    // A file system without hard links: renamed into place, never over another's number.
    const bool no_links = errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS;
    kept = no_links && (renameat2(dir_fd.get(), draft.c_str(), dir_fd.get(), kRolloutName,
                                  RENAME_NOREPLACE) == 0 ||
                        errno == EEXIST);
  }
  const int saved = errno;
  // Removed on every path. After a link the file lives on under its final name; after a rename the
  // draft name is already gone and the failure is ignored. The saved errno is restored for the
  // message below.
  unlinkat(dir_fd.get(), draft.c_str(), 0);
  if (!kept) {
    errno = saved;
    return Fail(UPDATER_ERR_FILE, Cant("keep the rollout number in", shown));
  }
  if (!SyncDirectory(dir_fd.get())) return Fail(UPDATER_ERR_FILE, Cant("sync", update_dir));
  // Read back rather than returning `drawn`, because the number in place may be another process's.
  error = ReadRolloutNumber(dir_fd.get(), shown, &present, number);
  if (error.ok() && !present) {
    return Fail(UPDATER_ERR_FILE, "the rollout number " + shown + " vanished as it was kept");
  }
  return error;
}

Error StagedAway(const updater_feed& feed, const std::string& installed,
                 const std::string& update_dir, const uint32_t* given, bool* away) {
  *away = false;
  // These cases return before the update directory is touched, so a full rollout, or a feed with
  // nothing newer, draws no number and creates no directory.
  if (feed.content.rollout >= 100 || VersionProblem(installed.c_str()) ||
      CompareVersions(feed.version.c_str(), installed.c_str()) <= 0) {
    return Error();
  }
  uint32_t number = 0;
  // A given number takes precedence, and the update directory is then neither read nor created.
  if (given) {
    number = *given;
  } else if (update_dir.empty()) {
    return Error();
  } else {
    Error error = RolloutNumber(update_dir, &number);
    if (!error.ok()) return error;
  }
  *away = !InRollout(feed.content.rollout, number);
  return Error();
}

}  // namespace updater_client
