// Versions: which texts are accepted, and their order, checked against the real
// "dpkg --compare-versions" on every pair of a table of versions.
#include "common/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace testing_support;

// Valid versions, among them the cases where a plain text or number comparison goes wrong.
const char* const kVersions[] = {
    "0", "1", "1.0", "1.00", "0:1.0", "01:1.0", "1:1.0", "1.0-0", "1.0-1", "1.0-1.1",
    "1.0-1~bpo1", "1.0-10", "1.0-9", "1.9", "1.10", "1.10.0", "1.9.9", "2.0~rc1", "2.0~rc2",
    "2.0~", "2.0~~", "2.0~rc1~1", "2.0", "2.0+fix1", "2.0a", "2.0A", "2.0.1", "2.0-1+deb12u1",
    "2.0-1+deb12u10", "2.0-1+deb12u9", "1:0.5", "2:0", "10", "010", "1a", "1.a", "1+", "1.+",
    "1.0~beta1-3", "1.0-a-b", "9.Z", "9.z", "9.~", "3.0.17-1~deb12u2", "3.0.20-1~deb12u2",
    "3.0.22-1~deb12u2", "2.36-9+deb12u14", "2.36-9+deb12u15", "7.88.1-10+deb12u5",
    "7.88.1-10+deb12u15", "1:2.39.5-0+deb12u2", "1:2.39.5-0+deb12u3", "999999999:1",
    "18446744073709551616", "18446744073709551617",
};

TEST(VersionTest, AcceptsVersions) {
  for (const char* v : kVersions) EXPECT_EQ(VersionProblem(v), nullptr) << v;
  EXPECT_EQ(VersionProblem(std::string(64, '1').c_str()), nullptr);
}

TEST(VersionTest, RefusesOtherTexts) {
  const struct {
    std::string text;
    const char* problem;
  } cases[] = {
      {"", "is empty"},
      {std::string(65, '1'), "is longer than 64 characters"},
      {"1.0 beta", "holds a character other than"},
      {"app=2", "holds a character other than"},
      {"1.0/2", "holds a character other than"},
      {"1_0", "holds a character other than"},
      {"1.0\n", "holds a character other than"},
      {"1.0\"", "holds a character other than"},
      {"1.0\xc3\xa9", "holds a character other than"},
      {"1:2:3", "holds a character other than"},
      {"v1.0", "does not start with a digit"},
      {"1:v1.0", "does not start with a digit"},
      {"~1", "does not start with a digit"},
      {"1:", "does not start with a digit"},
      {"-1", "does not start with a digit"},
      {"1.0-", "ends in \"-\""},
      {":1.0", "has an epoch that is not 1 to 9 digits"},
      {"a:1.0", "has an epoch that is not 1 to 9 digits"},
      {"1234567890:1.0", "has an epoch that is not 1 to 9 digits"},
  };
  for (const auto& c : cases) {
    const char* problem = VersionProblem(c.text.c_str());
    ASSERT_NE(problem, nullptr) << "accepted: " << c.text;
    EXPECT_NE(std::string(problem).find(c.problem), std::string::npos) << c.text << ": " << problem;
  }
}

// Every accepted version of the table is one that dpkg reads without complaint.
TEST(VersionTest, DpkgAcceptsTheVersions) {
  for (const char* v : kVersions) {
    RunResult r = RunProgram({"/usr/bin/dpkg", "--compare-versions", v, "eq", v});
    EXPECT_EQ(r.exit_code, 0) << v << ": " << r.err;
    EXPECT_EQ(r.err, "") << v;
  }
}

// The table sorted by CompareVersions is checked in two steps that together cover every pair:
// each neighbour in the sorted table is older or the same version by dpkg's word, exactly as
// CompareVersions says; and CompareVersions gives, for every pair, what that chain of neighbours
// implies. (dpkg's order is a total preorder, so the chain fixes its answer for every pair.)
TEST(VersionTest, OrdersEveryPairAsDpkgDoes) {
  std::vector<std::string> sorted(std::begin(kVersions), std::end(kVersions));
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return CompareVersions(a.c_str(), b.c_str()) < 0;
  });
  // steps[i]: -1 when sorted[i] is older than sorted[i + 1], 0 when they are the same version.
  std::vector<int> steps;
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    steps.push_back(CompareVersions(sorted[i].c_str(), sorted[i + 1].c_str()));
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    int implied = 0;
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      if (steps[j - 1] < 0) implied = -1;
      EXPECT_EQ(CompareVersions(sorted[i].c_str(), sorted[j].c_str()), implied)
          << sorted[i] << " against " << sorted[j];
      EXPECT_EQ(CompareVersions(sorted[j].c_str(), sorted[i].c_str()), -implied)
          << sorted[j] << " against " << sorted[i];
    }
  }

  TempDir work;
  std::string input;
  for (size_t i = 0; i + 1 < sorted.size(); ++i) input += sorted[i] + " " + sorted[i + 1] + "\n";
  WriteFile(work / "pairs", input);
  // One shell runs dpkg for every pair and prints -1, 0 or 1 a line.
  const char kScript[] =
      "while read -r a b; do\n"
      "  if dpkg --compare-versions \"$a\" lt \"$b\"; then echo -1\n"
      "  elif dpkg --compare-versions \"$a\" eq \"$b\"; then echo 0\n"
      "  else echo 1; fi\n"
      "done < \"$1\"\n";
  RunResult r = RunProgram({"/bin/bash", "-c", kScript, "compare", work / "pairs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    int dpkg = 2;
    ASSERT_TRUE(lines >> dpkg) << "dpkg gave no answer for " << sorted[i] << " " << sorted[i + 1];
    EXPECT_EQ(steps[i], dpkg) << sorted[i] << " against " << sorted[i + 1] << ": dpkg says "
                              << dpkg << ", CompareVersions " << steps[i];
  }
}

TEST(VersionTest, KnownOrder) {
  // The orders an application relies on, in words.
  EXPECT_GT(CompareVersions("1.10", "1.9"), 0);
  EXPECT_LT(CompareVersions("2.0~rc1", "2.0"), 0);
  EXPECT_LT(CompareVersions("2.0", "2.0.1"), 0);
  EXPECT_LT(CompareVersions("9.9", "1:0.1"), 0);
  EXPECT_EQ(CompareVersions("1.0", "1.00"), 0);
  EXPECT_EQ(CompareVersions("1.0", "0:1.0"), 0);
  EXPECT_EQ(CompareVersions("1.0", "1.0"), 0);
}

}  // namespace
