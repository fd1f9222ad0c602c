// Fuzz target: the release comment that the updater reads from a package's signed trusted
// comment, the feed comment that the client reads from the feed's, and the version texts in
// them. The input is read as a release comment and as a feed comment; then its first line and the
// rest are compared as two versions.
//
// A comment that is accepted has valid fields that FormatReleaseComment (FormatFeedComment)
// writes back into a text that reads the same; a refused one has a reason. CompareVersions gives -1, 0 or 1 for any two
// texts, 0 for a text against itself, and the opposite when the two are swapped.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/release_comment.h"
#include "common/version.h"
#include "fuzz_support.h"

namespace {

bool Terminated(const char* field, size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  ReleaseComment comment;
  const char* why = nullptr;
  if (ParseReleaseComment(text, size, &comment, &why)) {
    FUZZ_CHECK(Terminated(comment.app, sizeof comment.app));
    FUZZ_CHECK(Terminated(comment.version, sizeof comment.version));
    FUZZ_CHECK(Terminated(comment.base, sizeof comment.base));
    FUZZ_CHECK(AppNameProblem(comment.app) == nullptr);
    FUZZ_CHECK(VersionProblem(comment.version) == nullptr);
    FUZZ_CHECK(comment.kind == ReleaseKind::kDelta ? VersionProblem(comment.base) == nullptr
                                                   : comment.base[0] == '\0');
    char written[512];
    FUZZ_CHECK(FormatReleaseComment(comment, written, sizeof written));
    ReleaseComment again;
    FUZZ_CHECK(ParseReleaseComment(written, std::strlen(written), &again, &why));
    FUZZ_CHECK(again.kind == comment.kind && std::strcmp(again.app, comment.app) == 0 &&
               std::strcmp(again.version, comment.version) == 0 &&
               std::strcmp(again.base, comment.base) == 0);
  } else {
    FUZZ_CHECK(why != nullptr && why[0] != '\0');
  }

  FeedComment feed;
  why = nullptr;
  if (ParseFeedComment(text, size, &feed, &why)) {
    FUZZ_CHECK(Terminated(feed.app, sizeof feed.app));
    FUZZ_CHECK(Terminated(feed.version, sizeof feed.version));
    FUZZ_CHECK(AppNameProblem(feed.app) == nullptr);
    FUZZ_CHECK(VersionProblem(feed.version) == nullptr);
    FUZZ_CHECK(feed.issued >= 0 && feed.expires >= feed.issued);
    char written[512];
    FUZZ_CHECK(FormatFeedComment(feed, written, sizeof written));
    FeedComment again;
    FUZZ_CHECK(ParseFeedComment(written, std::strlen(written), &again, &why));
    FUZZ_CHECK(std::strcmp(again.app, feed.app) == 0 &&
               std::strcmp(again.version, feed.version) == 0 && again.issued == feed.issued &&
               again.expires == feed.expires);
  } else {
    FUZZ_CHECK(why != nullptr && why[0] != '\0');
  }

  // Two texts, without the NUL bytes that C strings cannot hold.
  std::string input(text, size);
  input.erase(std::remove(input.begin(), input.end(), '\0'), input.end());
  size_t newline = input.find('\n');
  std::string a = input.substr(0, newline);
  std::string b = newline == std::string::npos ? "" : input.substr(newline + 1);
  VersionProblem(a.c_str());
  VersionProblem(b.c_str());
  const int ab = CompareVersions(a.c_str(), b.c_str()), ba = CompareVersions(b.c_str(), a.c_str());
  FUZZ_CHECK(ab >= -1 && ab <= 1);
  FUZZ_CHECK(ab == -ba);
  FUZZ_CHECK(CompareVersions(a.c_str(), a.c_str()) == 0);
  return 0;
}
