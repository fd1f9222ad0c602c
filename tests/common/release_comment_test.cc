// Release comments: the text tov release signs, and the reading of it that the updater does.
#include "common/release_comment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fills comment structs, formats them against literal texts and parses them back, then parses
// hand-written texts to see which are refused and why. A refused format returns false and leaves
// an empty text; a refused parse returns false and points `why` at a phrase for the message. The
// release tests build their structs with Comment and format through Format, while the feed tests
// fill a FeedComment by hand. Comment copies with strcpy, so its arguments must fit the struct's
// arrays together with their NUL.
ReleaseComment Comment(ReleaseKind kind, const char* app, const char* version, const char* base) {
  ReleaseComment c;
  c.kind = kind;
  std::strcpy(c.app, app);
  std::strcpy(c.version, version);
  std::strcpy(c.base, base);
  return c;
}

// Turns a refusal into a text that no comment can equal, so one EXPECT_EQ covers both outcomes.
// The longest comment the tests build, a delta with three fields of 64 characters, takes 236
// characters, so 512 bytes leave bad fields as the only cause of "(refused)".
std::string Format(const ReleaseComment& c) {
  char text[512];
  if (!FormatReleaseComment(c, text, sizeof text)) return "(refused)";
  return text;
}

// The order of the keys is fixed on writing: base stands between version and kind, and a full
// package has no base key at all rather than an empty one.
TEST(ReleaseCommentTest, FormatsTheDocumentedText) {
  EXPECT_EQ(Format(Comment(ReleaseKind::kFull, "greeter", "2.0", "")),
            "tov-release 1 app=greeter version=2.0 kind=full");
  EXPECT_EQ(Format(Comment(ReleaseKind::kDelta, "greeter", "1:2.0~rc1", "1.9-3+deb12u1")),
            "tov-release 1 app=greeter version=1:2.0~rc1 base=1.9-3+deb12u1 kind=delta");
}

// The kind and the base must agree: a full package with a base is refused, and so is a delta
// without one. A space inside a field is refused too, as it would split the word in the written
// text.
TEST(ReleaseCommentTest, RefusesToFormatBadFields) {
  EXPECT_EQ(Format(Comment(ReleaseKind::kFull, "greeter", "2.0", "1.0")), "(refused)");
  EXPECT_EQ(Format(Comment(ReleaseKind::kDelta, "greeter", "2.0", "")), "(refused)");
  EXPECT_EQ(Format(Comment(ReleaseKind::kFull, "my app", "2.0", "")), "(refused)");
  EXPECT_EQ(Format(Comment(ReleaseKind::kFull, "greeter", "2.0 x", "")), "(refused)");
  // The text needs 47 characters and a NUL, so 20 bytes cannot hold it. The result must then be
  // empty, not a cut comment that might be taken for a whole one.
  char small[20];
  EXPECT_FALSE(FormatReleaseComment(Comment(ReleaseKind::kFull, "greeter", "2.0", ""), small,
                                    sizeof small));
  EXPECT_STREQ(small, "");
}

TEST(ReleaseCommentTest, ReadsWhatItWrites) {
  // The two ends of the accepted lengths: one character, and 64 in each field. The std::string
  // temporaries are gone once the list is built, which is fine because Comment has copied their
  // characters.
  for (const ReleaseComment& c :
       {Comment(ReleaseKind::kFull, "a", "0", ""),
        Comment(ReleaseKind::kDelta, std::string(64, 'x').c_str(), std::string(64, '9').c_str(),
                std::string(64, '8').c_str())}) {
    std::string text = Format(c);
    ReleaseComment read;
    const char* why = nullptr;
    ASSERT_TRUE(ParseReleaseComment(text.data(), text.size(), &read, &why)) << text << ": " << why;
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_STREQ(read.app, c.app);
    EXPECT_STREQ(read.version, c.version);
    EXPECT_STREQ(read.base, c.base);
  }
}

TEST(ReleaseCommentTest, AcceptsKeysInAnyOrderAndIgnoresUnknownOnes) {
  // kind=delta comes before base=1.0, so whether the two agree can be judged only after the last
  // word. The unknown keys channel and x2 are passed over, even with a digit in the key or an
  // empty value.
  const std::string text = "tov-release 1 kind=delta channel=beta base=1.0 version=2.0 app=x x2=";
  ReleaseComment read;
  const char* why = nullptr;
  ASSERT_TRUE(ParseReleaseComment(text.data(), text.size(), &read, &why)) << why;
  EXPECT_EQ(read.kind, ReleaseKind::kDelta);
  EXPECT_STREQ(read.app, "x");
  EXPECT_STREQ(read.version, "2.0");
  EXPECT_STREQ(read.base, "1.0");
}

// Nearly every row breaks one rule of an otherwise valid comment. The empty-word rule wins over
// the check of the first word, as the row with a leading space shows. A key ends at the first "=",
// so base=1=0 has the value "1=0" and fails as a version, not as a word. A repeated key is refused
// even when both values are the same.
TEST(ReleaseCommentTest, RefusesWhatIsNotAReleaseComment) {
  const struct {
    // A std::string, because one row must carry NUL bytes: its 43 bytes are 41 characters, the
    // written NUL and the literal's own.
    std::string text;
    const char* why;
  } cases[] = {
      {"", "is empty"},
      {"app 2.0", "does not start with \"tov-release\""},
      {"tov-release", "ends after \"tov-release\""},
      {"tov-release 2 app=x version=2.0 kind=full", "revision other than 1"},
      {"tov-release 1 app=x version=2.0  kind=full", "has an empty word"},
      {"tov-release 1 app=x version=2.0 kind=full ", "has an empty word"},
      {" tov-release 1 app=x version=2.0 kind=full", "has an empty word"},
      {"tov-release 1 app=x version=2.0\tkind=full", "not printable ASCII"},
      {std::string("tov-release 1 app=x version=2.0 kind=full\0", 43), "not printable ASCII"},
      {"tov-release 1 app=x version=2.0 kind=full\n", "not printable ASCII"},
      {"tov-release 1 app=x version=2.0 full", "not KEY=VALUE"},
      {"tov-release 1 app=x version=2.0 =full", "not KEY=VALUE"},
      {"tov-release 1 app=x version=2.0 Kind=full", "a key that is not lower-case"},
      {"tov-release 1 app=x version=2.0 kind=full version=3.0", "names a key twice"},
      {"tov-release 1 app=x version=2.0 kind=full kind=full", "names a key twice"},
      {"tov-release 1 version=2.0 kind=full", "names no app"},
      {"tov-release 1 app=x kind=full", "names no version"},
      {"tov-release 1 app=x version=2.0", "names no kind"},
      {"tov-release 1 app=x version=2.0 kind=delta", "a delta without a base"},
      {"tov-release 1 app=x version=2.0 base=1.0 kind=full", "a full package with a base"},
      {"tov-release 1 app=x version=2.0 kind=patch", "a kind other than"},
      {"tov-release 1 app=x version=v2 kind=full", "a version that is not a version"},
      {"tov-release 1 app=x version= kind=full", "a version that is not a version"},
      {"tov-release 1 app=x version=" + std::string(65, '1') + " kind=full",
       "a version that is not a version"},
      {"tov-release 1 app=x version=2.0 base=1=0 kind=delta", "a base that is not a version"},
      {"tov-release 1 app=-x version=2.0 kind=full", "an app that is not an application name"},
      {"tov-release 1 app=a/b version=2.0 kind=full", "an app that is not an application name"},
  };
  for (const auto& c : cases) {
    ReleaseComment read;
    const char* why = nullptr;
    EXPECT_FALSE(ParseReleaseComment(c.text.data(), c.text.size(), &read, &why)) << c.text;
    // Stops here on a null reason, because building a std::string from a null pointer on the next
    // line would be undefined.
    ASSERT_NE(why, nullptr) << c.text;
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.text << ": " << why;
  }
}

TEST(ReleaseCommentTest, AppNames) {
  for (const char* ok : {"greeter", "App2", "9lives", "my-app_x.y+z"}) {
    EXPECT_EQ(AppNameProblem(ok), nullptr) << ok;
  }
  // The limit is 64 characters, and the 65 tried at the end are refused. A digit may come first,
  // but "-" and "." may not.
  EXPECT_EQ(AppNameProblem(std::string(64, 'a').c_str()), nullptr);
  for (const char* bad : {"", "-app", ".app", "my app", "a/b", "a:b", "a=b", "caf\xc3\xa9"}) {
    EXPECT_NE(AppNameProblem(bad), nullptr) << bad;
  }
  EXPECT_NE(AppNameProblem(std::string(65, 'a').c_str()), nullptr);
}

// The feed's comment: written as documented, read back, and what is not one refused.
TEST(FeedCommentTest, FormatsReadsAndRefuses) {
  // The channel is left as constructed, and the expected text without a channel key relies on that
  // being the default channel.
  FeedComment c;
  std::strcpy(c.app, "greeter");
  std::strcpy(c.version, "2.0");
  c.issued = 1700000000;
  c.expires = 1702592000;
  char text[512];
  ASSERT_TRUE(FormatFeedComment(c, text, sizeof text));
  EXPECT_STREQ(text, "tov-feed 1 app=greeter version=2.0 issued=1700000000 expires=1702592000");
  // One second before the issue time is refused, while the table below accepts expires=10 with
  // issued=10.
  FeedComment bad = c;
  bad.expires = c.issued - 1;
  EXPECT_FALSE(FormatFeedComment(bad, text, sizeof text));
  // The buffer still held the good comment from the call before, so this shows that a refusal
  // clears it.
  EXPECT_STREQ(text, "");

  struct Case {
    const char* text;
    const char* why;  // nullptr: read
  };
  // Numbers have one spelling: 0 is read, but 01 and -2 are not. The 19-digit expiry would fit a
  // signed 64-bit integer, so the reader's limit lies below that type's range.
  const Case cases[] = {
      {"tov-feed 1 app=greeter version=2.0 issued=1700000000 expires=1702592000", nullptr},
      {"tov-feed 1 expires=5 later=yes issued=0 version=1:2.0~rc1 app=greeter", nullptr},
      {"tov-feed 1 app=greeter version=2.0 issued=10 expires=10", nullptr},
      {"tov-release 1 app=greeter version=2.0 kind=full", "does not start with \"tov-feed\""},
      {"tov-feed 2 app=greeter version=2.0 issued=1 expires=2",
       "is a tov-feed comment of a revision other than 1"},
      {"tov-feed 1 app=greeter version=2.0 expires=2", "names no issue time"},
      {"tov-feed 1 app=greeter version=2.0 issued=1", "names no expiry"},
      {"tov-feed 1 version=2.0 issued=1 expires=2", "names no app"},
      {"tov-feed 1 app=greeter issued=1 expires=2", "names no version"},
      {"tov-feed 1 app=greeter version=2.0 issued=01 expires=2",
       "has an issued that is not a number of seconds"},
      {"tov-feed 1 app=greeter version=2.0 issued=1 expires=-2",
       "has an expires that is not a number of seconds"},
      {"tov-feed 1 app=greeter version=2.0 issued=1 expires=1234567890123456789",
       "has an expires that is not a number of seconds"},
      {"tov-feed 1 app=greeter version=2.0 issued=3 expires=2", "expires before it was issued"},
      {"tov-feed 1 app=greeter version=2.0 issued=1 issued=1 expires=2", "names a key twice"},
      {"tov-feed 1 app=greeter  version=2.0 issued=1 expires=2",
       "has an empty word (two spaces, or a space at an end)"},
      {"tov-feed 1 app=greeter version=2.0\tissued=1 expires=2",
       "holds a character that is not printable ASCII"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    FeedComment read;
    const char* why = nullptr;
    const bool ok = ParseFeedComment(k.text, std::strlen(k.text), &read, &why);
    EXPECT_EQ(ok, k.why == nullptr) << (why ? why : "");
    if (k.why) {
      // The whole phrase is compared here, not a part of it as in the release table, so any
      // rewording of a message must be made in this table as well.
      EXPECT_STREQ(why, k.why);
    } else {
      EXPECT_STREQ(read.app, "greeter");
    }
  }
  FeedComment read;
  const char* why = nullptr;
  // A length of zero is refused. The refused format above has emptied the buffer, so it must be
  // filled again before the round trip.
  ASSERT_TRUE(ParseFeedComment(text, 0, &read, &why) == false);
  ASSERT_TRUE(FormatFeedComment(c, text, sizeof text));
  ASSERT_TRUE(ParseFeedComment(text, std::strlen(text), &read, &why));
  EXPECT_STREQ(read.version, "2.0");
  EXPECT_EQ(read.issued, c.issued);
  EXPECT_EQ(read.expires, c.expires);
}

}  // namespace

// The channel: written only for a channel other than the default one, so that the default
// channel's comment stays the one that readers older than channels take (they pass over a key
// they do not know); read back, "stable" as the default, and refused when it is no name.
TEST(FeedCommentTest, TheChannelIsWrittenForAnotherChannelOnly) {
  FeedComment c;
  std::strcpy(c.app, "greeter");
  std::strcpy(c.version, "2.0");
  c.issued = 10;
  c.expires = 20;
  struct Written {
    const char* channel;
    const char* text;  // nullptr: refused
  };
  const Written written[] = {
      {"", "tov-feed 1 app=greeter version=2.0 issued=10 expires=20"},
      {"stable", "tov-feed 1 app=greeter version=2.0 issued=10 expires=20"},
      {"beta", "tov-feed 1 app=greeter version=2.0 channel=beta issued=10 expires=20"},
      {"nightly-2", "tov-feed 1 app=greeter version=2.0 channel=nightly-2 issued=10 expires=20"},
      {"Beta", nullptr},
      {"2beta", nullptr},
  };
  for (const Written& w : written) {
    SCOPED_TRACE(w.channel);
    // c is shared by all rounds. strncpy pads with NULs up to its count, so nothing of a longer
    // name from an earlier round stays behind.
    std::strncpy(c.channel, w.channel, sizeof c.channel - 1);
    char text[512];
    EXPECT_EQ(FormatFeedComment(c, text, sizeof text), w.text != nullptr);
    EXPECT_STREQ(text, w.text ? w.text : "");
    if (!w.text) continue;
    FeedComment read;
    const char* why = nullptr;
    ASSERT_TRUE(ParseFeedComment(text, std::strlen(text), &read, &why)) << why;
    // "stable" is written without a channel key and so comes back as "", the one form in which the
    // default channel is read.
    EXPECT_STREQ(read.channel, IsDefaultChannel(w.channel) ? "" : w.channel);
  }
  struct Read {
    const char* text;
    const char* channel;  // nullptr: refused
  };
  // An explicit channel=stable also reads as "". A missing key means the default channel, but a
  // key with an empty value is refused.
  const Read reads[] = {
      {"tov-feed 1 channel=stable app=greeter version=2.0 issued=1 expires=2", ""},
      {"tov-feed 1 app=greeter version=2.0 issued=1 expires=2 channel=beta", "beta"},
      {"tov-feed 1 app=greeter version=2.0 channel=Beta issued=1 expires=2", nullptr},
      {"tov-feed 1 app=greeter version=2.0 channel= issued=1 expires=2", nullptr},
      {"tov-feed 1 app=greeter version=2.0 channel=a channel=b issued=1 expires=2", nullptr},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.text);
    FeedComment read;
    const char* why = nullptr;
    EXPECT_EQ(ParseFeedComment(r.text, std::strlen(r.text), &read, &why), r.channel != nullptr);
    if (r.channel) {
      EXPECT_STREQ(read.channel, r.channel);
    }
  }
  EXPECT_EQ(ChannelProblem("a"), nullptr);
  // Exactly 32 characters, the longest name accepted; the next one has 33.
  EXPECT_EQ(ChannelProblem("a-channel-name-of-thirty-two-chr"), nullptr);
  EXPECT_STREQ(ChannelProblem("a-channel-name-of-thirty-three-ch"),
               "is longer than 32 characters");
  // Empty is no channel name, although an empty channel field in FeedComment stands for the
  // default and is formatted without complaint.
  EXPECT_NE(ChannelProblem(""), nullptr);
  EXPECT_NE(ChannelProblem("be_ta"), nullptr);
}
