// Downloads through the C API from a real HTTP server on 127.0.0.1: resume, progress,
// cancellation, and every check (size, SHA-256, signature, signed versions), on a release made by
// the real tov and signed by the real minisign.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_support.h"
#include "minisign_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;
using minisign_support::KeyPair;

using ProgressFn = std::function<int(uint64_t, uint64_t)>;

// The outcome of one DownloadUpdate call. rc keeps -1 and file stays empty when the feed does not
// open or no package is found, since updater_download is not reached then.
struct Attempt {
  int rc = -1;
  std::string message;
  std::vector<std::pair<uint64_t, uint64_t>> progress;  // every call: done, total
  std::string file;                                      // the package that was chosen
};

// The C callback can carry only one pointer, so user points to a pair: the Attempt to record into
// and the test's own function. The call is recorded before that function is asked, so the call
// that cancels is in progress as well.
int OnProgress(void* user, uint64_t done, uint64_t total) {
  auto* state = static_cast<std::pair<Attempt*, ProgressFn*>*>(user);
  state->first->progress.emplace_back(done, total);
  // The default nullptr gives an empty std::function, and calling one throws
  // std::bad_function_call, so it is tested first. 0 lets the download go on; a nonzero answer
  // cancels it.
  return *state->second ? (*state->second)(done, total) : 0;
}

// Opens the feed, finds the update for `installed` and downloads it into `update_dir`.
Attempt DownloadUpdate(const std::string& feed_location, const char* installed,
                       const std::string& update_dir, const std::string& key,
                       ProgressFn on_progress = nullptr) {
  Attempt attempt;
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  // The function returns a value, so the ASSERT macros, which return without one, can't be used
  // here. ADD_FAILURE marks the test as failed and the early return keeps the null feed from being
  // used.
  if (updater_feed_open(feed_location.c_str(), "greeter", &feed, &err) != UPDATER_OK) {
    ADD_FAILURE() << err.message;
    return attempt;
  }
  const updater_package* package = nullptr;
  EXPECT_EQ(updater_feed_find(feed, installed, &package, &err), UPDATER_OK) << err.message;
  // EXPECT_EQ does not stop the function when it fails, so package can still be null here.
  if (package) {
    // Copied into a std::string, so the name stays valid after updater_feed_free below.
    attempt.file = package->file;
    // The pair only borrows the addresses of the result and of the parameter. Both outlive the
    // updater_download call, during which OnProgress uses them.
    std::pair<Attempt*, ProgressFn*> state(&attempt, &on_progress);
    // An empty key becomes a null pointer, which means that no key is trusted: the signature is
    // then fetched but not checked.
    attempt.rc = updater_download(feed, package, update_dir.c_str(),
                                  key.empty() ? nullptr : key.c_str(), OnProgress, &state, &err);
    attempt.message = err.message;
    // Holds for success too: the error structure must carry the same code as the return value,
    // UPDATER_OK included.
    EXPECT_EQ(err.code, attempt.rc);
  }
  updater_feed_free(feed);
  return attempt;
}

// A copy of the signed release that a test may change, served on 127.0.0.1.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : release_(SignedRelease()) {
    // The tests rewrite the feed, the packages and the signatures, while release_ is only a
    // reference to a release made elsewhere. Working on a copy keeps one test's changes out of the
    // others.
    CopyTree(release_.out, served_ / "r");
    server_.reset(new HttpServer(served_ / "r"));
  }
  std::string Served(const std::string& name) const { return served_ / ("r/" + name); }
  std::string FeedUrl() const { return server_->Url("release.json"); }
  // Gives the name, without a directory, under which an incomplete download of `file` is kept. The
  // name contains the package's SHA-256 from the feed, so bytes of one package are not continued
  // with those of another. The search needs the feed's exact spacing, an entry for `file`, and
  // "sha256" after "file" in it; 11 is the length of the text before the hash and 64 the number of
  // its hex digits.
  std::string Partial(const std::string& file) const {
    std::string text = ReadFile(Served("release.json"));
    size_t at = text.find("\"file\": \"" + file + "\"");
    size_t hash = text.find("\"sha256\": \"", at) + 11;
    return "update.tov." + text.substr(hash, 64) + ".part";
  }

  const Release& release_;
  TempDir served_, work_;
  // Declared after served_, so it is destroyed first: the server is gone before the directory that
  // it serves.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(DownloadTest, DownloadsChecksAndPlacesTheDeltaWithItsSignature) {
  // None of these nested directories exists yet, so the download has to create the whole path.
  const std::string update = work_ / "cache/greeter/update";
  Attempt a = DownloadUpdate(FeedUrl(), "1.0", update, release_.keys.public_key);
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_EQ(a.file, release_.delta);
  EXPECT_EQ(Names(update), (std::vector<std::string>{"update.tov", "update.tov.minisig",
                                                     "updater-client.state"}));
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both binary packages when
  // they differ.
  EXPECT_TRUE(ReadFile(update + "/update.tov") == ReadFile(Served(release_.delta)));
  EXPECT_EQ(ReadFile(update + "/update.tov.minisig"), ReadFile(Served(release_.delta + ".minisig")));
  EXPECT_EQ(FileMode(work_ / "cache"), 0700) << "missing directories are made private";
  EXPECT_EQ(FileMode(update), 0700);
  ASSERT_FALSE(a.progress.empty());
  const uint64_t size = ReadFile(Served(release_.delta)).size();
  // The last call must report completion, and the loop below requires the total to be the full
  // size from the first call on, not a value that grows with the download.
  EXPECT_EQ(a.progress.back(), std::make_pair(size, size));
  for (const auto& p : a.progress) EXPECT_EQ(p.second, size);
  // The feed, the package's signature (checked first) and the package: nothing else.
  std::vector<std::string> requests = server_->RequestLines();
  // Fatal when it fails, because the lines below index three entries. Their find(...) == 0u means
  // "starts with", and range=- is how the log shows a request for the whole file.
  ASSERT_EQ(requests.size(), 3u) << server_->Requests();
  EXPECT_EQ(requests[0].find("GET /release.json range=- status=200"), 0u) << requests[0];
  EXPECT_EQ(requests[1].find("GET /greeter-1.0-to-2.0.tov.minisig range=- status=200"), 0u);
  EXPECT_EQ(requests[2].find("GET /greeter-1.0-to-2.0.tov range=- status=200"), 0u);

  // The update now waits for the updater; the signed version is known.
  updater_outcome outcome = UPDATER_OUTCOME_INIT;
  updater_error err = UPDATER_ERROR_INIT;
  ASSERT_EQ(updater_read_outcome(update.c_str(), release_.tree_1_0.c_str(), &outcome, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(outcome.state, UPDATER_STATE_NOT_FINISHED);
  EXPECT_STREQ(outcome.version, "2.0");

  // A later download replaces the package and drops the outcome of an earlier run.
  WriteFile(update + "/update.status", "succeeded\n");
  // The release has a delta from 1.0 only, so an installation at 0.9 gets the full package. It
  // goes into the same directory, where update.tov and its signature must both be replaced and
  // update.status must be gone.
  a = DownloadUpdate(FeedUrl(), "0.9", update, release_.keys.public_key);
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_EQ(a.file, release_.full);
  EXPECT_EQ(Names(update), (std::vector<std::string>{"update.tov", "update.tov.minisig",
                                                     "updater-client.state"}));
  EXPECT_TRUE(ReadFile(update + "/update.tov") == ReadFile(Served(release_.full)));
}

TEST_F(DownloadTest, ResumesWhereADroppedConnectionStopped) {
  const std::string update = work_ / "update";
  const uint64_t size = ReadFile(Served(release_.delta)).size();
  // With times=1 only the first request for the delta is cut, after 700 bytes; the second attempt
  // can then finish.
  server_->SetFaults(release_.delta + " drop 700 times=1\n");
  Attempt a = DownloadUpdate(FeedUrl(), "1.0", update, release_.keys.public_key);
  EXPECT_EQ(a.rc, UPDATER_ERR_NETWORK) << a.message;
  EXPECT_NE(a.message.find("can't download " + server_->Url(release_.delta)), std::string::npos)
      << a.message;
  EXPECT_NE(a.message.find("(700 of " + std::to_string(size) +
                           " bytes are here; the next download resumes from there)"),
            std::string::npos)
      << a.message;
  // Just the partial file is here. The signature, although requested before the package, is not
  // placed until the package is complete and checked.
  EXPECT_EQ(Names(update), std::vector<std::string>{Partial(release_.delta)});
  EXPECT_EQ(ReadFile(update + "/" + Partial(release_.delta)).size(), 700u);

  a = DownloadUpdate(FeedUrl(), "1.0", update, release_.keys.public_key);
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  ASSERT_FALSE(a.progress.empty());
  EXPECT_EQ(a.progress.front().first, 700u) << "the progress counts the bytes already there";
  EXPECT_TRUE(ReadFile(update + "/update.tov") == ReadFile(Served(release_.delta)));
  // The second request asks for the bytes from offset 700 on, and the answer 206 carries only the
  // remaining size - 700 bytes.
  EXPECT_NE(server_->Requests().find("GET /greeter-1.0-to-2.0.tov range=bytes=700- status=206 "
                                     "sent=" + std::to_string(size - 700)),
            std::string::npos)
      << server_->Requests();

  // A server that answers a range request with the whole file: the download starts over.
  TempDir other;
  // The two faults work in turn: the first request stops after 500 bytes, then the request for
  // bytes 500 onwards is answered with status 200 and the whole file. The 500 bytes already stored
  // must be dropped; appending to them would give a file of size + 500 bytes.
  server_->SetFaults(release_.delta + " drop 500 times=1\n" + release_.delta + " ignore-range\n");
  EXPECT_EQ(DownloadUpdate(FeedUrl(), "1.0", other.path(), "").rc, UPDATER_ERR_NETWORK);
  a = DownloadUpdate(FeedUrl(), "1.0", other.path(), "");
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_TRUE(ReadFile(other / "update.tov") == ReadFile(Served(release_.delta)));
  EXPECT_NE(server_->Requests().find("range=bytes=500- status=200 sent=" + std::to_string(size)),
            std::string::npos)
      << server_->Requests();
}

TEST_F(DownloadTest, CancelsFromTheProgressCallbackAndResumesLater) {
  const std::string update = work_ / "update";
  const uint64_t size = ReadFile(Served(release_.full)).size();
  server_->SetFaults(release_.full + " drip 1000\n");
  // The callback returns 1 as soon as 3000 bytes have arrived, which must be before the end of the
  // package for this to be a cancellation half-way.
  Attempt a = DownloadUpdate(FeedUrl(), "0.9", update, release_.keys.public_key,
                             [](uint64_t done, uint64_t) { return done >= 3000 ? 1 : 0; });
  EXPECT_EQ(a.rc, UPDATER_ERR_CANCELLED) << a.message;
  EXPECT_NE(a.message.find("was cancelled"), std::string::npos) << a.message;
  ASSERT_EQ(Names(update), std::vector<std::string>{Partial(release_.full)});
  // How many bytes beyond 3000 are stored depends on the pieces in which they arrive, so the
  // number is read from the partial file and the resumed download is compared with it.
  uint64_t kept = ReadFile(update + "/" + Partial(release_.full)).size();
  EXPECT_GE(kept, 3000u);
  EXPECT_LT(kept, size);

  server_->SetFaults("");
  a = DownloadUpdate(FeedUrl(), "0.9", update, release_.keys.public_key);
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_EQ(a.progress.front().first, kept);
  EXPECT_TRUE(ReadFile(update + "/update.tov") == ReadFile(Served(release_.full)));
}

// Replaces every `from` in `text` with `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "aba" with "a" to "aa" becomes "aaba", the search resumes at index 2, and the result is
  // "aabaa". `from` must not be empty, as an empty text is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every "size": N of the feed becomes N + `delta`.
std::string ShiftSizes(std::string text, int delta) {
  // The number runs from the key to the next comma, so "size" must not be the last member of its
  // object. With -1, "size": 1000, becomes "size": 999,; the changed length does no harm because
  // the search resumes just behind the start of the key. A shift of +1 makes each package shorter
  // than listed, -1 makes it longer, and the two give different messages.
  const std::string key = "\"size\": ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size(), end = text.find(',', start);
    long size = std::stol(text.substr(start, end - start)) + delta;
    text.replace(start, end - start, std::to_string(size));
  }
  return text;
}

// Every check that fails leaves nothing that could be applied: no update.tov, no signature, and
// the updater is not started. The faults hit the delta and the full package alike, since a
// failed delta is replaced by the full package.
TEST_F(DownloadTest, FailedChecksAndServerErrorsLeaveNothingToApply) {
  const KeyPair other_keys = minisign_support::MakeKeyPair(work_.path(), "other");
  const std::string feed = ReadFile(Served("release.json"));
  const std::string delta_size = std::to_string(ReadFile(Served(release_.delta)).size());
  const std::string full_size = std::to_string(ReadFile(Served(release_.full)).size());
  // prepare changes the fresh copy of the release or sets server faults, then one download from
  // 1.0 must return code with a message that contains every entry of words.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
    std::vector<std::string> words;
    bool partial_stays;  // a complete, unchecked download remains for the next attempt
  };
  // Signs both packages in the served copy again. If only the delta's signature were bad, the
  // download would succeed with the full package.
  auto sign_both = [&](const KeyPair& keys, const std::string& delta_comment,
                       const std::string& full_comment) {
    minisign_support::Sign(keys, Served(release_.delta), delta_comment);
    minisign_support::Sign(keys, Served(release_.full), full_comment);
  };
  // The signed comments that match the feed. Only a delta's comment names a base, the version it
  // applies to.
  const std::string delta_comment = "tov-release 1 app=greeter version=2.0 base=1.0 kind=delta";
  const std::string full_comment = "tov-release 1 app=greeter version=2.0 kind=full";
  // When both packages fail their checks, the code and the start of the message are those of the
  // full package, and the delta's failure follows in brackets. The last case differs: only the
  // delta's signature file is missing, the full package is intact, and still the result is the
  // HTTP error, so a failed request does not lead to the full package as a failed check does.
  const std::vector<Case> cases = {
      {"a corrupted byte", [&] { server_->SetFaults("*.tov corrupt 100\n"); }, UPDATER_ERR_HASH,
       {server_->Url(release_.full) + ": its SHA-256 is ", ", but the feed lists ",
        "(the delta failed as well: " + server_->Url(release_.delta) + ": its SHA-256 is "},
       false},
      {"another hash in the feed",
       [&] {
         std::string text = feed;
         for (size_t at = text.find("\"sha256\": \""); at != std::string::npos;
              at = text.find("\"sha256\": \"", at + 1)) {
           // Skips the 11 characters of the key and overwrites the 64 hex digits with as many
           // others, so the layout of the feed stays the same. The packages and their signatures
           // are untouched, which leaves the hash as the only mismatch.
           text.replace(at + 11, 64, std::string(64, 'a'));
         }
         WriteFile(Served("release.json"), text);
       },
       UPDATER_ERR_HASH, {"but the feed lists " + std::string(64, 'a')}, false},
      {"a larger size in the feed", [&] { WriteFile(Served("release.json"), ShiftSizes(feed, 1)); },
       UPDATER_ERR_SIZE,
       {" has " + full_size + " bytes, but the feed lists ", "(the delta failed as well"}, false},
      {"a smaller size in the feed",
       [&] { WriteFile(Served("release.json"), ShiftSizes(feed, -1)); }, UPDATER_ERR_SIZE,
       {" is larger than the "}, false},
      {"a damaged signature",
       [&] {
         // Both signatures are damaged, because an intact full package would be taken in place of
         // the delta.
         for (const std::string& p : {release_.delta, release_.full}) {
           WriteFile(Served(p + ".minisig"),
                     minisign_support::FlipDecodedBit(ReadFile(Served(p + ".minisig")), 1, 200));
         }
       },
       UPDATER_ERR_SIGNATURE, {server_->Url(release_.full + ".minisig") + ": "}, false},
      {"a signature by another key", [&] { sign_both(other_keys, delta_comment, full_comment); },
       UPDATER_ERR_SIGNATURE, {".minisig: "}, false},
      {"a signed comment for another version",
       [&] {
         // These signatures are valid and made with the trusted key; only the version in the
         // signed comment disagrees with the feed. A correctly signed package must not pass as
         // another version.
         sign_both(release_.keys, "tov-release 1 app=greeter version=3.0 base=1.0 kind=delta",
                   "tov-release 1 app=greeter version=3.0 kind=full");
       },
       UPDATER_ERR_SIGNATURE, {"installs version 3.0, but the feed offers 2.0"}, false},
      {"a signed comment for another application",
       [&] {
         sign_both(release_.keys, "tov-release 1 app=other version=2.0 base=1.0 kind=delta",
                   "tov-release 1 app=other version=2.0 kind=full");
       },
       UPDATER_ERR_SIGNATURE, {"is for \"other\", not \"greeter\""}, false},
      {"signed comments that swap the kinds",
       [&] {
         // Each package gets the comment of the other kind. The full package's error leads the
         // message and the delta's stands in brackets, so both wordings are expected in one text.
         sign_both(release_.keys, full_comment,
                   "tov-release 1 app=greeter version=2.0 base=1.0 kind=delta");
       },
       UPDATER_ERR_SIGNATURE,
       {"is for a delta package, but the feed lists a full package",
        "is for a full package, but the feed lists a delta package"},
       false},
      {"a delta signed for another base",
       [&] {
         // Only the delta is signed again, with base 0.9 in place of 1.0. The full package would
         // make up for that, so it is answered with 503: the result is then UPDATER_ERR_HTTP, and
         // the message still tells why the delta was refused.
         minisign_support::Sign(release_.keys, Served(release_.delta),
                                "tov-release 1 app=greeter version=2.0 base=0.9 kind=delta");
         server_->SetFaults(release_.full + " status 503\n");
       },
       UPDATER_ERR_HTTP, {"applies to version 0.9, but the feed's delta to 1.0", "HTTP 503"},
       false},
      {"a comment that is no release comment", [&] { sign_both(release_.keys, "greeter 2.0", "x"); },
       UPDATER_ERR_SIGNATURE, {"the signed comment \"x\" is not a release comment"}, false},
      {"an unsigned release with a trusted key",
       [&] {
         // The quotes are part of the replaced text, so each signature becomes the JSON value null
         // and not the string "null".
         WriteFile(Served("release.json"),
                   ReplaceAll(ReplaceAll(feed, "\"" + release_.delta + ".minisig\"", "null"),
                              "\"" + release_.full + ".minisig\"", "null"));
       },
       UPDATER_ERR_SIGNATURE,
       {"the feed lists no signature for " + release_.full + ", and a trusted key requires one"},
       false},
      {"a server error", [&] { server_->SetFaults("*.tov status 500\n"); }, UPDATER_ERR_HTTP,
       {"can't download " + server_->Url(release_.delta) + ": the server answered HTTP 500"},
       false},
      {"a missing signature file",
       [&] { unlink(Served(release_.delta + ".minisig").c_str()); }, UPDATER_ERR_HTTP,
       {"can't download " + server_->Url(release_.delta + ".minisig") +
        ": the server answered HTTP 404"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the release and no faults.
    RemoveTree(served_ / "r");
    CopyTree(release_.out, served_ / "r");
    server_->SetFaults("");
    c.prepare();
    TempDir update;
    Attempt a = DownloadUpdate(FeedUrl(), "1.0", update.path(), release_.keys.public_key);
    EXPECT_EQ(a.rc, c.code) << updater_result_name(a.rc) << ": " << a.message;
    for (const std::string& words : c.words) {
      EXPECT_NE(a.message.find(words), std::string::npos) << "no \"" << words << "\" in "
                                                          << a.message;
    }
    EXPECT_FALSE(FileExists(update / "update.tov"));
    EXPECT_FALSE(FileExists(update / "update.tov.minisig"));
    // For a case with partial_stays only the absence of the two final names is checked. In the
    // others the directory must be empty: bytes that failed a check must not be left for a later
    // download to resume from.
    if (!c.partial_stays) {
      EXPECT_EQ(Names(update.path()), std::vector<std::string>{});
    }
    updater_error err = UPDATER_ERROR_INIT;
    const char* restart[] = {"./bin/greeter-app", nullptr};
    // Without update.tov the launch is refused as a wrong argument, before an updater runs. The
    // restart command is an argument list that ends with a null pointer.
    EXPECT_EQ(updater_launch(UpdaterBinary().c_str(), update.path().c_str(),
                             release_.tree_1_0.c_str(), nullptr, restart, &err),
              UPDATER_ERR_ARGUMENT);
    EXPECT_NE(std::string(err.message).find("nothing to apply in "), std::string::npos)
        << err.message;
  }
}

TEST_F(DownloadTest, FallsBackToTheFullPackageWhenTheDeltaFailsItsCheck) {
  TempDir update;
  // Only the delta is corrupted, so the attempt ends with UPDATER_OK, and the failed delta shows
  // only in which package was placed.
  server_->SetFaults(release_.delta + " corrupt 10\n");
  Attempt a = DownloadUpdate(FeedUrl(), "1.0", update.path(), release_.keys.public_key);
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_TRUE(ReadFile(update / "update.tov") == ReadFile(Served(release_.full)));
  // The delta's signature was fetched too; the one placed must belong to the full package, or the
  // pair would not verify later.
  EXPECT_EQ(ReadFile(update / "update.tov.minisig"), ReadFile(Served(release_.full + ".minisig")));
  EXPECT_EQ(Names(update.path()), (std::vector<std::string>{"update.tov", "update.tov.minisig",
                                                            "updater-client.state"}));
}

TEST_F(DownloadTest, WithoutAKeyTheSignatureComesAlongUnchecked) {
  TempDir update;
  // A foreign key and a comment that is no release comment: with a trusted key either would be
  // refused, so success here shows that neither is looked at.
  minisign_support::Sign(minisign_support::MakeKeyPair(work_.path(), "other"),
                         Served(release_.delta), "anything");
  Attempt a = DownloadUpdate(FeedUrl(), "1.0", update.path(), "");
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_EQ(ReadFile(update / "update.tov.minisig"), ReadFile(Served(release_.delta + ".minisig")));
}

TEST_F(DownloadTest, RefusesUnusableKeysAndABusyUpdateDirectory) {
  TempDir update;
  Attempt a = DownloadUpdate(FeedUrl(), "1.0", update.path(), work_ / "missing.pub");
  EXPECT_EQ(a.rc, UPDATER_ERR_KEY);
  EXPECT_NE(a.message.find("the trusted key " + work_ / "missing.pub" + " does not exist"),
            std::string::npos)
      << a.message;
  // The file exists but its second line can't be decoded as a key. Like the missing file it gives
  // UPDATER_ERR_KEY, and the update directory stays empty after both attempts.
  WriteFile(work_ / "bad.pub", "untrusted comment: x\nnot base64\n");
  a = DownloadUpdate(FeedUrl(), "1.0", update.path(), work_ / "bad.pub");
  EXPECT_EQ(a.rc, UPDATER_ERR_KEY) << a.message;
  EXPECT_EQ(Names(update.path()), std::vector<std::string>{});

  // An updater (or another download) holds the update directory.
  int fd = open(update.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An flock lock belongs to the open file description, not to the process, so this descriptor
  // conflicts with one that the download opens itself, and the test needs no second process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  a = DownloadUpdate(FeedUrl(), "1.0", update.path(), release_.keys.public_key);
  EXPECT_EQ(a.rc, UPDATER_ERR_BUSY);
  EXPECT_NE(a.message.find("an updater or a download is at work in " + update.path()),
            std::string::npos)
      << a.message;
  // Closing the descriptor releases the lock, and the same download now succeeds: the refusal left
  // nothing behind that blocks it.
  close(fd);
  EXPECT_EQ(DownloadUpdate(FeedUrl(), "1.0", update.path(), release_.keys.public_key).rc,
            UPDATER_OK);
}

TEST_F(DownloadTest, DownloadsFromALocalFeed) {
  TempDir update;
  // The feed is given as a path instead of a URL, and the package is taken from the directory of
  // the feed. The size, hash and signature are still those of the signed release, and the trusted
  // key is passed as before.
  Attempt a = DownloadUpdate(Served("release.json"), "1.0", update.path(),
                             release_.keys.public_key);
  ASSERT_EQ(a.rc, UPDATER_OK) << a.message;
  EXPECT_TRUE(ReadFile(update / "update.tov") == ReadFile(Served(release_.delta)));
  EXPECT_EQ(server_->Requests(), "") << "a local feed uses no network";
}

}  // namespace
