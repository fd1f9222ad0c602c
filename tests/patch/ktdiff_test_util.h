// Small helpers for the patch tests: hand-made KTDIFF10 patches, and applying a patch to real files
// the way the patch action does (ReadDiffHeader, LoadSourceFile, then ApplyDiff into a new file).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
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
  DiffHeader header = {};
  header.source_length = static_cast<uint32_t>(source.size());
  header.source_crc = ComputeCrc32(source.data(), header.source_length);
  header.target_length = target_length;
  header.control_length = static_cast<uint32_t>(control.size());
  header.diff_length = static_cast<uint32_t>(diff.size());
  header.extra_length = static_cast<uint32_t>(extra.size());
  unsigned char head[kDiffHeaderSize];
  WriteDiffHeader(header, head);
  return std::string(reinterpret_cast<const char*>(head), sizeof(head)) + control + diff + extra;
}

// Overwrites the 32-bit big-endian number at `offset` of `patch`.
inline void PutBe32(std::string* patch, size_t offset, uint32_t value) {
  DiffStoreBe32(reinterpret_cast<unsigned char*>(&(*patch)[offset]), value);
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

}  // namespace ktdiff_test
