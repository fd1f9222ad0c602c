// diff and patch: KTDIFF10 patches between two files.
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
#include "tools/diff/diff_generator.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

const char kDiffUsage[] =
    "usage: tov diff OLD NEW PATCH\n"
    "  Writes the KTDIFF10 patch that turns file OLD into file NEW (uncompressed; packages store\n"
    "  it bzip2-compressed as an item).\n";
const char kPatchUsage[] =
    "usage: tov patch OLD PATCH NEW\n"
    "  Applies a KTDIFF10 patch to OLD, checking OLD's size and checksum first, and writes NEW\n"
    "  with OLD's permission bits, exactly as the updater does.\n";

bool WantsHelp(int argc, char** argv) {
  return argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
}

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

int DiffCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kDiffUsage, stdout), 0;
  if (argc != 4) return std::fprintf(stderr, "tov: diff needs OLD NEW PATCH\n%s", kDiffUsage), 2;
  std::vector<unsigned char> old_data, new_data;
  if (!ReadWholeFile(argv[1], &old_data)) return Fail(Cant("read", argv[1]));
  if (!ReadWholeFile(argv[2], &new_data)) return Fail(Cant("read", argv[2]));
  DiffPatch patch;
  int status = GenerateDiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                            &patch);
  if (status != STATUS_OK) {
    return Fail(status == STATUS_BAD_DATA ? "files of 2 GiB or more cannot be patched"
                                          : "out of memory");
  }
  if (!WriteWholeFile(argv[3], patch.data(), patch.size(), 0644)) return Fail(Cant("write", argv[3]));
  return 0;
}

int PatchCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kPatchUsage, stdout), 0;
  if (argc != 4) return std::fprintf(stderr, "tov: patch needs OLD PATCH NEW\n%s", kPatchUsage), 2;
  UniqueFd old_fd(open(argv[1], O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!old_fd.valid() || fstat(old_fd.get(), &st) != 0) return Fail(Cant("open", argv[1]));
  UniqueFd patch_fd(open(argv[2], O_RDONLY | O_CLOEXEC));
  if (!patch_fd.valid()) return Fail(Cant("open", argv[2]));

  DiffHeader header;
  int status = ReadDiffHeader(patch_fd.get(), &header);
  if (status != STATUS_OK) {
    return Fail(std::string(argv[2]) + " is not a KTDIFF10 patch (or is truncated)");
  }
  unsigned char* source = nullptr;
  status = LoadSourceFile(header, old_fd.get(), &source);
  MallocBuffer<> source_owner(source);
  if (status != STATUS_OK) return Fail(std::string("can't patch ") + argv[1] + ": " + PatchProblem(status));

  UniqueFd out(open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return Fail(Cant("create", argv[3]));
  status = ApplyDiff(header, patch_fd.get(), source, out.get());
  if (out.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  if (status != STATUS_OK) {
    unlink(argv[3]);
    return Fail(std::string("can't patch ") + argv[1] + ": " + PatchProblem(status));
  }
  return 0;
}

}  // namespace tov
