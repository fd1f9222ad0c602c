// diff and patch: KTDIFF10 patches (and their other kinds) between two files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "patch/x86_code.h"
#include "tools/diff/bzip2_blocks.h"
#include "tools/diff/diff_generator.h"
#include "tools/diff/zstd_diff.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

// Implements two commands that are inverses: one makes a patch from two files, the other applies
// it. The diff side loads both files into memory, takes one of three routes (zstd, code-aware or
// plain) to a patch held in memory, and writes it out only once it is complete. The patch side
// works on open descriptors instead: it checks the patch header, rewinds, and hands the
// descriptors to ApplyPatchFile. Both turn status codes into messages for Fail.
const char kDiffUsage[] =
    "usage: tov diff [--compact | --zstd] OLD NEW PATCH\n"
    "  Writes the KTDIFF10 patch that turns file OLD into file NEW (uncompressed; packages store\n"
    "  it bzip2-compressed as an item). For x86-64 programs, the KTDIFX10 patch of their\n"
    "  rewritten code when that is smaller compressed.\n"
    "  --compact  the plain patch in its compact form, KTDIFC, which packages use for small\n"
    "             files (read by updaters since the form was introduced)\n"
    "  --zstd     a KTDIFZ patch: NEW as a zstd frame with OLD as its prefix, which packages\n"
    "             with zstd items use for small files, stored as it stands (read by updaters\n"
    "             since the kind was introduced)\n";
const char kPatchUsage[] =
    "usage: tov patch OLD PATCH NEW\n"
    "  Applies a KTDIFF10, KTDIFX10, KTDIFC or KTDIFZ patch to OLD, checking OLD's size and\n"
    "  checksum\n"
    "  first, and writes NEW with OLD's permission bits, exactly as the updater does.\n";

// Meant for statuses other than STATUS_OK, which would also fall to the default and read as a
// failure.
const char* PatchProblem(int status) {
  switch (status) {
    case STATUS_CHECKSUM_MISMATCH: return "OLD is not the file this patch was made for (checksum)";
    case STATUS_BAD_DATA: return "the patch is malformed, or OLD has the wrong size";
    case STATUS_NO_MEMORY: return "out of memory";
    case STATUS_WRITE_ERROR: return "writing the new file failed";
    default: return "reading failed";
  }
}

}  // namespace

// Without an option the content of NEW decides how the patch is made; the two options override
// that and exclude each other.
int DiffCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kDiffUsage,
                              {{"--compact", nullptr}, {"--zstd", nullptr}}, 3, 3, &line);
  // A result of 0 or more is already the exit status, so line.words may be used only after a
  // negative one.
  if (done >= 0) return done;
  const bool compact = line.Has("--compact");
  const bool zstd = line.Has("--zstd");
  if (compact && zstd) return Fail("--compact and --zstd make different kinds of patch");
  const std::string &old_path = line.words[0], &new_path = line.words[1],
                    &patch_path = line.words[2];
  std::vector<unsigned char> old_data, new_data;
  if (!ReadWholeFile(old_path, &old_data)) return Fail(Cant("read", old_path));
  if (!ReadWholeFile(new_path, &new_data)) return Fail(Cant("read", new_path));
  if (zstd) {
    std::vector<unsigned char> patch;
    bool fits = false;
    int status = MakeZstdDiffItem(old_data.data(), old_data.size(), new_data.data(),
                                  new_data.size(), SIZE_MAX, &patch, &fits);
    // Success without fitting is folded into STATUS_BAD_DATA, so that the single check below
    // reports it as a size problem.
    if (status == STATUS_OK && !fits) status = STATUS_BAD_DATA;
    if (status != STATUS_OK) {
      return Fail(status == STATUS_BAD_DATA ? "files this large cannot have a KTDIFZ patch"
                                            : "out of memory");
    }
    if (!WriteWholeFile(patch_path, patch.data(), patch.size(), 0644)) {
      return Fail(Cant("write", patch_path));
    }
    return 0;
  }
  DiffPatch patch;
  int status;
  CodeRanges code;
  // Only NEW is searched for code. With no ranges found, or with --compact, which is a form of the
  // plain patch, the plain generator runs.
  FindX86CodeRanges(new_data.data(), new_data.size(), &code);
  if (code.count > 0 && !compact) {
    // An x86-64 program: the patch that the package's item would hold, KTDIFX10 when that is
    // smaller once compressed.
    std::vector<unsigned char> item;
    ItemCodec codec;
    // The item and its codec are dropped afterwards: what gets written is `patch`, the
    // uncompressed form.
    status = GenerateDiffItemInPlace(old_data.data(), old_data.size(), new_data.data(),
                                     new_data.size(), CodecChoice::kBzip2, &item, &codec, &patch);
  } else {
    status = GenerateDiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                          &patch);
    // Runs only on a finished patch, and its own failure replaces the status, so the check below
    // covers both steps.
    if (status == STATUS_OK && compact) status = patch.MakeCompact();
  }
  if (status != STATUS_OK) {
    return Fail(status == STATUS_BAD_DATA ? "files of 2 GiB or more cannot be patched"
                                          : "out of memory");
  }
  if (!WriteWholeFile(patch_path, patch.data(), patch.size(), 0644)) {
    return Fail(Cant("write", patch_path));
  }
  return 0;
}

// What can be refused early is refused before NEW is created; every failure after that removes
// NEW.
int PatchCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kPatchUsage, {}, 3, 3, &line);
  if (done >= 0) return done;
  const std::string &old_path = line.words[0], &patch_path = line.words[1],
                    &new_path = line.words[2];
  UniqueFd old_fd(open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!old_fd.valid() || fstat(old_fd.get(), &st) != 0) return Fail(Cant("open", old_path));
  UniqueFd patch_fd(open(patch_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!patch_fd.valid()) return Fail(Cant("open", patch_path));
  DiffHeader header;
  PatchCode code;
  // The header is read here only to give a clearer message; the parsed values are not used again.
  int header_status = ReadPatchHeader(patch_fd.get(), &header, &code);
  if (header_status == STATUS_READ_ERROR) {
    // The updater's reading error for a patch that ends within its header.
    return Fail("can't read " + patch_path + ": shorter than a KTDIFF10 header (32 bytes)");
  }
  if (header_status != STATUS_OK) {
    return Fail(patch_path + " is not a KTDIFF10 patch (or is truncated)");
  }
  // Reading the header moved the offset, so it goes back to 0 before ApplyPatchFile gets the
  // descriptor.
  if (lseek(patch_fd.get(), 0, SEEK_SET) != 0) return Fail(Cant("read", patch_path));

  // O_TRUNC empties a NEW that already exists, hence the header check first. The mask drops the
  // file type from the mode: 0100755 becomes 0755.
  UniqueFd out(open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return Fail(Cant("create", new_path));
  int status = ApplyPatchFile(patch_fd.get(), old_fd.get(), out.get());
  // Closing can reveal a write error that no earlier write reported. The close happens whatever
  // the status, but an earlier failure keeps its own, more telling code.
  if (out.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  if (status != STATUS_OK) {
    // A partly written NEW must not pass for a result.
    unlink(new_path.c_str());
    return Fail("can't patch " + old_path + ": " + PatchProblem(status));
  }
  return 0;
}

}  // namespace tov
