// Process-wide values of one updater run. The update directory, program_path and gui_available
// are set by main before the worker starts and only read afterwards. progress_percent and
// quit_requested are shared between the worker (writer) and the progress window (reader) while
// both threads run; each is a lock-free atomic of its 32-bit type, with no lock beside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// argv[0] unchanged, saved before GTK's initialisation.
extern const char* program_path;
// The executable the process really runs (from /proc/self/exe), or null when it cannot be told.
extern const char* real_program_path;
// Sets program_path to `argv0` and finds real_program_path. Called first thing by main.
void SetProgramPath(const char* argv0);
// Where the files that belong beside the program file are looked for (its trusted key, its
// strings file): beside the executable itself first, so that a start through PATH or a symbolic
// link does not miss them, then beside program_path. Fills `paths` with the candidates that are
// known and different, returns how many (0 to 2).
int ProgramPaths(const char* paths[2]);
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

// The phase of the update, for the window: applying the package, then, for an update on trial,
// waiting for the new version to confirm, and undoing the update when it does not. Written by the
// worker, read by the window's timer.
enum UpdatePhase : int32_t { kPhaseApplying = 0, kPhaseTrial = 1, kPhaseUndoing = 2 };
extern std::atomic<int32_t> update_phase;

static_assert(std::atomic<float>::is_always_lock_free, "progress_percent must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "quit_requested must be lock-free");
static_assert(sizeof(float) == 4, "progress_percent is a 32-bit float");

// Sets update_directory to `path` (kept as given, not copied) and opens it as update_dir_fd,
// closing one opened before; links on the way are followed only when they are root's or the
// updater's own user's (OpenDirectoryByOwnLinks). False when it cannot be opened: update_dir_fd is
// -1 then.
bool OpenUpdateDirectory(const char* path);
// Closes update_dir_fd and clears update_directory.
void CloseUpdateDirectory();
