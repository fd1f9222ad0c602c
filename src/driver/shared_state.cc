#include "driver/shared_state.h"

#include <cstdio>

const char* program_path = nullptr;
bool gui_available = false;
const char* update_directory = nullptr;

std::atomic<float> progress_percent{0.0f};
std::atomic<int32_t> quit_requested{0};

bool FormatUpdatePath(char* buf, const char* pattern) {
  int n = std::snprintf(buf, kUpdatePathSize, pattern, update_directory);
  return n >= 0 && n < kUpdatePathSize;
}

bool FormatUpdatePath(char* buf, const char* pattern, int number) {
  int n = std::snprintf(buf, kUpdatePathSize, pattern, update_directory, number);
  return n >= 0 && n < kUpdatePathSize;
}
