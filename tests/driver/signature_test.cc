// minisign keys and signatures: the parsers against files that the real minisign wrote and
// against malformed edits of them, and the verification of open packages.
#include "signature/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "minisign_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace minisign_support;

// The text mixes spaces and a tab, and the parse test expects it back byte for byte. It is 25
// characters long, and sizeof counts the closing NUL too, hence the "sizeof kComment - 1" there.
const char kComment[] = "release 2.0\tfor the tests";
// Expected when the signature file itself was altered after signing. kPackageMismatch is for the
// opposite case: an intact signature file over other package bytes.
const char kGlobalMismatch[] =
    "the global signature does not verify: the signature or its trusted comment was altered";
const char kPackageMismatch[] = "the package does not match its signature";

// `line` with the lowest bit of the base64 character at `at` set: the same bytes, spelled in a
// way that a canonical decoder refuses when that bit is unused.
std::string WithUnusedBitSet(std::string line, size_t at) {
  // The position of a character in this string is its 6-bit base64 value, so the order must stay
  // as it is.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The character must be in the alphabet: for "=" find() would return npos and the index would be
  // out of range. Index 98 of a 74-byte line carries 4 data bits and 2 unused ones, so a canonical
  // character there has a value divisible by 4. "A" (0) becomes "B" (1), and the edit is sure to
  // change the text.
  line[at] = alphabet[alphabet.find(line[at]) | 1];
  return line;
}

// One key pair signs a small real package in both forms; a second key pair signs it too.
class SignatureTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters: the directory must exist
  // before the keys are made in it, and the package must be written before it is signed. The
  // fourth argument of Sign picks the form: false gives the prehashed one, true the legacy one.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    trusted_ = MakeKeyPair(dir_->path(), "trusted");
    other_ = MakeKeyPair(dir_->path(), "other");
    package_ = *dir_ / "update.tov";
    WritePackage(dir_->path(), "add a.txt\n", {{"a.txt", "the signed content\n"}});
    Sign(trusted_, package_, kComment, false, package_ + ".prehashed");
    Sign(trusted_, package_, kComment, true, package_ + ".legacy");
    Sign(other_, package_, kComment, false, package_ + ".other");
  }
  static void TearDownTestSuite() {
    // Ends the TempDir with the suite instead of at process exit. When the suite is run again in
    // the same process, SetUpTestSuite makes a new one.
    delete dir_;
    dir_ = nullptr;
  }

  // These three read the file anew on each call and return a copy, so a test can edit the text
  // without touching what the other tests use.
  static std::string KeyText() { return ReadFile(trusted_.public_key); }
  static std::string Prehashed() { return ReadFile(package_ + ".prehashed"); }
  static std::string Legacy() { return ReadFile(package_ + ".legacy"); }

  // Parses both texts and verifies `file` with them; the reason on failure.
  static int Check(const std::string& key_text, const std::string& signature_text,
                   const std::string& file, std::string* why) {
    // The steps run in the order key, signature, stream, and the first one that fails decides both
    // the status and the reason. A test can therefore tell from the reason how far a bad input
    // got.
    char reason[kSignatureReasonSize] = "";
    MinisignPublicKey key;
    auto sig = std::make_unique<MinisignSignature>();
    int status = ParseMinisignPublicKey(key_text.data(), key_text.size(), &key, reason);
    if (status == STATUS_OK) {
      status = ParseMinisignSignature(signature_text.data(), signature_text.size(), sig.get(),
                                      reason);
    }
    if (status == STATUS_OK) {
      UniqueFile stream(std::fopen(file.c_str(), "rb"));
      if (!stream) return STATUS_READ_ERROR;
      // Reached only when both texts parsed, so an edit that the parser already refuses does not
      // get as far as the package.
      status = VerifySignedStream(key, *sig, stream.get(), reason);
    }
    *why = reason;
    return status;
  }

  // Shared by all tests of the suite and to be treated as read-only once set up. A test that needs
  // altered or extra files makes a TempDir of its own, or edits the texts in memory.
  static TempDir* dir_;
  static KeyPair trusted_, other_;
  static std::string package_;
};

TempDir* SignatureTest::dir_ = nullptr;
KeyPair SignatureTest::trusted_, SignatureTest::other_;
std::string SignatureTest::package_;

TEST_F(SignatureTest, FilesThatMinisignWritesParse) {
  char reason[kSignatureReasonSize] = "";
  MinisignPublicKey key;
  std::string text = KeyText();
  ASSERT_EQ(ParseMinisignPublicKey(text.data(), text.size(), &key, reason), STATUS_OK) << reason;
  char id[kKeyIdTextSize];
  FormatKeyId(key.key_id, id);
  EXPECT_EQ(id, KeyIdOf(trusted_));

  // Both forms go through the same parser; the prehashed flag it sets is what tells them apart
  // afterwards.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    auto sig = std::make_unique<MinisignSignature>();
    text = prehashed ? Prehashed() : Legacy();
    ASSERT_EQ(ParseMinisignSignature(text.data(), text.size(), sig.get(), reason), STATUS_OK)
        << reason;
    EXPECT_EQ(sig->prehashed, prehashed);
    // Building the string from the pointer relies on the comment being NUL-terminated. The size is
    // checked separately and must not count that NUL, nor the "trusted comment: " prefix.
    EXPECT_EQ(std::string(sig->trusted_comment), kComment);
    EXPECT_EQ(sig->trusted_comment_size, sizeof kComment - 1);
    // Key ids are raw bytes and may hold zeros, so the strings are built with an explicit length;
    // a comparison as C strings would stop at the first zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sig->key_id), kMinisignKeyIdSize),
              std::string(reinterpret_cast<char*>(key.key_id), kMinisignKeyIdSize));
  }
}

// minisign prints a key id as a little-endian number in hex, without leading zeros.
TEST(KeyIdTest, SpelledAsMinisignDoes) {
  struct Case {
    unsigned char id[kMinisignKeyIdSize];
    const char* text;
  };
  // The first id read from its last byte is 0F B3 C6 A3 74 B3 F5 A7, and losing the leading zero
  // leaves 15 digits. The second fills all 16 digits and keeps the zero inside "0F", as only
  // leading zeros go. An id of all zeros must still give one digit, not an empty text.
  const Case cases[] = {
      {{0xA7, 0xF5, 0xB3, 0x74, 0xA3, 0xC6, 0xB3, 0x0F}, "FB3C6A374B3F5A7"},
      {{0xC2, 0x2B, 0xAE, 0x0F, 0xE2, 0xCF, 0xB7, 0xFF}, "FFB7CFE20FAE2BC2"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const Case& c : cases) {
    char text[kKeyIdTextSize];
    FormatKeyId(c.id, text);
    EXPECT_STREQ(text, c.text);
  }
}

// Edits that leave every signed byte as it was: the package still verifies.
TEST_F(SignatureTest, UnsignedEditsAndLineEndsAreAccepted) {
  // The added "\r" also lands on the trusted comment line, which the global signature covers. The
  // parser has to drop it with the line end, or the comment would no longer be the one that was
  // signed.
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // Takes exactly one character off, so the text must be non-empty and end in a newline.
  auto no_final_newline = [](const std::string& text) { return text.substr(0, text.size() - 1); };
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
  };
  // Only untrusted comments and line ends differ from the files as written. An empty untrusted
  // comment is fine as long as its prefix is there, including the space that ends it.
  const Case cases[] = {
      {"prehashed, as written", KeyText(), Prehashed()},
      {"legacy, as written", KeyText(), Legacy()},
      {"signature's untrusted comment edited", KeyText(),
       ReplaceLine(Prehashed(), 0, "untrusted comment: edited by a mirror, not signed")},
      {"signature's untrusted comment empty", KeyText(),
       ReplaceLine(Legacy(), 0, "untrusted comment: ")},
      {"key's untrusted comment edited", ReplaceLine(KeyText(), 0, "untrusted comment: ours"),
       Prehashed()},
      {"CRLF line ends", crlf(KeyText()), crlf(Prehashed())},
      {"no final line end", no_final_newline(KeyText()), no_final_newline(Legacy())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(Check(c.key, c.signature, package_, &why), STATUS_OK) << why;
  }
}

TEST_F(SignatureTest, MalformedSignatureFilesAreRefused) {
  const std::string good = Prehashed();
  const std::vector<std::string> lines = SplitLines(good);
  // Replaces the first two decoded bytes and keeps the length at 74, so the line passes the length
  // check and reaches the algorithm check. The reason shows the two bytes in file order: "ed" is
  // 0x65 0x64, hence 0x6564.
  auto with_algorithm = [&](const char* algorithm) {
    return EditDecodedLine(good, 1, [algorithm](std::string* bytes) {
      bytes->replace(0, 2, algorithm);
    });
  };
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"one empty line", "\n", "line 1 does not start with \"untrusted comment: \""},
      {"no untrusted comment", JoinLines({lines[1], lines[2], lines[3]}),
       "line 1 does not start with \"untrusted comment: \""},
      {"prefix without its space", ReplaceLine(good, 0, "untrusted comment:x"),
       "line 1 does not start with \"untrusted comment: \""},
      {"prefix in capitals", ReplaceLine(good, 0, "Untrusted comment: x"),
       "line 1 does not start with \"untrusted comment: \""},
      {"ends after line 1", JoinLines({lines[0]}), "ends after line 1"},
      {"ends after line 2", JoinLines({lines[0], lines[1]}), "ends after line 2"},
      {"ends after line 3", JoinLines({lines[0], lines[1], lines[2]}), "ends after line 3"},
      {"line 2 cut in the middle", lines[0] + "\n" + lines[1].substr(0, 50) + "\n",
       "line 2 is not the base64 of 74 bytes"},
      {"line 2 without its padding", ReplaceLine(good, 1, lines[1].substr(0, 99)),
       "line 2 is not the base64 of 74 bytes"},
      {"line 2 with a character more", ReplaceLine(good, 1, lines[1] + "A"),
       "line 2 is not the base64 of 74 bytes"},
      {"line 2 with a space", ReplaceLine(good, 1, " " + lines[1]),
       "line 2 is not the base64 of 74 bytes"},
      {"line 2 in the URL alphabet", ReplaceLine(good, 1, "-" + lines[1].substr(1)),
       "line 2 is not the base64 of 74 bytes"},
      {"line 2 of 73 bytes",
       EditDecodedLine(good, 1, [](std::string* b) { b->pop_back(); }),
       "line 2 is not the base64 of 74 bytes"},
      {"line 2 of 75 bytes",
       EditDecodedLine(good, 1, [](std::string* b) { b->push_back('x'); }),
       "line 2 is not the base64 of 74 bytes"},
      // 74 bytes leave 2 unused bits in the last character before the "="; they must be zero.
      {"line 2 not canonical", ReplaceLine(good, 1, WithUnusedBitSet(lines[1], 98)),
       "line 2 is not the base64 of 74 bytes"},
      {"algorithm ed", with_algorithm("ed"), "unknown signature algorithm 0x6564"},
      {"algorithm EE", with_algorithm("EE"), "unknown signature algorithm 0x4545"},
      {"no trusted comment", JoinLines({lines[0], lines[1], lines[3]}),
       "line 3 does not start with \"trusted comment: \""},
      {"untrusted prefix on line 3",
       ReplaceLine(good, 2, "untrusted comment: " + lines[2].substr(17)),
       "line 3 does not start with \"trusted comment: \""},
      {"line 4 of 63 bytes",
       EditDecodedLine(good, 3, [](std::string* b) { b->pop_back(); }),
       "line 4 is not the base64 of 64 bytes"},
      {"line 4 empty", ReplaceLine(good, 3, ""), "line 4 is not the base64 of 64 bytes"},
      {"an empty fifth line", good + "\n", "has more than 4 lines"},
      {"a second signature after it", good + good, "has more than 4 lines"},
      {"lines 2 and 4 swapped", JoinLines({lines[0], lines[3], lines[2], lines[1]}),
       "line 2 is not the base64 of 74 bytes"},
      {"a NUL in the untrusted comment", std::string("untrusted comment: a\0b\n", 23) +
                                             JoinLines({lines[1], lines[2], lines[3]}),
       "holds a NUL byte"},
      {"larger than 8192 bytes",
       ReplaceLine(good, 0, "untrusted comment: " + std::string(8200, 'x')),
       "is larger than 8192 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = std::make_unique<MinisignSignature>();
    char reason[kSignatureReasonSize] = "";
    // Every malformed text gives the same status, so the reason is what proves that the intended
    // check refused it and not an earlier one.
    EXPECT_EQ(ParseMinisignSignature(c.text.data(), c.text.size(), sig.get(), reason),
              STATUS_BAD_SIGNATURE);
    EXPECT_STREQ(reason, c.reason);
  }
}

TEST_F(SignatureTest, MalformedKeyFilesAreRefused) {
  const std::string good = KeyText();
  const std::vector<std::string> lines = SplitLines(good);
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"no untrusted comment", lines[1] + "\n",
       "line 1 does not start with \"untrusted comment: \""},
      {"ends after line 1", lines[0] + "\n", "ends after line 1"},
      {"line 2 of 41 bytes", EditDecodedLine(good, 1, [](std::string* b) { b->pop_back(); }),
       "line 2 is not the base64 of 42 bytes"},
      {"line 2 of 43 bytes", EditDecodedLine(good, 1, [](std::string* b) { b->push_back('x'); }),
       "line 2 is not the base64 of 42 bytes"},
      {"line 2 with a stray padding", ReplaceLine(good, 1, lines[1] + "="),
       "line 2 is not the base64 of 42 bytes"},
      {"algorithm ED (a signature's, not a key's)",
       EditDecodedLine(good, 1, [](std::string* b) { (*b)[1] = 'D'; }),
       "not an Ed25519 key (algorithm 0x4544)"},
      {"an extra line", good + "untrusted comment: x\n", "has more than 2 lines"},
      {"a signature file", Prehashed(), "line 2 is not the base64 of 42 bytes"},
      {"a NUL at the end", good + std::string(1, '\0'), "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinisignPublicKey key;
    char reason[kSignatureReasonSize] = "";
    EXPECT_EQ(ParseMinisignPublicKey(c.text.data(), c.text.size(), &key, reason),
              STATUS_BAD_SIGNATURE);
    EXPECT_STREQ(reason, c.reason);
  }
}

// Every single-bit change of a signed byte is refused: the algorithm, the key id, the signature,
// the trusted comment and the global signature, in both forms.
TEST_F(SignatureTest, EveryFlippedBitOfTheSignatureIsRefused) {
  const std::string key = KeyText();
  for (bool prehashed : {true, false}) {
    const std::string good = prehashed ? Prehashed() : Legacy();
    std::string why;
    // The unedited text must verify first; otherwise the refusals below would prove nothing about
    // the flips.
    ASSERT_EQ(Check(key, good, package_, &why), STATUS_OK) << why;
    // Only the status is compared, because the reason depends on the byte that was hit: bytes 0
    // and 1 are the algorithm, 2 to 9 the key id, the rest the signature. One flip turns "D"
    // (0x44) into "d" (0x64) or back, which is the algorithm of the other form, so that edit
    // parses and has to be refused by the verification itself.
    for (size_t bit = 0; bit < kMinisignSignatureBytes * 8; ++bit) {
      ASSERT_EQ(Check(key, FlipDecodedBit(good, 1, bit), package_, &why), STATUS_BAD_SIGNATURE)
          << (prehashed ? "prehashed" : "legacy") << ", signature line, bit " << bit;
    }
    for (size_t bit = 0; bit < kEd25519SignatureSize * 8; ++bit) {
      ASSERT_EQ(Check(key, FlipDecodedBit(good, 3, bit), package_, &why), STATUS_BAD_SIGNATURE)
          << "global signature, bit " << bit;
      EXPECT_EQ(why, kGlobalMismatch);
    }
    const std::string comment_line = SplitLines(good)[2];
    // Starts behind the 17 characters of "trusted comment: ", as a change in the prefix would be a
    // parse error instead. Flipping the lowest bit turns no character of kComment into a NUL or a
    // line end, so each edit still parses and reaches the global signature.
    for (size_t i = 17; i < comment_line.size(); ++i) {
      std::string edited = comment_line;
      edited[i] = static_cast<char>(edited[i] ^ 1);
      ASSERT_EQ(Check(key, ReplaceLine(good, 2, edited), package_, &why), STATUS_BAD_SIGNATURE)
          << "trusted comment, byte " << i;
      EXPECT_EQ(why, kGlobalMismatch);
    }
  }
}

TEST_F(SignatureTest, EveryFlippedBitOfThePackageIsRefused) {
  TempDir scratch;
  const std::string small = scratch / "small";
  // The verification works on plain bytes, so the signed file need not be an archive. 48 bytes
  // keep the number of checks low: 384 flips in each of the two forms.
  WriteFile(small, RandomBytes(48, 7));
  Sign(trusted_, small, kComment, false, small + ".prehashed");
  Sign(trusted_, small, kComment, true, small + ".legacy");
  const std::string original = ReadFile(small);
  const std::string key = KeyText();
  for (const char* form : {".prehashed", ".legacy"}) {
    const std::string sig = ReadFile(small + form);
    const std::string copy = scratch / "copy";
    for (size_t bit = 0; bit < original.size() * 8; ++bit) {
      std::string flipped = original;
      // Bit 13, for example, is bit 5 of byte 1, so the mask is 0x20.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      WriteFile(copy, flipped);
      std::string why;
      ASSERT_EQ(Check(key, sig, copy, &why), STATUS_BAD_SIGNATURE) << form << ", bit " << bit;
      // The signature file is untouched, so its global signature still verifies and the mismatch
      // must be put down to the package.
      EXPECT_EQ(why, kPackageMismatch);
    }
    std::string why;
    // Changes of length, which no bit flip covers: a byte more at the end, the first byte missing,
    // and an empty file.
    for (const std::string& other : {original + "x", original.substr(1), std::string()}) {
      WriteFile(copy, other);
      EXPECT_EQ(Check(key, sig, copy, &why), STATUS_BAD_SIGNATURE) << form;
    }
  }
}

// A trusted key file of several keys (cat old.pub new.pub): each key with or without its
// untrusted comment; a signature is checked with the key its id names, and one by a key that the
// file does not hold is refused as before. What is not such a file is refused with its reason.
TEST_F(SignatureTest, KeyFilesOfSeveralKeys) {
  const std::string trusted = KeyText(), other = ReadFile(other_.public_key);
  const std::string trusted_line = SplitLines(trusted)[1], other_line = SplitLines(other)[1];
  struct Good {
    const char* name;
    std::string text;
    size_t keys;
    bool holds_trusted;  // the key that made Prehashed() and Legacy()
  };
  // Where both keys are present the other key comes first, so a lookup that just took the first
  // entry would fail.
  const Good goods[] = {
      {"one minisign key file", trusted, 1, true},
      {"two files concatenated", other + trusted, 2, true},
      {"key lines without comments", other_line + "\n" + trusted_line + "\n", 2, true},
      {"comments on some keys only, CRLF, no last line end",
       other_line + "\r\n" + "untrusted comment: new\r\n" + trusted_line, 2, true},
      {"only the other key", other, 1, false},
  };
  for (const Good& g : goods) {
    SCOPED_TRACE(g.name);
    MinisignKeyRing ring;
    char reason[kSignatureReasonSize] = "";
    ASSERT_EQ(ParseMinisignKeyRing(g.text.data(), g.text.size(), &ring, reason), STATUS_OK)
        << reason;
    EXPECT_EQ(ring.count, g.keys);
    for (const std::string& signature : {Prehashed(), Legacy()}) {
      auto sig = std::make_unique<MinisignSignature>();
      ASSERT_EQ(ParseMinisignSignature(signature.data(), signature.size(), sig.get(), reason),
                STATUS_OK);
      const MinisignPublicKey* key = nullptr;
      // The lookup goes by key id and proves nothing about the signature yet; VerifySignedStream
      // must still run with the key it returns.
      const int status = FindSigningKey(ring, *sig, &key, reason);
      // Taken only for the file that holds the other key alone. With one key in the ring the
      // reason names it in the singular.
      if (!g.holds_trusted) {
        EXPECT_EQ(status, STATUS_BAD_SIGNATURE);
        EXPECT_EQ(std::string(reason),
                  "signed by key " + KeyIdOf(trusted_) + ", not by the trusted key " +
                      KeyIdOf(other_));
        continue;
      }
      ASSERT_EQ(status, STATUS_OK) << reason;
      UniqueFile stream(std::fopen(package_.c_str(), "rb"));
      ASSERT_TRUE(stream);
      // Verifying the package shows that the lookup returned the right key and not just some key.
      EXPECT_EQ(VerifySignedStream(*key, *sig, stream.get(), reason), STATUS_OK) << reason;
    }
  }
  // Two keys, neither of them the signer's: the reason names both.
  {
    auto sig = std::make_unique<MinisignSignature>();
    const std::string by_other = ReadFile(package_ + ".other");
    char reason[kSignatureReasonSize] = "";
    ASSERT_EQ(ParseMinisignSignature(by_other.data(), by_other.size(), sig.get(), reason),
              STATUS_OK);
    MinisignKeyRing ring;
    // Byte 2 is the first byte of the key id. Flipping one bit of it gives a second key with an id
    // of its own, which the check for repeated keys lets through.
    const std::string edited = EditDecodedLine(trusted, 1, [](std::string* b) { (*b)[2] ^= 1; });
    const std::string two = trusted + edited;
    ASSERT_EQ(ParseMinisignKeyRing(two.data(), two.size(), &ring, reason), STATUS_OK) << reason;
    const MinisignPublicKey* key = nullptr;
    EXPECT_EQ(FindSigningKey(ring, *sig, &key, reason), STATUS_BAD_SIGNATURE);
    // The edited key has no key pair behind it, so both ids are formatted from the parsed ring.
    // The reason lists them in file order.
    char id0[kKeyIdTextSize], id1[kKeyIdTextSize];
    FormatKeyId(ring.keys[0].key_id, id0);
    FormatKeyId(ring.keys[1].key_id, id1);
    EXPECT_EQ(std::string(reason), "signed by key " + KeyIdOf(other_) +
                                       ", not by one of the trusted keys " + id0 + " and " + id1);
  }

  std::string nine;
  for (int i = 0; i < 9; ++i) {
    // Gives the nine copies the ids' first bytes 0 to 8. They must differ, or the file would be
    // refused for a repeated key before the count matters.
    nine += EditDecodedLine(trusted, 1, [i](std::string* b) { (*b)[2] = static_cast<char>(i); });
  }
  // Each copy has the same length, because the edit leaves the number of decoded bytes as it was,
  // so eight ninths of the text end exactly after the eighth key.
  const std::string eight = nine.substr(0, nine.size() / 9 * 8);
  {
    MinisignKeyRing ring;
    char reason[kSignatureReasonSize] = "";
    ASSERT_EQ(ParseMinisignKeyRing(eight.data(), eight.size(), &ring, reason), STATUS_OK) << reason;
    // The limit is inclusive: eight keys are accepted, and the ninth is refused in the table
    // below.
    EXPECT_EQ(ring.count, kMaxTrustedKeys);
  }
  struct Bad {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Bad bads[] = {
      {"empty", "", "is empty"},
      {"a comment without its key", trusted + "untrusted comment: the new key\n",
       "ends after line 3"},
      {"two comments in a row", "untrusted comment: a\n" + trusted,
       "line 2 is a second untrusted comment: a key line must follow the one on line 1"},
      {"an empty line between keys", other + "\n" + trusted, "line 3 is empty"},
      {"the same key twice", trusted + trusted, nullptr},
      {"more than eight keys", nine, "holds more than 8 keys"},
      {"a signature file", Prehashed(), "line 2 is not the base64 of 42 bytes"},
      {"a signature's algorithm", EditDecodedLine(trusted, 1, [](std::string* b) { (*b)[1] = 'D'; }),
       "line 2 is not an Ed25519 key (algorithm 0x4544)"},
      {"a NUL byte", trusted + std::string(1, '\0'), "holds a NUL byte"},
      {"text that is no key", other + "a word\n", "line 3 is not the base64 of 42 bytes"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    MinisignKeyRing ring;
    char reason[kSignatureReasonSize] = "";
    EXPECT_EQ(ParseMinisignKeyRing(b.text.data(), b.text.size(), &ring, reason),
              STATUS_BAD_SIGNATURE);
    if (b.reason) {
      EXPECT_STREQ(reason, b.reason);
    } else {
      EXPECT_EQ(std::string(reason), "line 4 holds key " + KeyIdOf(trusted_) + " a second time");
    }
  }
}

TEST_F(SignatureTest, ASignatureByAnotherKeyIsRefused) {
  std::string why;
  const std::string by_other = ReadFile(package_ + ".other");
  // The ids differ, so the refusal names both keys instead of reporting a signature that does not
  // verify.
  EXPECT_EQ(Check(KeyText(), by_other, package_, &why), STATUS_BAD_SIGNATURE);
  EXPECT_EQ(why, "signed by key " + KeyIdOf(other_) + ", not by the trusted key " +
                     KeyIdOf(trusted_));

  // The other key's signature under the trusted key's id gets past the id check, not further.
  const std::string trusted_id = Base64Decode(SplitLines(KeyText())[1]).substr(2, 8);
  // In a signature line, as in a key line, the id is bytes 2 to 9 after the algorithm. Nothing
  // else changes, so the forged text still parses.
  std::string forged = EditDecodedLine(by_other, 1, [&](std::string* bytes) {
    bytes->replace(2, 8, trusted_id);
  });
  EXPECT_EQ(Check(KeyText(), forged, package_, &why), STATUS_BAD_SIGNATURE);
  // The id is a mere label that anyone can rewrite. The package is the one that was signed, so the
  // refusal comes from checking the other key's signatures with the trusted key, the global one
  // being reported first.
  EXPECT_EQ(why, kGlobalMismatch);
}

// The stream is checked from its start whatever its position, and left at its start, so the
// archive is then read from the very bytes that were checked, even when the path is replaced.
TEST_F(SignatureTest, TheCheckedStreamIsTheOneThatIsRead) {
  TempDir scratch;
  const std::string path = scratch / "update.tov";
  WritePackage(scratch.path(), "add a.txt\n", {{"a.txt", "the signed content\n"}});
  // Made for package_, not for the copy at `path`; it fits only because both files hold the same
  // bytes, which is asserted next.
  const std::string sig_text = Legacy();
  // The same bytes as the signed package: WritePackage is deterministic.
  ASSERT_EQ(ReadFile(path), ReadFile(package_));

  char reason[kSignatureReasonSize] = "";
  MinisignPublicKey key;
  auto sig = std::make_unique<MinisignSignature>();
  std::string key_text = KeyText();
  ASSERT_EQ(ParseMinisignPublicKey(key_text.data(), key_text.size(), &key, reason), STATUS_OK);
  ASSERT_EQ(ParseMinisignSignature(sig_text.data(), sig_text.size(), sig.get(), reason),
            STATUS_OK);

  FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // A check that read on from here would miss the first 17 bytes and refuse the package.
  ASSERT_EQ(std::fseek(stream, 17, SEEK_SET), 0);
  ASSERT_EQ(VerifySignedStream(key, *sig, stream, reason), STATUS_OK) << reason;
  EXPECT_EQ(std::ftell(stream), 0);

  // Another package takes the path's place after the check.
  TempDir other;
  // Has an entry of the same name but with other content, so the extracted text tells which of the
  // two files was read.
  WritePackage(other.path(), "add a.txt\n", {{"a.txt", "swapped in after the check\n"}});
  // rename() puts a new file under the name, while the open stream keeps referring to the old one.
  // Opening the path again at this point would read the unchecked package.
  ASSERT_EQ(std::rename((other / "update.tov").c_str(), path.c_str()), 0);

  UpdateArchive archive;
  // Takes the stream that was verified, not the path; this is what ties the check to the bytes
  // that are extracted.
  ASSERT_EQ(archive.OpenStream(stream), STATUS_OK);
  ASSERT_EQ(archive.Extract("a.txt", (scratch / "a.txt").c_str()), STATUS_OK);
  EXPECT_EQ(ReadFile(scratch / "a.txt"), "the signed content\n");
}

TEST_F(SignatureTest, OpenFdReadsTheArchiveFromItsStart) {
  UniqueFd fd(open(package_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // lseek returns the new offset, hence the 9. Starting away from 0 shows that OpenFd does not
  // depend on the position it is handed.
  ASSERT_EQ(lseek(fd.get(), 9, SEEK_SET), 9);
  TempDir scratch;
  UpdateArchive archive;
  // release() gives the descriptor up, so UniqueFd will not close it a second time.
  ASSERT_EQ(archive.OpenFd(fd.release()), STATUS_OK);
  ASSERT_EQ(archive.Extract("a.txt", (scratch / "a.txt").c_str()), STATUS_OK);
  EXPECT_EQ(ReadFile(scratch / "a.txt"), "the signed content\n");

  // Not an archive: refused, and the descriptor is closed with it (nothing is held).
  UniqueFd not_archive(open(trusted_.public_key.c_str(), O_RDONLY | O_CLOEXEC));
  // The same archive object is used again on purpose: it still had the good package open from
  // above.
  EXPECT_EQ(archive.OpenFd(not_archive.release()), STATUS_READ_ERROR);
  // "a.txt" could be extracted a moment ago, so this failure shows that the refused OpenFd dropped
  // the earlier package too.
  EXPECT_EQ(archive.Extract("a.txt", (scratch / "b.txt").c_str()), STATUS_READ_ERROR);
}

TEST_F(SignatureTest, LegacyFormRefusesPackagesOverItsSizeCap) {
  TempDir scratch;
  const std::string big = scratch / "big";
  WriteFile(big, "");
  // Extends the empty file to one byte over the cap without writing the data. truncate() needs an
  // existing file, hence the WriteFile before it.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kMaxLegacySignedSize + 1)), 0);
  std::string why;
  EXPECT_EQ(Check(KeyText(), Legacy(), big, &why), STATUS_BAD_SIGNATURE);
  // The signature belongs to another package and would not match anyway, so the reason is what
  // shows that the size was the ground for refusal. 268435456 bytes are 256 MiB.
  EXPECT_EQ(why, "a legacy signature covers at most 268435456 bytes; sign a package this large "
                 "in the default (prehashed) form");
}

TEST_F(SignatureTest, TrustedKeyFileOnDisk) {
  TempDir scratch;
  char reason[kSignatureReasonSize] = "";
  MinisignKeyRing ring;
  // Set to the opposite of the expected value, so the check below passes only if LoadTrustedKeys
  // writes it.
  bool present = true;
  const std::string absent = scratch / "updater.pub";
  // An absent file is not an error: the status is OK with `present` false. A caller must look at
  // `present` before it uses the ring.
  EXPECT_EQ(LoadTrustedKeys(absent.c_str(), &present, &ring, reason), STATUS_OK);
  EXPECT_FALSE(present);

  present = false;
  EXPECT_EQ(LoadTrustedKeys(trusted_.public_key.c_str(), &present, &ring, reason), STATUS_OK)
      << reason;
  EXPECT_TRUE(present);
  EXPECT_EQ(ring.count, 1u);

  // Whatever is at the path means that a key was installed; if it cannot be used, refuse.
  const std::string dangling = scratch / "dangling.pub";
  // Opening a dangling link fails with the same "No such file or directory" as an absent file, yet
  // something is at the path, so the two must be told apart.
  ASSERT_EQ(symlink((scratch / "nowhere").c_str(), dangling.c_str()), 0);
  const std::string directory = scratch / "dir.pub";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  const std::string fifo = scratch / "fifo.pub";  // read, it would wait for a writer forever
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string large = scratch / "large.pub";
  // A valid key followed by newlines that push the file past the limit of 4096 bytes.
  WriteFile(large, KeyText() + std::string(4096, '\n'));
  const std::string malformed = scratch / "malformed.pub";
  WriteFile(malformed, "untrusted comment: x\nnot base64\n");
  struct Case {
    std::string path;
    std::string reason;
  };
  // Each reason names the path; for malformed content the parser's own reason follows it.
  const Case cases[] = {
      {dangling, "can't read trusted key " + dangling + ": No such file or directory"},
      {directory, "trusted key " + directory + " is not a regular file"},
      {fifo, "trusted key " + fifo + " is not a regular file"},
      {large, "trusted key " + large + " is larger than 4096 bytes"},
      {malformed, "trusted key " + malformed + " line 2 is not the base64 of 42 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Reset for each case, or the true left by the case before would hide a call that does not set
    // it.
    present = false;
    EXPECT_EQ(LoadTrustedKeys(c.path.c_str(), &present, &ring, reason), STATUS_BAD_SIGNATURE);
    EXPECT_TRUE(present);
    EXPECT_EQ(std::string(reason), c.reason);
  }
}

TEST_F(SignatureTest, SignatureFileOnDisk) {
  TempDir scratch;
  char reason[kSignatureReasonSize] = "";
  auto sig = std::make_unique<MinisignSignature>();
  const std::string missing = scratch / "update.tov.minisig";
  // Unlike an absent key file, a missing signature file is a refusal.
  EXPECT_EQ(LoadSignature(missing.c_str(), sig.get(), reason), STATUS_BAD_SIGNATURE);
  EXPECT_EQ(std::string(reason), "can't read signature " + missing + ": No such file or directory");

  const std::string large = scratch / "large.minisig";
  // One byte over the limit. The content is no signature either, so the expected reason shows that
  // the size is checked before the lines are parsed.
  WriteFile(large, std::string(8193, 'x'));
  EXPECT_EQ(LoadSignature(large.c_str(), sig.get(), reason), STATUS_BAD_SIGNATURE);
  EXPECT_EQ(std::string(reason), "signature " + large + " is larger than 8192 bytes");

  const std::string cut = scratch / "cut.minisig";
  WriteFile(cut, SplitLines(Prehashed())[0] + "\n");
  EXPECT_EQ(LoadSignature(cut.c_str(), sig.get(), reason), STATUS_BAD_SIGNATURE);
  EXPECT_EQ(std::string(reason), "signature " + cut + " ends after line 1");

  // The same object is loaded after three failed attempts, which must not keep a good file from
  // loading.
  EXPECT_EQ(LoadSignature((package_ + ".prehashed").c_str(), sig.get(), reason), STATUS_OK)
      << reason;
}

}  // namespace
