// Process-wide values of one updater run. The update directory, program_path and gui_available
// are set by main before the worker starts and only read afterwards. progress_percent and
// quit_requested are shared between the worker (writer) and the progress window (reader) while
// both threads run; each is a lock-free atomic of its 32-bit type, with no lock beside it.
#pragma once

#include <atomic>
#include <cstdint>

// argv[0] unchanged, saved before GTK's initialisation (the strings file lies beside it).
extern const char* program_path;
// Whether GTK initialised, i.e. a display is available.
extern bool gui_available;
// The update directory: argv[1] itself, not a copy.
extern const char* update_directory;

// 0 at start, 1 after the prepare phase, rising towards 99 while executing, 100 when finished.
extern std::atomic<float> progress_percent;
// Set to 1, once, by QuitProgressUI.
extern std::atomic<int32_t> quit_requested;

static_assert(std::atomic<float>::is_always_lock_free, "progress_percent must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "quit_requested must be lock-free");
static_assert(sizeof(float) == 4, "progress_percent is a 32-bit float");

// Size of the buffers in which paths in the update directory are formed.
constexpr int kUpdatePathSize = 1024;

// Formats `pattern` (which holds one "%s" for the update directory, and may hold one "%d" after it
// for `number`) into `buf` of kUpdatePathSize bytes. Returns false if the path does not fit, in
// which case it must not be used.
bool FormatUpdatePath(char* buf, const char* pattern);
bool FormatUpdatePath(char* buf, const char* pattern, int number);
