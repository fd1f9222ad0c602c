// Small helpers for the patch tests: hand-made KTDIFF10 patches, and applying a patch to real files
// the way the patch action does (ReadDiffHeader, LoadSourceFile, then ApplyDiff into a new file).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>

#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "test_support.h"

namespace ktdiff_test {

// The control block bytes of `triples`.
inline std::string Triples(std::initializer_list<ControlTriple> triples) {
  std::string out;
  for (const ControlTriple& t : triples) {
    unsigned char bytes[kControlTripleSize];
    WriteControlTriple(t, bytes);
    out.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
  return out;
}

// A well-formed patch for `source` with the given blocks.
inline std::string BuildPatch(const std::string& source, const std::string& control,
                              const std::string& diff, const std::string& extra,
                              uint32_t target_length = 0) {
  const uint32_t length = static_cast<uint32_t>(source.size());
  return AssemblePatch(length, ComputeCrc32(source.data(), length), target_length, control, diff,
                       extra);
}

// Overwrites the 32-bit big-endian number at `offset` of `patch`.
inline void PutBe32(std::string* patch, size_t offset, uint32_t value) {
  StoreBe32(reinterpret_cast<unsigned char*>(&(*patch)[offset]), value);
}

struct ApplyResult {
  // The first failing step ("ReadDiffHeader", "LoadSourceFile", "ApplyDiff", "open") or "".
  std::string failed_step;
  int status = STATUS_OK;
  // What the output file holds afterwards (only when ApplyDiff ran).
  std::string output;
};

// Writes `source` and `patch` into `dir` and applies the patch as the patch action does, into the
// new file "target". A patch header may be changed with `tamper` between reading and applying.
template <typename Tamper>
ApplyResult ApplyToFiles(const testing_support::TempDir& dir, const std::string& source,
                         const std::string& patch, Tamper tamper) {
  ApplyResult result;
  testing_support::WriteFile(dir / "source", source);
  testing_support::WriteFile(dir / "patch", patch);
  UniqueFd patch_fd(::open((dir / "patch").c_str(), O_RDONLY));
  UniqueFd source_fd(::open((dir / "source").c_str(), O_RDONLY));
  UniqueFd out_fd(::open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!patch_fd.valid() || !source_fd.valid() || !out_fd.valid()) {
    result.failed_step = "open";
    result.status = STATUS_READ_ERROR;
    return result;
  }
  DiffHeader header;
  result.status = ReadDiffHeader(patch_fd.get(), &header);
  if (result.status != STATUS_OK) {
    result.failed_step = "ReadDiffHeader";
    return result;
  }
  unsigned char* buffer = nullptr;
  result.status = LoadSourceFile(header, source_fd.get(), &buffer);
  MallocBuffer<unsigned char> source_buffer(buffer);
  if (result.status != STATUS_OK) {
    result.failed_step = "LoadSourceFile";
    return result;
  }
  tamper(&header);
  result.status = ApplyDiff(header, patch_fd.get(), source_buffer.get(), out_fd.get());
  if (result.status != STATUS_OK) result.failed_step = "ApplyDiff";
  out_fd.reset();
  result.output = testing_support::ReadFile(dir / "target");
  return result;
}

inline ApplyResult ApplyToFiles(const testing_support::TempDir& dir, const std::string& source,
                                const std::string& patch) {
  return ApplyToFiles(dir, source, patch, [](DiffHeader*) {});
}

// A file of the real release pairs (scripts/fetch-release-pairs.sh) whose two versions the patch
// tests turn into each other.
struct ReleaseFile {
  const char* package;
  const char* path;  // inside the unpacked package
};

inline void PrintTo(const ReleaseFile& file, std::ostream* os) {
  *os << file.package << ":" << file.path;
}

// The test name of a release file's case: its package and path, with "_" for what a test name
// cannot hold.
inline std::string ReleaseFileTestName(const ::testing::TestParamInfo<ReleaseFile>& info) {
  std::string name = std::string(info.param.package) + "_" + info.param.path;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// The libraries lie in the machine's multiarch directory (UPDATER_MULTIARCH, from CMake), as the
// packages that scripts/fetch-release-pairs.sh downloads are this machine's.
inline const ReleaseFile kReleaseFiles[] = {
    {"libssl3", "usr/lib/" UPDATER_MULTIARCH "/libcrypto.so.3"},
    {"libssl3", "usr/lib/" UPDATER_MULTIARCH "/libssl.so.3"},
    {"libcurl4", "usr/lib/" UPDATER_MULTIARCH "/libcurl.so.4.8.0"},
    {"libc6", "lib/" UPDATER_MULTIARCH "/libc.so.6"},
    {"git", "usr/bin/git"},
};

// Where the old and the new version of a release file lie, and what they hold.
struct ReleaseVersions {
  std::string old_path, new_path;
  std::string old_data, new_data;
};

// Reads both versions of `file` from the release cache; fails the test when the cache is missing,
// and skips it, saying so, when the package of this machine holds no such file (another
// architecture, another library version).
inline void ReadReleaseFile(const ReleaseFile& file, ReleaseVersions* v) {
  const testing_support::ReleasePair pair = testing_support::FindReleasePair(file.package);
  ASSERT_EQ(pair.error, "");
  v->old_path = pair.old_tree + "/" + file.path;
  v->new_path = pair.new_tree + "/" + file.path;
  if (!testing_support::FileExists(v->old_path) || !testing_support::FileExists(v->new_path)) {
    GTEST_SKIP() << "NOT run: " << file.package << " holds no " << file.path
                 << " on this machine";
  }
  v->old_data = testing_support::ReadFile(v->old_path);
  v->new_data = testing_support::ReadFile(v->new_path);
}

}  // namespace ktdiff_test
