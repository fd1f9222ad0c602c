/*
 * Checks how manifest text is cut into tokens and how four actions read their arguments from such
 * text. The first two tests call next_token directly and pin down both the tokens and the cursor
 * it leaves for the next call. The others pass Parse the text that follows a keyword, then compare
 * the status and, on success, the fields it filled in. With the quote as the only delimiter, the
 * blank between two quoted arguments comes out as a token of its own, and many of the expected
 * results follow from that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status.h"
#include "manifest/action.h"
#include "manifest/file_actions.h"
#include "manifest/tokenizer.h"
#include "patch/patch_action.h"

namespace {

// One text, the set of delimiters to cut it with, and the tokens that repeated calls must give
// before the first null. An empty list means that the very first call returns null.
struct TokenCase {
  const char* name;
  std::string text;
  const char* delimiters;
  std::vector<std::string> tokens;
};

TEST(NextTokenTest, SplitsTextAsTheManifestReaderNeeds) {
  // A run of delimiters counts as one, so no token is ever empty. In the case of empty quotes, the
  // first two quotes and the one before c are all delimiters: what remains is the blank between
  // the arguments, then c. An empty argument therefore disappears instead of keeping its place.
  const TokenCase cases[] = {
      {"crlf lines", "one\r\ntwo\r\n", "\r\n", {"one", "two"}},
      {"cr and lf runs", "\n\na\r\r\nb", "\r\n", {"a", "b"}},
      {"delimiters only", "\r\n\r\n", "\r\n", {}},
      {"empty", "", "\r\n", {}},
      {"quoted args", "\"a b\" \"c\"", "\"", {"a b", " ", "c"}},
      {"empty quotes are skipped", "\"\" \"c\"", "\"", {" ", "c"}},
      {"back to back quotes", "\"a\"\"b\"", "\"", {"a", "b"}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // next_token writes a NUL over the delimiter that ends a token, so it needs a writable copy of
    // the case's text.
    std::string text = c.text;
    char* cursor = text.data();
    std::vector<std::string> got;
    while (char* t = next_token(c.delimiters, &cursor)) got.push_back(t);
    EXPECT_EQ(got, c.tokens);
  }
}

TEST(NextTokenTest, LeavesTheCursorWhereTheNextCallStarts) {
  std::string text = "one\r\ntwo";
  char* cursor = text.data();
  EXPECT_STREQ(next_token("\r\n", &cursor), "one");
  // The CR at index 3 became the NUL that ends the token, and the cursor moved one past it to
  // index 4. The next call skips the LF there as a leading delimiter.
  EXPECT_EQ(cursor, text.data() + 4) << "the CR is consumed, the LF is left";
  EXPECT_EQ(text[3], '\0');
  EXPECT_STREQ(next_token("\r\n", &cursor), "two");
  EXPECT_EQ(cursor, nullptr) << "a token that runs to the end leaves a null cursor";
  // A null cursor is valid input and gives null again, so a loop can run until the first null
  // without checking the cursor.
  EXPECT_EQ(next_token("\r\n", &cursor), nullptr);

  // Text of delimiters only: the call passes all three bytes and finds no token. Here the cursor
  // stops at the terminating NUL instead of becoming null, and calling again changes nothing.
  std::string blanks = "\r\n\n";
  cursor = blanks.data();
  EXPECT_EQ(next_token("\r\n", &cursor), nullptr);
  EXPECT_EQ(cursor, blanks.data() + blanks.size()) << "points at the terminating NUL";
  EXPECT_EQ(next_token("\r\n", &cursor), nullptr);
  EXPECT_EQ(cursor, blanks.data() + blanks.size());
}

// How an action reads its arguments from the text after the keyword's blank.
struct ArgsCase {
  const char* name;
  std::string args;  // the argument text; "<null>" for a keyword that ended its line
  int status;
  // Null where the case must fail, and in the test of actions that have no such field.
  const char* test_file;  // for add-if
  // Null where the field is not compared.
  const char* file;
};

TEST(ActionArgumentsTest, AddIfReadsTestFileSeparatorAndPath) {
  // The arguments are the first and third tokens, with the separator as the second. Back to back
  // quotes leave only t and f, so the third token is missing and the line is refused. With an
  // empty first argument the tokens are blank, t, blank, f: both fields become a blank, and Parse
  // still succeeds.
  const ArgsCase cases[] = {
      {"plain", "\"t\" \"f\"", STATUS_OK, "t", "f"},
      {"blanks inside paths", "\"my test\"\t\"dir/my file\"", STATUS_OK, "my test", "dir/my file"},
      {"any separator", "\"t\" , \"f\" trailing text", STATUS_OK, "t", "f"},
      {"back to back", "\"t\"\"f\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"one argument", "\"t\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"nothing", "", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"null", "<null>", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"empty test argument shifts", "\"\" \"t\" \"f\"", STATUS_OK, " ", " "},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    AddIfAction action;
    // A null pointer and an empty string are different inputs, and both must end in a syntax
    // error.
    int status = action.Parse(c.args == "<null>" ? nullptr : args.data());
    EXPECT_EQ(status, c.status) << StatusName(status);
    if (c.status == STATUS_OK) {
      EXPECT_STREQ(action.test_file, c.test_file);
      EXPECT_STREQ(action.file, c.file);
    }
  }
}

TEST(ActionArgumentsTest, RemoveAndAddReadOnePath) {
  // The path is the first token, whatever it is: without quotes it is the whole text, and with an
  // extra blank before the quote it is that blank. A component that is exactly two dots is refused
  // wherever it stands, even in a/.., which would not climb above the start. The two long paths
  // mark the limit: 1012 bytes pass, 1013 do not.
  const ArgsCase cases[] = {
      {"quoted", "\"a/b c\"", STATUS_OK, nullptr, "a/b c"},
      {"unquoted rest of line", "a b", STATUS_OK, nullptr, "a b"},
      {"two blanks before the quote", " \"x\"", STATUS_OK, nullptr, " "},
      {"empty quoted argument", "\"\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"null", "<null>", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      // Paths that would leave the installation, or whose backup path cannot be formed.
      {"absolute", "\"/etc/passwd\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"parent", "\"../outside\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"parent inside", "\"a/../../b\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"parent last", "\"a/..\"", STATUS_SYNTAX_ERROR, nullptr, nullptr},
      {"dots in names are fine", "\"a/..b/c..\"", STATUS_OK, nullptr, "a/..b/c.."},
      {"longest path", "\"" + std::string(1012, 'p') + "\"", STATUS_OK, nullptr, nullptr},
      {"too long for a backup", "\"" + std::string(1013, 'p') + "\"", STATUS_SYNTAX_ERROR,
       nullptr, nullptr},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each action parses its own copy, so changes the first makes to the text cannot reach the
    // second.
    std::string a1 = c.args, a2 = c.args;
    bool null = c.args == "<null>";
    RemoveAction remove;
    AddAction add;
    int s1 = remove.Parse(null ? nullptr : a1.data());
    int s2 = add.Parse(null ? nullptr : a2.data());
    EXPECT_EQ(s1, c.status) << StatusName(s1);
    EXPECT_EQ(s2, c.status) << StatusName(s2);
    // The longest path sets no expected file, so only its status is checked.
    if (c.status == STATUS_OK && c.file) {
      EXPECT_STREQ(remove.file, c.file);
      EXPECT_STREQ(add.file, c.file);
    }
  }
}

TEST(ActionArgumentsTest, PatchFromReadsItemFileToReadAndPath) {
  // Three arguments take five tokens: item, separator, path read, separator, path written. Back to
  // back quotes between the paths leave four, which is a syntax error. Both paths are checked, and
  // the updater's own files and backups are refused as well as paths outside the installation.
  const struct {
    const char* name;
    std::string args;  // "<null>" for a keyword that ended its line
    int status;
    const char* item;
    const char* from;
    const char* file;
  } cases[] = {
      {"plain", "\"p\" \"lib/a.so.1\" \"lib/a.so.2\"", STATUS_OK, "p", "lib/a.so.1", "lib/a.so.2"},
      {"blanks inside, tabs between", "\"my p\"\t\"old dir/a\"\t\"new dir/a\"", STATUS_OK, "my p",
       "old dir/a", "new dir/a"},
      {"the same path twice", "\"p\" \"a\" \"a\"", STATUS_OK, "p", "a", "a"},
      {"two arguments", "\"p\" \"a\"", STATUS_SYNTAX_ERROR, nullptr, nullptr, nullptr},
      {"one argument", "\"p\"", STATUS_SYNTAX_ERROR, nullptr, nullptr, nullptr},
      {"back to back", "\"p\" \"a\"\"b\"", STATUS_SYNTAX_ERROR, nullptr, nullptr, nullptr},
      {"nothing", "", STATUS_SYNTAX_ERROR, nullptr, nullptr, nullptr},
      {"null", "<null>", STATUS_SYNTAX_ERROR, nullptr, nullptr, nullptr},
      // The file read obeys the rules of the paths that lines change.
      {"read from an absolute path", "\"p\" \"/etc/passwd\" \"a\"", STATUS_SYNTAX_ERROR, nullptr,
       nullptr, nullptr},
      {"read from the parent", "\"p\" \"../a\" \"a\"", STATUS_SYNTAX_ERROR, nullptr, nullptr,
       nullptr},
      {"read from a backup", "\"p\" \"a.zel-backup\" \"b\"", STATUS_SYNTAX_ERROR, nullptr,
       nullptr, nullptr},
      {"read from the journal", "\"p\" \".updater-journal\" \"b\"", STATUS_SYNTAX_ERROR, nullptr,
       nullptr, nullptr},
      {"written to the parent", "\"p\" \"a\" \"x/../../b\"", STATUS_SYNTAX_ERROR, nullptr,
       nullptr, nullptr},
      {"written to the version record", "\"p\" \"a\" \".updater-version\"", STATUS_SYNTAX_ERROR,
       nullptr, nullptr, nullptr},
      {"written too deep for a backup", "\"p\" \"a\" \"" + std::string(1013, 'p') + "\"",
       STATUS_SYNTAX_ERROR, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    PatchFromAction action;
    int status = action.Parse(c.args == "<null>" ? nullptr : args.data());
    EXPECT_EQ(status, c.status) << StatusName(status);
    if (c.status == STATUS_OK) {
      EXPECT_STREQ(action.patch_name, c.item);
      EXPECT_STREQ(action.from, c.from);
      EXPECT_STREQ(action.file, c.file);
    }
  }
}

}  // namespace
