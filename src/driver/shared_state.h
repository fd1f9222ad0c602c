// Process-wide values of one updater run. The update directory, program_path and gui_available
// are set by main before the worker starts and only read afterwards. progress_percent and
// quit_requested are shared between the worker (writer) and the progress window (reader) while
// both threads run; each is a lock-free atomic of its 32-bit type, with no lock beside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// argv[0] unchanged, saved before GTK's initialisation (the strings file lies beside it).
extern const char* program_path;
// Whether GTK initialised, i.e. a display is available.
extern bool gui_available;
// The update directory: argv[1] itself, not a copy.
extern const char* update_directory;
// The update directory, opened once (or -1): the updater's files in it are opened relative to this
// descriptor, so that they stay in the directory the run started with, whatever happens to its
// name meanwhile.
extern int update_dir_fd;

// The BLAKE2b-256 digest of the package being applied, set by the worker once the package is open:
// the update's journal records which package it applies.
constexpr size_t kPackageDigestSize = 32;
extern unsigned char package_digest[kPackageDigestSize];

// 0 at start, 1 after the prepare phase, rising towards 99 while executing, 100 when finished.
extern std::atomic<float> progress_percent;
// Set to 1, once, by QuitProgressUI.
extern std::atomic<int32_t> quit_requested;

static_assert(std::atomic<float>::is_always_lock_free, "progress_percent must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "quit_requested must be lock-free");
static_assert(sizeof(float) == 4, "progress_percent is a 32-bit float");

// Sets update_directory to `path` (kept as given, not copied) and opens it as update_dir_fd,
// closing one opened before. False when it cannot be opened: update_dir_fd is -1 then.
bool OpenUpdateDirectory(const char* path);
// Closes update_dir_fd and clears update_directory.
void CloseUpdateDirectory();
