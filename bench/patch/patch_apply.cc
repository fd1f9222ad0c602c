// patch_apply PATCH SOURCE TARGET: applies a KTDIFF10 patch the way the updater does
// (ReadDiffHeader, LoadSourceFile, ApplyDiff into a new file). The benchmark runs it as a child
// process to measure its time and peak memory beside bspatch.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: patch_apply PATCH SOURCE TARGET\n");
    return 2;
  }
  UniqueFd patch_fd(::open(argv[1], O_RDONLY));
  if (!patch_fd.valid()) {
    std::perror(argv[1]);
    return 1;
  }
  UniqueFd source_fd(::open(argv[2], O_RDONLY));
  if (!source_fd.valid()) {
    std::perror(argv[2]);
    return 1;
  }
  UniqueFd out_fd(::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out_fd.valid()) {
    std::perror(argv[3]);
    return 1;
  }
  int status = ApplyPatchFile(patch_fd.get(), source_fd.get(), out_fd.get());
  if (out_fd.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  if (status != STATUS_OK) {
    std::fprintf(stderr, "patch_apply: %s\n", StatusName(status));
    return 1;
  }
  return 0;
}
