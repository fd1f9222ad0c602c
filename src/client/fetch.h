// Reading what a feed names: from an http:// or https:// URL through libcurl, or from a local
// file. Downloads into a file resume after the bytes the file already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_error.h"
#include "updater_client.h"

namespace updater_client {

// Where a feed or a package is read from.
struct Location {
  bool url = false;   // an http:// or https:// URL; otherwise a local path
  std::string text;   // the URL, or the path
};

// Reads a location as the application gives it: an http:// or https:// URL, a file:// URL (on
// this machine: no host, or "localhost"), or a path. ARGUMENT for other URLs.
Error ParseLocation(const std::string& text, Location* location);

// The location of the plain file name `name` in the directory of `of`: the URL up to the last
// "/" of its path (without query and fragment) followed by the percent-encoded name, or the
// path's directory followed by the name.
Location Beside(const Location& of, const std::string& name);

struct Progress {
  updater_progress_fn fn = nullptr;
  void* user = nullptr;
};

// The overall time limits of one transfer, in seconds: a feed or a signature, and a package (see
// updater_set_time_limits). A transfer that takes longer stops (NETWORK); a package resumes.
constexpr unsigned kDefaultSmallSeconds = 120;
constexpr unsigned kDefaultPackageSeconds = 3600;
void SetTimeLimits(unsigned small_seconds, unsigned package_seconds);

// Reads all of `from` into `data`: at most `limit` bytes, more is an error. `progress` is called
// as the bytes arrive (total: 0, unknown) and may cancel (CANCELLED).
Error FetchSmall(const Location& from, size_t limit, std::string* data,
                 const Progress& progress = Progress());

// Fetches the bytes of `from` that follow the first *have bytes, which the file `fd` (open for
// reading and writing) holds already, and writes them after these; `size` is the whole size the
// file must reach. A server that does not answer the range request with those bytes is read from
// the start, and the file is refilled. *have says how many bytes the file holds on return,
// whatever the result, so that a later call resumes there. More bytes than `size` is SIZE; a full
// file system (ENOSPC, EDQUOT) is SPACE.
Error FetchRest(const Location& from, int fd, uint64_t size, uint64_t* have,
                const Progress& progress);

}  // namespace updater_client
