// The caller-allocated structs of the C API and their struct_size: a struct of a later header
// (larger than the library's) keeps the bytes the library does not know, 0 stands for the first
// layout, and a non-zero size below the first layout is refused before anything is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "test_support.h"
#include "updater_client.h"

namespace {

using testing_support::TempDir;

constexpr unsigned char kCanary = 0xA5;

// A caller's struct as a later header might declare it: the members this library knows, then
// members it does not, here filled with the canary.
template <typename Struct>
struct Later {
  Struct known;
  unsigned char unknown[48];
};

template <typename Struct>
void FillWithCanary(Later<Struct>* later, size_t struct_size) {
  std::memset(later, kCanary, sizeof *later);
  later->known.struct_size = struct_size;
}

// Whether every byte of `later` from `from` on is still the canary.
template <typename Struct>
bool CanaryFrom(const Later<Struct>& later, size_t from) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&later);
  for (size_t i = from; i < sizeof later; ++i) {
    if (bytes[i] != kCanary) return false;
  }
  return true;
}

enum class Size { kLater, kZero, kFirstLessOne, kSizeMemberOnly };

struct Case {
  const char* name;
  Size size;
  bool refused;
};

const Case kCases[] = {
    {"a later header's larger struct", Size::kLater, false},
    {"0, the first layout", Size::kZero, false},
    {"one byte short of the first layout", Size::kFirstLessOne, true},
    {"the size member alone", Size::kSizeMemberOnly, true},
};

template <typename Struct>
size_t SizeFor(Size size) {
  switch (size) {
    case Size::kLater: return sizeof(Later<Struct>);
    case Size::kZero: return 0;
    case Size::kFirstLessOne: return sizeof(Struct) - 1;
    case Size::kSizeMemberOnly: return sizeof(size_t);
  }
  return 0;
}

TEST(StructSizeTest, TheInitMacrosSetTheSizeOfTheStruct) {
  updater_error err = UPDATER_ERROR_INIT;
  updater_outcome outcome = UPDATER_OUTCOME_INIT;
  updater_download_result result = UPDATER_DOWNLOAD_RESULT_INIT;
  EXPECT_EQ(err.struct_size, sizeof err);
  EXPECT_EQ(outcome.struct_size, sizeof outcome);
  EXPECT_EQ(result.struct_size, sizeof result);
  EXPECT_EQ(offsetof(updater_error, struct_size), 0u);
  EXPECT_EQ(offsetof(updater_outcome, struct_size), 0u);
  EXPECT_EQ(offsetof(updater_download_result, struct_size), 0u);
}

// The error of a call that fails (no feed location): filled up to the caller's size, or, refused,
// not touched at all, with UPDATER_ERR_ARGUMENT as the only answer.
TEST(StructSizeTest, AnErrorIsWrittenOnlyWithinItsSize) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Later<updater_error> err;
    const size_t size = SizeFor<updater_error>(c.size);
    FillWithCanary(&err, size);
    updater_feed* feed = nullptr;
    EXPECT_EQ(updater_feed_open(nullptr, "greeter", &feed, &err.known), UPDATER_ERR_ARGUMENT);
    EXPECT_EQ(feed, nullptr);
    EXPECT_EQ(err.known.struct_size, size);
    if (c.refused) {
      EXPECT_TRUE(CanaryFrom(err, sizeof(size_t)));
      continue;
    }
    EXPECT_EQ(err.known.code, UPDATER_ERR_ARGUMENT);
    EXPECT_STREQ(err.known.message, "no feed location given");
    EXPECT_TRUE(CanaryFrom(err, sizeof(updater_error)));
  }
}

// A real outcome (an update directory where nothing happened yet): read into the caller's
// struct up to its size; a refused size gets the refusal in the error and nothing in the struct.
TEST(StructSizeTest, AnOutcomeIsWrittenOnlyWithinItsSize) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "update").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "app").c_str(), 0700), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool detailed : {false, true}) {
      SCOPED_TRACE(detailed ? "updater_read_state" : "updater_read_outcome");
      Later<updater_outcome> outcome;
      const size_t size = SizeFor<updater_outcome>(c.size);
      FillWithCanary(&outcome, size);
      updater_error err = UPDATER_ERROR_INIT;
      const std::string update = dir / "update", app = dir / "app";
      const int result = detailed
                             ? updater_read_state(update.c_str(), app.c_str(), &outcome.known, &err)
                             : updater_read_outcome(update.c_str(), app.c_str(), &outcome.known,
                                                    &err);
      EXPECT_EQ(outcome.known.struct_size, size);
      if (c.refused) {
        EXPECT_EQ(result, UPDATER_ERR_ARGUMENT);
        EXPECT_EQ(err.code, UPDATER_ERR_ARGUMENT);
        EXPECT_NE(std::string(err.message).find("updater_outcome's struct_size " +
                                                std::to_string(size)),
                  std::string::npos)
            << err.message;
        EXPECT_TRUE(CanaryFrom(outcome, sizeof(size_t)));
        continue;
      }
      EXPECT_EQ(result, UPDATER_OK) << err.message;
      EXPECT_EQ(outcome.known.state, UPDATER_STATE_NONE);
      EXPECT_EQ(outcome.known.code, 0);
      EXPECT_STREQ(outcome.known.meaning, "");
      EXPECT_STREQ(outcome.known.version, "");
      EXPECT_TRUE(CanaryFrom(outcome, sizeof(updater_outcome)));
    }
  }
}

// A download refused for want of a feed still tells which package it was asked for, within the
// result's size; a refused size is said in the error first.
TEST(StructSizeTest, ADownloadResultIsWrittenOnlyWithinItsSize) {
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Later<updater_download_result> result;
    const size_t size = SizeFor<updater_download_result>(c.size);
    FillWithCanary(&result, size);
    updater_error err = UPDATER_ERROR_INIT;
    EXPECT_EQ(updater_download_with_result(nullptr, nullptr, (dir / "update").c_str(), nullptr,
                                           nullptr, nullptr, &result.known, &err),
              UPDATER_ERR_ARGUMENT);
    EXPECT_EQ(result.known.struct_size, size);
    if (c.refused) {
      EXPECT_NE(std::string(err.message).find("updater_download_result's struct_size " +
                                              std::to_string(size)),
                std::string::npos)
          << err.message;
      EXPECT_TRUE(CanaryFrom(result, sizeof(size_t)));
      continue;
    }
    EXPECT_STREQ(err.message, "no feed given");
    EXPECT_EQ(result.known.package, nullptr);
    EXPECT_EQ(result.known.fell_back, 0);
    EXPECT_TRUE(CanaryFrom(result, sizeof(updater_download_result)));
  }
}

// The launch options, which the library reads: only within the caller's size, so that a later
// header's members are not taken for anything, and a refused size starts nothing. A trial longer
// than the longest tells that the member was read.
TEST(StructSizeTest, LaunchOptionsAreReadOnlyWithinTheirSize) {
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Later<updater_launch_options> options;
    const size_t size = SizeFor<updater_launch_options>(c.size);
    FillWithCanary(&options, size);
    options.known.wait_for_caller = 1;
    options.known.trial_seconds = 4000;
    updater_error err = UPDATER_ERROR_INIT;
    const char* const restart[] = {"/bin/true", nullptr};
    EXPECT_EQ(updater_launch_with_options(&options.known, "/bin/true", (dir / "update").c_str(),
                                          dir.path().c_str(), nullptr, restart, &err),
              UPDATER_ERR_ARGUMENT);
    EXPECT_NE(std::string(err.message)
                  .find(c.refused ? "updater_launch_options's struct_size " + std::to_string(size)
                                  : std::string("a trial of 4000 s is longer than the longest")),
              std::string::npos)
        << err.message;
    EXPECT_TRUE(CanaryFrom(options, sizeof(updater_launch_options)));
  }
  updater_launch_options defaults = UPDATER_LAUNCH_OPTIONS_INIT;
  EXPECT_EQ(defaults.struct_size, sizeof defaults);
  EXPECT_EQ(defaults.wait_for_caller, 1);
  EXPECT_EQ(defaults.trial_seconds, 0u);
}

}  // namespace
