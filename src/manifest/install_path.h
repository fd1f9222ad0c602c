// The installation's paths as the updater sees them: which a package may name, which are the
// updater's own backups, and what a directory holds. Below the actions and the journal, which both
// rely on these rules, and all that tov needs to check a package's paths as the updater will.
#pragma once

#include <string>
#include <vector>

// Checks a path that an action creates, replaces or deletes: it must be relative, free of ".."
// components, short enough for its backup path, and none of the updater's own names (a backup,
// the journal, the installed version). Returns STATUS_OK or STATUS_SYNTAX_ERROR.
int CheckInstallPath(const char* path);

// Whether the last component of `path` is a name that the updater's backups take:
// "NAME.zel-backup" or "NAME.zel-backup.DIGITS".
bool IsBackupName(const char* path);
// The names in the directory `path` (not followed when it is a symbolic link), without "." and
// "..", read at once so that nothing stays open. False when it cannot be read.
bool ListDirectory(const char* path, std::vector<std::string>* names);
