// Helpers of the tov command-line tool: error messages in one form, whole-file reads and
// writes, scratch directories and directory-tree scans.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TovArchive;

namespace tov {

// The options a command takes. `value` names an option's argument ("DIR"), or is null for a flag.
struct KnownOption {
  const char* name;
  const char* value;
};

// A command's parsed arguments: the options given, with their values ("" for a flag; the last
// one counts when an option repeats), and the other words in order.
struct CommandLine {
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  bool Has(const char* option) const { return options.count(option) != 0; }
  std::string Get(const char* option, const std::string& fallback = "") const;
};

// Parses a command's arguments (argv[0] is the command's name) the same way for every command:
// options may stand anywhere, "--" ends them; "-h" or "--help" anywhere prints `usage` to standard
// output, "--version" the version. An unknown option, an option without its value, or fewer than
// `min_words` or more than `max_words` other words print the problem and `usage` to standard
// error. Returns -1 when the command should run, else the exit code (0 after help, 2 on misuse).
int ParseCommandLine(int argc, char** argv, const char* usage, const std::vector<KnownOption>& known,
                     size_t min_words, size_t max_words, CommandLine* line);
// Prints "tov: <problem>" and `usage` to standard error. Returns 2, the exit code of misuse.
int UsageError(const char* usage, const std::string& problem);
// The tool's version line, "tov VERSION".
void PrintVersion();
// Parses a "-j" value: a whole number from 1 to 4096.
bool ParseJobs(const std::string& text, int* jobs);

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

// Creates the missing directories above the last "/" of `path` (absolute or relative), 0755
// less the umask. False with errno set.
bool MakeParentDirs(const std::string& path);

// A directory made under $TMPDIR (or /tmp) and removed with its contents when destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
void RemoveTree(const std::string& path);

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
