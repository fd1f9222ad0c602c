// Helpers of the tov command-line tool: error messages in one form, whole-file reads and
// writes, scratch directories and directory-tree scans.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "tools/common/command_line.h"

struct TovArchive;

namespace tov {

using KnownOption = tools::OptionSpec;
using CommandLine = tools::ReadLine;

// Reads a command's arguments (argv[0] is the command's name) the same way for every command, with
// the reader that updatectl uses too: options may stand anywhere, "--" ends them; "-h" or "--help"
// anywhere prints `usage` to standard output, "--version" the version. An unknown option, an option
// without its value, or fewer than `min_words` or more than `max_words` other words print the
// problem and `usage` to standard error. Returns -1 when the command should run, else the exit
// code (0 after help, 2 on misuse).
int ParseCommandLine(int argc, char** argv, const char* usage, const std::vector<KnownOption>& known,
                     size_t min_words, size_t max_words, CommandLine* line);
// Prints "tov: <problem>" and `usage` to standard error. Returns 2, the exit code of misuse.
int UsageError(const char* usage, const std::string& problem);
// The tool's version line, "tov VERSION".
void PrintVersion();

// An update directory stands for the package in it, DIR/update.tov; any other path for itself.
std::string PackagePath(const std::string& path);
// Opens a TOV archive and reads its index. Null when it cannot, with *error naming the file and
// the cause.
TovArchive* OpenArchive(const std::string& path, std::string* error);

// Prints "tov: <message>" to standard error. Returns 1, the exit code of a failed command.
int Fail(const std::string& message);
// Prints "tov: warning: <message>" to standard error.
void Warn(const std::string& message);
// "can't <what> <path>: <strerror(errno)>".
std::string Cant(const std::string& what, const std::string& path);

// Reads a whole file. False with errno set on failure.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* data);
// Writes `size` bytes to a new (or truncated) file created with `mode`. False with errno set.
bool WriteWholeFile(const std::string& path, const void* data, size_t size, mode_t mode);

// Flushes a file or directory to the disk. False with *error saying why.
bool SyncPath(const std::string& path, std::string* error);
// Removes `path` unless it is already gone. False with *error saying why.
bool RemoveIfThere(const std::string& path, std::string* error);

// Creates the missing directories above the last "/" of `path` (absolute or relative), 0755
// less the umask. False with errno set.
bool MakeParentDirs(const std::string& path);

// One entry of a scanned tree, by its path relative to the tree's root.
struct TreeEntry {
  enum Kind { kFile, kDirectory, kSymlink, kOther } kind;
  mode_t mode;          // permission bits
  uint64_t size;        // files only
  std::string target;   // symbolic links only
};
using Tree = std::map<std::string, TreeEntry>;

// Scans `root` without following symbolic links. False (with a message) when it cannot.
bool ScanTree(const std::string& root, Tree* tree, std::string* error);
// Copies a scanned tree into `to` (files with their bits, directories, symbolic links).
bool CopyTree(const std::string& from, const Tree& tree, const std::string& to,
              std::string* error);

// Whether `path` is a usable name for something an update creates or deletes: relative, without
// ".." components, and expressible in a manifest line. Otherwise sets *why.
bool IsInstallPath(const std::string& path, std::string* why);
// Whether `text` can stand between the double quotes of a manifest line: not empty, and no double
// quote, line break or NUL.
bool IsManifestText(const std::string& text);

}  // namespace tov
