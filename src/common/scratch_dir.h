// Scratch directories: the one way the tools and the client library make a directory of their own
// for one task, and remove it.
#pragma once

#include <string>

// A new directory of its own (mode 0700), removed with its contents when destroyed. Made in
// `parent`, or by default in $TMPDIR when that is an absolute path (a relative one would name
// another place once a child changes its working directory), else in /tmp; named `prefix` and six
// random characters. ok() is false when it cannot be made (errno set).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "", const char* prefix = "updater-");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes `path` and everything below it, following no symbolic link; directories that their
// owner made unreadable or unwritable are opened up first. What cannot be removed stays.
void RemoveTree(const std::string& path);
