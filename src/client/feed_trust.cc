/*
 * Accepts a release feed only after its bytes, its signature, the clock and a small record on disk
 * agree. OpenTrustedFeed runs the steps in order: keys and update directory are opened,
 * FetchSigned brings the feed with a signature, CheckFeedBytes verifies the pair, and only then
 * are the signed comment and the feed itself parsed. The comment gives the application, version,
 * issue time and expiry that the later checks compare. ReadRecord and WriteRecord carry the last
 * accepted version and issue time from run to run; the record is written last, so a refused feed
 * leaves it as it was.
 */
#include "feed_trust.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "common/version.h"
#include "signature/signature.h"
#include "update_dir.h"

namespace updater_client {

namespace {

// Limit for the whole record, newline included. ReadRecord asks for one byte more, so a longer
// file shows up as 257 bytes read and is called damaged instead of being cut short unnoticed.
constexpr size_t kMaxRecordSize = 256;

Error Refuse(const std::string& why) { return Fail(UPDATER_ERR_FEED_SIGNATURE, why); }

// Falls back to the bare number when the time has no calendar form, so a refusal can still be
// worded for an extreme value. 0 gives "1970-01-01 00:00:00 UTC".
std::string TimeText(long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  char text[64];
  if (!gmtime_r(&t, &utc) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    return std::to_string(seconds) + " s";
  }
  return text;
}

// The feed's own file name: the last component of its path (of a URL, without query and
// fragment). False when that is not a plain file name.
bool FeedFileName(const Location& location, std::string* name) {
  std::string path = location.text;
  if (location.url) path = path.substr(0, path.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return IsPlainFileName(*name);
}

// A signature file fetched beside the feed. `missing`: it could not be had (no such file, an
// HTTP error); other failures (the network, a cancel) are returned.
Error FetchSignature(const updater_feed& feed, const std::string& name, std::string* text,
                     Location* from, bool* missing, const Progress& progress) {
  *from = Beside(feed.location, name);
  *missing = false;
  Error error = FetchSmall(*from, kMaxSignatureFileSize, text, progress);
  // FetchSmall reports a signature over the size limit with these same codes (FILE for a path,
  // HTTP for a URL), so an oversized one counts as missing too.
  if (error.code == UPDATER_ERR_HTTP || error.code == UPDATER_ERR_FILE) {
    *missing = true;
    return Error();
  }
  return error;
}

// Feed and signature of one attempt, kept together so that CheckFeedBytes verifies exactly what
// was fetched and can name the signature's source in a refusal.
struct SignedFeed {
  std::string text;            // the feed's bytes
  std::string signature_text;  // the signature's
  Location signature_from;
};

// Fetches the feed and a signature of it by a trusted key. A missing signature, or one by no
// trusted key, is refused.
Error FetchSigned(updater_feed* feed, const std::string& feed_name, const MinisignKeyRing& keys,
                  const Progress& progress, SignedFeed* got, MinisignSignature* signature) {
  Error error = FetchSmall(feed->location, kMaxFeedSize, &got->text, progress);
  if (!error.ok()) return error;
  bool missing = false;
  error = FetchSignature(*feed, feed_name + ".minisig", &got->signature_text, &got->signature_from,
                         &missing, progress);
  if (!error.ok()) return error;
  char reason[kSignatureReasonSize];
  const bool first_present = !missing;
  bool first_parsed = false;
  if (first_present) {
    first_parsed = ParseMinisignSignature(got->signature_text.data(), got->signature_text.size(),
                                          signature, reason) == STATUS_OK;
    // This only selects a signature by its key ID. Whether it really matches the feed is left to
    // CheckFeedBytes.
    if (first_parsed && keys.Find(signature->key_id)) return Error();
  }
  // Signed by several keys during a change of keys: FEED.KEYID.minisig by a trusted key.
  for (size_t i = 0; i < keys.count; ++i) {
    char id[kKeyIdTextSize];
    FormatKeyIdFixed(keys.keys[i].key_id, id);
    // Fetched into a separate object so that `got` keeps the text and source of FEED.minisig,
    // which the refusals after the loop name when no other signature turns up.
    SignedFeed other;
    error = FetchSignature(*feed, feed_name + "." + id + ".minisig", &other.signature_text,
                           &other.signature_from, &missing, progress);
    if (!error.ok()) return error;
    if (missing) continue;
    got->signature_text = other.signature_text;
    got->signature_from = other.signature_from;
    if (ParseMinisignSignature(got->signature_text.data(), got->signature_text.size(), signature,
                               reason) != STATUS_OK) {
      return Refuse(got->signature_from.text + ": " + reason);
    }
    return Error();
  }
  if (!first_present) {
    return Refuse(feed->location.text + " is not signed: " + feed_name +
                  ".minisig cannot be read beside it, and a trusted key requires it");
  }
  // `reason` still holds the text of the first parse, because the loop writes to it only on paths
  // that return.
  if (!first_parsed) return Refuse(got->signature_from.text + ": " + reason);
  const MinisignPublicKey* key = nullptr;
  // `signature` is still the one from FEED.minisig, whose key ID the ring lookup above did not
  // find. The call is made for its reason text; the key it hands back is not used.
  if (FindSigningKey(keys, *signature, &key, reason) != STATUS_OK) {
    return Refuse(got->signature_from.text + ": " + reason);
  }
  return Error();
}

// Checks `signature` over the feed's exact bytes. *mismatch: the signature is the signer's, but
// not of these bytes.
Error CheckFeedBytes(const MinisignKeyRing& keys, const SignedFeed& got,
                     const MinisignSignature& signature, bool* mismatch) {
  *mismatch = false;
  char reason[kSignatureReasonSize];
  const MinisignPublicKey* key = nullptr;
  // A failure here leaves *mismatch false, so OpenTrustedFeed gives up at once instead of reading
  // the feed a second time.
  if (FindSigningKey(keys, signature, &key, reason) != STATUS_OK ||
      CheckSignatureSigner(*key, signature, reason) != STATUS_OK) {
    return Refuse(got.signature_from.text + ": " + reason);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(got.text.data());
  int status;
  // A prehashed signature covers the BLAKE2b digest of the feed, the other kind the feed's bytes
  // themselves, so the flag decides what is handed to the check. The null key makes this a plain,
  // unkeyed hash.
  if (signature.prehashed) {
    unsigned char digest[kBlake2b512Size];
    crypto_generichash(digest, sizeof digest, bytes, got.text.size(), nullptr, 0);
    status = CheckFileSignature(*key, signature, digest, sizeof digest, reason);
  } else {
    status = CheckFileSignature(*key, signature, bytes, got.text.size(), reason);
  }
  if (status != STATUS_OK) {
    *mismatch = true;
    return Refuse(got.signature_from.text + " is not a signature of the feed it stands beside");
  }
  return Error();
}

// What one record line holds. `issued` decides between two feeds of the same version, so a renewed
// feed can follow an earlier one without a new version number.
struct Record {
  std::string app, version;
  long long issued = 0;
};

// Reads the record of the newest feed accepted. *present false when there is none; FILE when
// one is there but cannot be read as a record.
Error ReadRecord(int dir_fd, const std::string& update_dir, const std::string& name,
                 bool* present, Record* record) {
  const std::string shown = update_dir + "/" + name;
  struct stat st;
  *present = false;
  UniqueFd fd(OpenRegularFile(dir_fd, name.c_str(), &st));
  if (!fd.valid()) {
    // Only a file that does not exist counts as "no record". If other failures did too, an
    // unreadable record would look like a first run and an older feed would be accepted.
    if (errno == ENOENT) return Error();
    return Fail(UPDATER_ERR_FILE, Cant("read the feed record", shown));
  }
  auto damaged = [&]() {
    return Fail(UPDATER_ERR_FILE, "the feed record " + shown +
                                      " is damaged (not one line \"app=APP version=V "
                                      "issued=SECONDS\"); remove it to accept any signed feed");
  };
  char text[kMaxRecordSize + 1];
  const ssize_t n = ReadFull(fd.get(), text, sizeof text);
  if (n < 0) return Fail(UPDATER_ERR_FILE, Cant("read the feed record", shown));
  // The empty case is tested first, since text[n - 1] would otherwise lie before the array. A
  // missing final newline means the line was cut off.
  if (n == 0 || static_cast<size_t>(n) > kMaxRecordSize || text[n - 1] != '\n') return damaged();
  // "app=APP version=V issued=SECONDS": three words, in this order.
  const std::string line(text, static_cast<size_t>(n) - 1);
  const size_t first = line.find(' '), second = first == std::string::npos
                                                     ? std::string::npos
                                                     : line.find(' ', first + 1);
  // Exactly two spaces are allowed. Both positions are known to exist before the later compares
  // use them as offsets, which would throw if they lay past the end.
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos ||
      line.compare(0, 4, "app=") != 0 || line.compare(first + 1, 8, "version=") != 0 ||
      line.compare(second + 1, 7, "issued=") != 0) {
    return damaged();
  }
  // With "app=demo version=1.2 issued=5", first is 8 and second is 20: the application is 4
  // characters from 4, the version 3 characters (20 - 8 - 9) from 17, and the seconds start at 28.
  record->app = line.substr(4, first - 4);
  record->version = line.substr(first + 9, second - first - 9);
  const std::string issued = line.substr(second + 8);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so it is cleared beforehand.
  // It would also accept leading blanks or a sign, which is why the first character must be a
  // digit.
  errno = 0;
  record->issued = std::strtoll(issued.c_str(), &end, 10);
  if (AppNameProblem(record->app.c_str()) || VersionProblem(record->version.c_str()) ||
      issued.empty() || issued[0] < '0' || issued[0] > '9' || *end != '\0' || errno != 0) {
    return damaged();
  }
  *present = true;
  return Error();
}

// The draft is flushed to disk before it is renamed over the record, so a crash before the rename
// leaves the old record in place. The directory is synced last to make the rename itself durable.
Error WriteRecord(int dir_fd, const std::string& update_dir, const std::string& name,
                  const Record& record) {
  const std::string text = "app=" + record.app + " version=" + record.version +
                           " issued=" + std::to_string(record.issued) + "\n";
  const std::string shown = update_dir + "/" + name;
  const std::string draft = name + ".new";
  UniqueFd fd(CreateFresh(dir_fd, draft.c_str(), 0644));
  if (!fd.valid()) {
    return Fail(UPDATER_ERR_FILE, Cant("create", update_dir + "/" + draft));
  }
  // The close is part of the test, because it can be the first call to report a failed write.
  if (!WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0 || fd.reset() != 0) {
    // unlinkat may change errno, while the message must describe the failure that came before it.
    const int saved = errno;
    unlinkat(dir_fd, draft.c_str(), 0);
    errno = saved;
    return Fail(UPDATER_ERR_FILE, Cant("write", shown));
  }
  if (renameat(dir_fd, draft.c_str(), dir_fd, name.c_str()) != 0) {
    const int saved = errno;
    unlinkat(dir_fd, draft.c_str(), 0);
    errno = saved;
    return Fail(UPDATER_ERR_FILE, Cant("replace", shown));
  }
  if (!SyncDirectory(dir_fd)) return Fail(UPDATER_ERR_FILE, Cant("sync", update_dir));
  return Error();
}

// The record of the newest feed of `channel`: kFeedRecordName for the default channel, whose
// record predates channels; "updater-client.CHANNEL.feed" for another.
std::string RecordName(const std::string& channel) {
  // OpenTrustedFeed runs ChannelProblem on a non-empty channel before it becomes part of a file
  // name here. "beta" gives "updater-client.beta.feed".
  if (IsDefaultChannel(channel.c_str())) return kFeedRecordName;
  return "updater-client." + channel + ".feed";
}

// Refuses a feed whose signed comment is not of the channel `wanted`, or not of the channel the
// feed itself names.
Error CheckSignedChannel(const updater_feed& feed, const FeedComment& comment,
                         const std::string& signed_text, const std::string& wanted) {
  // Brings the spellings of the default channel to one name, so an empty channel and
  // kDefaultChannel compare as equal.
  auto name = [](const std::string& channel) {
    return IsDefaultChannel(channel.c_str()) ? std::string(kDefaultChannel) : channel;
  };
  const std::string want = name(wanted), signed_channel = name(comment.channel);
  if (signed_channel != want) {
    return Refuse(signed_text + " is of the channel \"" + signed_channel + "\", not \"" + want +
                  "\": another channel's feed is served in place of this one's");
  }
  // Together with the check above, this makes the wanted channel, the signed one and the feed's
  // own the same. It needs feed.content, so ParseFeed must have run.
  if (signed_channel != name(feed.content.channel)) {
    return Refuse(signed_text + " is of the channel \"" + signed_channel +
                  "\", but the feed of \"" + name(feed.content.channel) + "\"");
  }
  return Error();
}

}  // namespace

Error OpenTrustedFeed(const std::string& location_text, const std::string& app,
                      const char* trusted_key_file, const std::string& update_dir,
                      updater_feed* feed, const Progress& progress, const std::string& channel) {
  if (!channel.empty()) {
    if (const char* problem = ChannelProblem(channel.c_str())) {
      return Fail(UPDATER_ERR_ARGUMENT, "the channel \"" + channel + "\" " + problem);
    }
  }
  if (const char* problem = AppNameProblem(app.c_str())) {
    return Fail(UPDATER_ERR_ARGUMENT, "the application name \"" + app + "\" " + problem);
  }
  std::unique_ptr<MinisignKeyRing> keys(new (std::nothrow) MinisignKeyRing);
  std::unique_ptr<MinisignSignature> signature(new (std::nothrow) MinisignSignature);
  if (!keys || !signature) return Fail(UPDATER_ERR_NO_MEMORY, "out of memory");
  bool present = false;
  char reason[kSignatureReasonSize];
  if (LoadTrustedKeys(trusted_key_file, &present, keys.get(), reason) != STATUS_OK) {
    return Fail(UPDATER_ERR_KEY, std::string("the trusted key: ") + reason);
  }
  if (!present) {
    return Fail(UPDATER_ERR_KEY,
                std::string("the trusted key ") + trusted_key_file + " does not exist");
  }
  UniqueFd dir_fd;
  // Opened before anything is fetched, so an unusable directory fails without touching the
  // network. The record is read and replaced relative to this one descriptor, so both happen in
  // the same directory even if its path is renamed meanwhile.
  Error error = OpenDirectory(update_dir, true, &dir_fd);
  if (!error.ok()) return error;

  error = ParseLocation(location_text, &feed->location);
  if (!error.ok()) return error;
  std::string feed_name;
  if (!FeedFileName(feed->location, &feed_name)) {
    return Fail(UPDATER_ERR_ARGUMENT, "the feed " + feed->location.text +
                                          " has no plain file name to name its signature after");
  }
  // The publisher replaces the feed and its signature one after the other: a feed read between
  // the two meets the other one's signature. It is read once more then.
  SignedFeed got;
  for (int attempt = 0;; ++attempt) {
    error = FetchSigned(feed, feed_name, *keys, progress, &got, signature.get());
    if (!error.ok()) return error;
    bool mismatch = false;
    error = CheckFeedBytes(*keys, got, *signature, &mismatch);
    if (error.ok()) break;
    // Only a mismatch on attempt 0 goes round again, and feed and signature are then both fetched
    // anew. A mismatch on attempt 1 is final.
    if (!mismatch || attempt == 1) return error;
  }

  const std::string signed_text =
      got.signature_from.text + ": the signed comment \"" + signature->trusted_comment + "\"";
  FeedComment comment;
  const char* why = nullptr;
  if (!ParseFeedComment(signature->trusted_comment, signature->trusted_comment_size, &comment,
                        &why)) {
    return Refuse(signed_text + " is not a feed comment: it " + why);
  }
  // The signature tells who signed, not for which application, so the name in the signed comment
  // is compared separately.
  if (app != comment.app) {
    return Refuse(signed_text + " is for \"" + comment.app + "\", not \"" + app + "\"");
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  // A feed that expires in the current second still passes. The test relies on the local clock.
  if (comment.expires < now) {
    return Refuse(feed->location.text + " expired at " + TimeText(comment.expires) +
                  " (issued at " + TimeText(comment.issued) +
                  "): the publisher has not renewed it, or a stale copy is served");
  }
  // The feed is parsed only after its signature and signed comment have passed. From here on *feed
  // is filled even if a later check refuses it, so callers must go by the returned Error.
  error = ParseFeed(got.text, feed->location.text, app, feed);
  if (!error.ok()) return error;
  if (CompareVersions(comment.version, feed->version.c_str()) != 0) {
    return Refuse(signed_text + " offers version " + comment.version + ", but the feed " +
                  feed->version);
  }
  error = CheckSignedChannel(*feed, comment, signed_text, channel);
  if (!error.ok()) return error;
  const std::string record_name = RecordName(channel);

  Record record;
  bool recorded = false;
  error = ReadRecord(dir_fd.get(), update_dir, record_name, &recorded, &record);
  if (!error.ok()) return error;
  // A record of another application counts as none: `order` becomes 1, and the accepted feed's
  // record replaces it.
  recorded = recorded && record.app == app;
  const int order = recorded ? CompareVersions(comment.version, record.version.c_str()) : 1;
  // The version outranks the issue time. With 1.2 issued at 100 on record, 1.1 issued at 200 and
  // 1.2 issued at 90 are refused; 1.2 issued at 100 passes unrecorded, 1.2 issued at 150 passes
  // and is recorded, and 1.3 passes whatever its issue time.
  if (order < 0 || (order == 0 && comment.issued < record.issued)) {
    return Refuse(feed->location.text + " (version " + comment.version + ", issued at " +
                  TimeText(comment.issued) + ") is older than the feed accepted before (version " +
                  record.version + ", issued at " + TimeText(record.issued) +
                  "): an old feed is served again");
  }
  if (order > 0 || comment.issued > record.issued) {
    error = WriteRecord(dir_fd.get(), update_dir, record_name,
                        {app, comment.version, comment.issued});
    // A feed that cannot be recorded is not accepted, since a later run could then take an older
    // one.
    if (!error.ok()) return error;
  }
  return Error();
}

}  // namespace updater_client
