// The version stem by which tov package pairs a vanished file with a new one.
#include <gtest/gtest.h>

#include <string>

#include "tools/tov/package.h"

namespace {

TEST(VersionStemTest, TakesOutDigitRunsWithTheirDotsAndDashes) {
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {
      {"lib/libfoo.so.1.2.3", "lib/libfoo.so#"},
      {"lib/libfoo.so.1.3", "lib/libfoo.so#"},
      {"share/app-1.4.jar", "share/app#jar"},
      {"usr/lib/gcc/x86_64-linux-gnu/11/cc1", "usr/lib/gcc/x#linux-gnu/#/cc#"},
      {"lib/python3.11/site.py", "lib/python#/site.py"},
      {"data/my-file_v.txt", "data/my-file_v.txt"},  // no digit: the separators stay
      {"a/../b", "a/../b"},
      {"2024", "#"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tov::VersionStem(c.path), c.stem);
  }
  // Versions in a directory's name and in the file's name alike; other names stay apart.
  EXPECT_EQ(tov::VersionStem("opt/app-1.9/lib/libapp.so.1.9"),
            tov::VersionStem("opt/app-1.10/lib/libapp.so.1.10"));
  EXPECT_NE(tov::VersionStem("lib/libbar.so.1"), tov::VersionStem("lib/libbaz.so.1"));
  EXPECT_NE(tov::VersionStem("lib/libfoo.so.1"), tov::VersionStem("libfoo.so.1"));
}

}  // namespace
