// The actions that deal in whole files: "remove", "add", "add-if", "link" and "dir" lines, and their
// "-over" forms, which replace whatever of the application's own stands at their path, whatever
// its kind: "remove-over", "add-over", "link-over" and "dir-over".
#pragma once

#include <sys/stat.h>

#include "common/guards.h"
#include "manifest/action.h"
#include "manifest/file_attributes.h"
#include "manifest/if_action.h"

// remove "path": deletes a file, keeping a backup until the run is settled. A missing file is
// skipped, not a failure.
// remove-over "path": the same, and a directory there is removed too once, at its turn, it holds
// nothing but what the update removed; a directory that holds more (a user's own file) stays.
class RemoveAction : public Action {
 public:
  RemoveAction() = default;
  explicit RemoveAction(bool replace_any) : over(replace_any) {}
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;

  char* file = nullptr;
  int skip = 0;
  bool over = false;
  int directory = 0;  // remove-over: a directory stood there when the line was prepared

 private:
  bool Gone(struct stat* st);
};

// add "path": extracts the archive item named `path` to `path`, backing up a file it replaces.
// add-over "path": the same, and a directory there is replaced too, if it holds nothing but what
// earlier lines remove (checked in the prepare phase: STATUS_WRITE_ERROR otherwise).
class AddAction : public Action {
 public:
  AddAction() = default;
  explicit AddAction(bool replace_any) : over(replace_any) {}
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;
  void Estimate(WriteEstimate* estimate) override;

  char* file = nullptr;
  bool over = false;
};

// add-if "test" "path": an add that runs only if `test` exists when the prepare phase reaches it.
using AddIfAction = IfAction<AddAction>;

// link "path" "target": makes `path` a symbolic link to `target` (a text that is never followed or
// resolved by the updater), replacing a file or link that stands there.
// link-over "path" "target": the same, and a directory there is replaced as add-over replaces it.
class LinkAction : public Action {
 public:
  LinkAction() = default;
  explicit LinkAction(bool replace_any) : over(replace_any) {}
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;
  void Estimate(WriteEstimate* estimate) override;

  char* file = nullptr;
  char* target = nullptr;
  bool over = false;
};

// dir "path": makes sure that an (empty) directory stands at `path`, creating it and the missing
// directories above it.
// dir-over "path": the same, and a file or link there is replaced (kept by the journal).
class DirAction : public Action {
 public:
  DirAction() = default;
  explicit DirAction(bool replace_any) : over(replace_any) {}
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;
  void Estimate(WriteEstimate* estimate) override;

  char* file = nullptr;
  int exists = 0;  // set by Prepare when the directory stands there already
  bool over = false;
};

// Clears `file` for what a line writes there, in the execute phase: an original that stands there
// (a file or a link) is kept by the journal, `kept` takes what it passes on, and it is removed;
// where nothing stands, the line's new file and the missing directories above it are recorded and
// the directories made. *replaces tells which. With `over`, a directory that stands there goes
// first (moved aside by the journal) if it holds nothing but what the update removed; otherwise
// the line fails.
int MakeWayFor(const char* file, bool over, KeptAttributes* kept, bool* replaces);
// The new file that a line writes at a path that MakeWayFor cleared: created anew, never through
// a link that might stand there, private until it is whole; then given the item's flags exactly,
// whatever the umask of whoever started the updater (a user's 077 must not make a shared
// installation's new library unreadable to the others), and, in place of a file, its owner.
class WrittenFile {
 public:
  // STATUS_WRITE_ERROR, logged, when the file cannot be created.
  int Create(const char* file);
  int fd() const { return fd_.get(); }
  // After the content was written with `status`: sets the permission bits `mode` (and, when it
  // `replaces` a file, what `kept` passes on) and closes the file. `status`, or the first failure.
  int Finish(int status, bool replaces, const KeptAttributes& kept, mode_t mode);

 private:
  const char* file_ = nullptr;
  UniqueFd fd_;
};
// Announces what a line that writes `file` changes: the original that stands there, or a new file.
void AnnounceWrite(const char* file);
// Whether what stands at `file`, if anything, can be backed up when the line executes; with
// `over`, a directory there may also go if it holds nothing but what earlier lines remove.
int CheckReplaceableNow(const char* file, bool over = false);

// The "-over" forms, as the manifest's keywords make them.
template <typename Base>
class OverAction : public Base {
 public:
  OverAction() : Base(true) {}
};
