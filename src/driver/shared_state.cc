/*
 * Defines the run's shared values with their starting state, and opens and closes the update
 * directory, where a descriptor of -1 means none is open.
 */
#include "driver/shared_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

const char* program_path = nullptr;
bool gui_available = false;
const char* update_directory = nullptr;
int update_dir_fd = -1;
unsigned char package_digest[kPackageDigestSize] = {};

std::atomic<float> progress_percent{0.0f};
std::atomic<int32_t> quit_requested{0};

bool OpenUpdateDirectory(const char* path) {
  CloseUpdateDirectory();
  update_directory = path;
  update_dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return update_dir_fd != -1;
}

void CloseUpdateDirectory() {
  if (update_dir_fd != -1) close(update_dir_fd);
  // With -1 here, a repeated call closes nothing.
  update_dir_fd = -1;
  update_directory = nullptr;
}
