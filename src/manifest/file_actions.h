// The actions that deal in whole files: "remove", "add", "add-if", "link" and "dir" lines.
#pragma once

#include <sys/stat.h>

#include "manifest/action.h"
#include "manifest/if_action.h"

// remove "path": deletes a file, keeping a backup until the run is settled. A missing file is
// skipped, not a failure.
class RemoveAction : public Action {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;

  char* file = nullptr;
  int skip = 0;

 private:
  bool Gone(struct stat* st);
};

// add "path": extracts the archive item named `path` to `path`, backing up a file it replaces.
class AddAction : public Action {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;

  char* file = nullptr;
};

// add-if "test" "path": an add that runs only if `test` exists when the prepare phase reaches it.
using AddIfAction = IfAction<AddAction>;

// link "path" "target": makes `path` a symbolic link to `target` (a text that is never followed or
// resolved by the updater), replacing a file or link that stands there.
class LinkAction : public Action {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;

  char* file = nullptr;
  char* target = nullptr;
};

// dir "path": makes sure that an (empty) directory stands at `path`, creating it and the missing
// directories above it.
class DirAction : public Action {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;

  char* file = nullptr;
  int exists = 0;  // set by Prepare when the directory stands there already
};
