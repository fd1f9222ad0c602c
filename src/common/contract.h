// What an application and the updater share: the names the updater reads and writes in the update
// directory and in the installation, the status line that tells how a run ended, and the toolkit
// options the updater takes before its own arguments. The updater, tov and the client library all
// take them from here, so that neither side can drift from the other.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/status.h"

// The update directory.
constexpr char kPackageName[] = "update.tov";
constexpr char kSignatureName[] = "update.tov.minisig";
constexpr char kManifestName[] = "update.manifest";
constexpr char kLogName[] = "update.log";
// How the last run ended: one status line (see FormatStatusLine).
constexpr char kStatusName[] = "update.status";
// The status that a run prepares when it starts and renames to kStatusName when it ends.
constexpr char kStatusDraftName[] = "update.status.new";

// The installation.
// The write-ahead journal of a run that changes the installation.
constexpr char kJournalName[] = ".updater-journal";
// The record of the installed version, written by a successful signed update: one line,
// "app=NAME version=VERSION".
constexpr char kInstalledVersionName[] = ".updater-version";
// The installation's lock file (see common/lock_file.h).
constexpr char kInstallationLockName[] = ".updater-lock";

// The status line for a run that ended with `status`: "succeeded\n" for STATUS_OK, otherwise
// "failed: N\n". The updater writes it to the status file and as the last line of its log.
inline std::string FormatStatusLine(int status) {
  if (status == STATUS_OK) return "succeeded\n";
  char line[32];
  std::snprintf(line, sizeof line, "failed: %d\n", status);
  return line;
}

// Reads a status line, with or without its line end: "succeeded" (`succeeded` set, `code` 0) or
// "failed: N" with N of one to nine digits (`succeeded` cleared, `code` N). False for anything
// else, with nothing set.
inline bool ParseStatusLine(const std::string& text, bool* succeeded, int* code) {
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (line == "succeeded") {
    *succeeded = true;
    *code = 0;
    return true;
  }
  const char kFailed[] = "failed: ";
  if (line.compare(0, sizeof kFailed - 1, kFailed) != 0) return false;
  const std::string number = line.substr(sizeof kFailed - 1);
  if (number.empty() || number.size() > 9) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  *succeeded = false;
  *code = std::atoi(number.c_str());
  return true;
}

// The toolkit's options that take their value from the next entry when not given as
// "--option=value". The updater reads them only before its own arguments (after a "--" nothing is
// taken as one), which is how a launcher keeps the restart arguments away from them.
constexpr const char* kGtkOptionsWithValue[] = {
    "--display",  "--screen",       "--name",      "--class",       "--gtk-module",
    "--gtk-debug", "--gtk-no-debug", "--gdk-debug", "--gdk-no-debug"};
