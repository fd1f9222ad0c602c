#include "run/shared_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/io.h"

const char* program_path = nullptr;
const char* real_program_path = nullptr;
bool gui_available = false;
const char* update_directory = nullptr;
int update_dir_fd = -1;
unsigned char package_digest[kPackageDigestSize] = {};

std::atomic<float> progress_percent{0.0f};
std::atomic<int32_t> quit_requested{0};
std::atomic<int32_t> update_phase{kPhaseApplying};

bool OpenUpdateDirectory(const char* path) {
  CloseUpdateDirectory();
  update_directory = path;
  update_dir_fd = OpenDirectoryByOwnLinks(path);
  return update_dir_fd != -1;
}

void CloseUpdateDirectory() {
  if (update_dir_fd != -1) close(update_dir_fd);
  update_dir_fd = -1;
  update_directory = nullptr;
}

void SetProgramPath(const char* argv0) {
  static char exe[4096];
  program_path = argv0;
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink cuts a long path silently and adds no NUL, so a result of all 4095 bytes counts as
  // unknown and real_program_path stays null.
  if (n > 0 && static_cast<size_t>(n) < sizeof exe - 1) {
    exe[n] = '\0';
    real_program_path = exe;
  }
}

int ProgramPaths(const char* paths[2]) {
  int count = 0;
  if (real_program_path) paths[count++] = real_program_path;
  // With /opt/a as the real path and ./a as argv0 both are listed; equal strings count once.
  if (program_path && !(real_program_path && std::strcmp(program_path, real_program_path) == 0)) {
    paths[count++] = program_path;
  }
  return count;
}
