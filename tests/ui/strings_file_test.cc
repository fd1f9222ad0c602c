// ReadStringsFile on real files: which lines end in the title and the info text, and when the file
// is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/status.h"
#include "test_support.h"
#include "ui/strings_file.h"

namespace {

using namespace testing_support;

enum class Path { kFile, kMissing, kDirectory };

struct Case {
  const char* name;
  std::string contents;
  int status;
  std::string title = "";  // checked when status is STATUS_OK
  std::string info = "";
  Path path = Path::kFile;
};

const std::string k198(198, 'x');
const std::string k199(199, 'x');
const std::string k197v(197, 'v');

const Case kCases[] = {
    {"four lines", "# a\n# b\ntitle=Updating\ninfo=Please wait\n", STATUS_OK, "Updating",
     "Please wait"},
    {"lines after the fourth are not read", "a\nb\nt=T\ni=I\nno equals\n\xff\n", STATUS_OK, "T",
     "I"},
    {"keys are not looked at", "a\nb\ninfo=T\n=I\n", STATUS_OK, "T", "I"},
    {"only the first \"=\" goes", "a\nb\nt=x=y\ni==I=\n", STATUS_OK, "x=y", "=I="},
    {"key and \"=\" alone", "a\nb\ntitle=\ninfo=\n", STATUS_OK, "", ""},
    {"blanks are kept", "a\nb\nt = T \ni=\tI\n", STATUS_OK, " T ", "\tI"},
    {"CR LF keeps the CR", "a\r\nb\r\nt=T\r\ni=I\r\n", STATUS_OK, "T\r", "I\r"},
    {"no final newline: last character lost", "a\nb\nt=Title\ni=Info", STATUS_OK, "Title", "Inf"},
    {"no final newline: \"=\" lost", "a\nb\nt=Title\ninfo=", STATUS_SYNTAX_ERROR},
    {"no \"=\" in line 3", "a\nb\ntitle Updating\ninfo=I\n", STATUS_SYNTAX_ERROR},
    {"no \"=\" in line 4", "a\nb\ntitle=T\ninfo I\n", STATUS_SYNTAX_ERROR},
    {"\"=\" only in lines 1 and 2", "a=1\nb=2\nt\ni\n", STATUS_SYNTAX_ERROR},
    {"three lines only", "a\nb\ntitle=T\n", STATUS_READ_ERROR},
    {"three lines and an empty fourth", "a\nb\ntitle=T\n\n", STATUS_SYNTAX_ERROR},
    {"empty file", "", STATUS_READ_ERROR},
    {"missing file", "", STATUS_READ_ERROR, "", "", Path::kMissing},
    {"a directory", "", STATUS_READ_ERROR, "", "", Path::kDirectory},
    // A read takes at most 199 characters: a first line of 198 fits in one read, one of 199
    // leaves its newline to the second read and shifts every later line up by one.
    {"first line of 198 characters", k198 + "\nb\nt=T\ni=I\n", STATUS_OK, "T", "I"},
    {"first line of 199 characters", k199 + "\nt=T\ni=I\nj=J\n", STATUS_OK, "T", "I"},
    {"title line split over two reads", "a\nb\nt=" + k197v + "=w\n", STATUS_OK,
     std::string(196, 'v'), "w"},
    {"title line split, rest without \"=\"", "a\nb\nt=" + k197v + "\ni=I\n", STATUS_SYNTAX_ERROR},
    {"info line of 199 characters", "a\nb\nt=T\ni=" + std::string(197, 'w') + "\n", STATUS_OK,
     "T", std::string(196, 'w')},
};

TEST(ReadStringsFileTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "updater.ini";
    if (c.path == Path::kFile) WriteFile(path, c.contents);
    if (c.path == Path::kDirectory) mkdir(path.c_str(), 0755);

    ProgressStrings strings;
    int status = ReadStringsFile(path.c_str(), &strings);
    EXPECT_EQ(status, c.status) << StatusName(status);
    if (status == STATUS_OK && c.status == STATUS_OK) {
      EXPECT_EQ(strings.title, c.title);
      EXPECT_EQ(strings.info, c.info);
    }
  }
}

// The file installed beside the updater is one that the window can use.
TEST(ReadStringsFileTest, InstalledFileIsUsable) {
  ProgressStrings strings;
  ASSERT_EQ(ReadStringsFile(UI_STRINGS_FILE, &strings), STATUS_OK) << UI_STRINGS_FILE;
  EXPECT_STRNE(strings.title, "");
  EXPECT_STRNE(strings.info, "");
}

}  // namespace
