// The caller-allocated structs of the C API carry their size (`struct_size`), so that they can
// grow: this file keeps the first layout of each, and the copy of a filled struct into the
// caller's that writes no byte past the caller's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "updater_client.h"

namespace updater_client {

// The structs as they were first published. Never change these: a struct_size of 0 means this
// size, and a smaller non-zero one is refused. Members are appended to the public structs only,
// which the assertions below hold to.
struct ErrorFirstLayout {
  size_t struct_size;
  int code;
  char message[UPDATER_MESSAGE_SIZE];
};

struct OutcomeFirstLayout {
  size_t struct_size;
  int state;
  int code;
  const char* meaning;
  char version[65];
  char message[UPDATER_MESSAGE_SIZE];
};

struct DownloadResultFirstLayout {
  size_t struct_size;
  const updater_package* package;
  int fell_back;
};

struct LaunchOptionsFirstLayout {
  size_t struct_size;
  int wait_for_caller;
  pid_t pid;
  unsigned trial_seconds;
};

constexpr size_t kErrorFirstSize = sizeof(ErrorFirstLayout);
constexpr size_t kLaunchOptionsFirstSize = sizeof(LaunchOptionsFirstLayout);
constexpr size_t kOutcomeFirstSize = sizeof(OutcomeFirstLayout);
constexpr size_t kDownloadResultFirstSize = sizeof(DownloadResultFirstLayout);

#define UPDATER_SAME_MEMBER(First, Public, member)                               \
  static_assert(offsetof(First, member) == offsetof(Public, member) &&           \
                    sizeof(First::member) == sizeof(Public::member),             \
                #Public "." #member " moved: members are only ever appended")
UPDATER_SAME_MEMBER(ErrorFirstLayout, updater_error, struct_size);
UPDATER_SAME_MEMBER(ErrorFirstLayout, updater_error, code);
UPDATER_SAME_MEMBER(ErrorFirstLayout, updater_error, message);
UPDATER_SAME_MEMBER(OutcomeFirstLayout, updater_outcome, struct_size);
UPDATER_SAME_MEMBER(OutcomeFirstLayout, updater_outcome, state);
UPDATER_SAME_MEMBER(OutcomeFirstLayout, updater_outcome, code);
UPDATER_SAME_MEMBER(OutcomeFirstLayout, updater_outcome, meaning);
UPDATER_SAME_MEMBER(OutcomeFirstLayout, updater_outcome, version);
UPDATER_SAME_MEMBER(OutcomeFirstLayout, updater_outcome, message);
UPDATER_SAME_MEMBER(DownloadResultFirstLayout, updater_download_result, struct_size);
UPDATER_SAME_MEMBER(DownloadResultFirstLayout, updater_download_result, package);
UPDATER_SAME_MEMBER(DownloadResultFirstLayout, updater_download_result, fell_back);
UPDATER_SAME_MEMBER(LaunchOptionsFirstLayout, updater_launch_options, struct_size);
UPDATER_SAME_MEMBER(LaunchOptionsFirstLayout, updater_launch_options, wait_for_caller);
UPDATER_SAME_MEMBER(LaunchOptionsFirstLayout, updater_launch_options, pid);
UPDATER_SAME_MEMBER(LaunchOptionsFirstLayout, updater_launch_options, trial_seconds);
#undef UPDATER_SAME_MEMBER
static_assert(sizeof(updater_error) >= kErrorFirstSize &&
                  sizeof(updater_outcome) >= kOutcomeFirstSize &&
                  sizeof(updater_download_result) >= kDownloadResultFirstSize,
              "a public struct is smaller than its first layout");

// How many bytes of a caller's struct that says `struct_size` the library may write, for a
// struct whose first layout has `first_size` bytes and whose present one `known_size`: 0 when
// the size is refused (not 0 and below the first layout).
inline size_t WritableSize(size_t struct_size, size_t first_size, size_t known_size) {
  if (struct_size == 0) struct_size = first_size;
  if (struct_size < first_size) return 0;
  return struct_size < known_size ? struct_size : known_size;
}

// Copies the members of `filled` into the caller's `*out`, as far as the caller's struct_size
// allows; `*out`'s struct_size stays as the caller set it. `writable` comes from WritableSize.
template <typename Struct>
void CopyOut(const Struct& filled, Struct* out, size_t writable) {
  const size_t start = sizeof out->struct_size;
  if (writable <= start) return;
  std::memcpy(reinterpret_cast<unsigned char*>(out) + start,
              reinterpret_cast<const unsigned char*>(&filled) + start, writable - start);
}

}  // namespace updater_client
