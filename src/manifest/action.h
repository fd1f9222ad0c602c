// The action base class and the queue that runs the prepare, execute and finish phases.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/io.h"

// What one line writes into the installation, as its prepare phase found it: for the check of the
// free space before anything changes, and for the progress of the execute phase.
struct WriteEstimate {
  const char* path = nullptr;  // the path the line writes; null when it writes nothing
  uint64_t bytes = 0;          // the size of the new file, when size_known
  bool size_known = true;
  const char* item = nullptr;  // !size_known: the item whose decoding tells the size
  uint64_t stored = 0;         // !size_known: that item's stored length
  uint64_t inodes = 0;         // the files, links and directories it makes
  uint64_t work = 0;           // bytes it decodes besides, for the progress only (a patch body)
};

// One manifest line. Parse keeps pointers into the manifest text; Prepare checks and readies
// without changing installed files; Execute makes the change, backing up what it replaces or
// deletes; Finish settles the backup with the overall status of the run.
class Action {
 public:
  Action() = default;
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  virtual int Parse(char* args) = 0;
  virtual int Prepare() = 0;
  virtual int Execute() = 0;
  virtual void Finish(int status) = 0;
  // Between the prepare and the execute phase: tells update_transaction what Execute will
  // replace, delete or create, so that all of it is recorded and kept at once.
  virtual void Announce() = 0;
  // After a successful Prepare, for a dry run only (tov verify): the checks that the updater
  // leaves to the execute phase, such as whether every item decompresses completely. Changes
  // nothing. `note` may receive a remark for the report ("inert: ...").
  virtual int Verify(std::string* note) = 0;
  // After a successful Prepare: what Execute will write (nothing, unless an action says more).
  virtual void Estimate(WriteEstimate* estimate) { (void)estimate; }

  Action* next = nullptr;  // the next action of the queue
  int line = 0;            // its line in the manifest, counted from 1
  // The bytes the line decodes and writes, as PrepareAll estimated them (0 for a line that writes
  // no data): its share of the progress of the execute phase, beside a share that every line has.
  uint64_t weight = 0;
};

// Moves the progress of the execute phase within the line that executes: the part of the line's
// weight that starts `from` bytes into it and spans `span` bytes is `done` of `total` through.
// Outside the execute phase, or when the run's progress goes by lines, it does nothing.
class LineProgress : public ProgressObserver {
 public:
  LineProgress(uint64_t from, uint64_t span) : from_(from), span_(span) {}
  void Advance(uint64_t done, uint64_t total) override;

 private:
  uint64_t from_;
  uint64_t span_;
};

// A first-in, first-out list of actions, linked through Action::next. Owns its actions.
struct ActionQueue {
  Action* head = nullptr;
  Action* tail = nullptr;
  int32_t count = 0;
  // The sum of the actions' weights, set by PrepareAll.
  uint64_t total_weight = 0;

  void Append(Action* action);
  // Prepares every action in order; stops at the first failure. Then estimates what the lines
  // write (each action's weight) and checks that the installation's file systems hold it
  // (CheckFreeSpace). Sets progress to 1 on success.
  int PrepareAll();
  // The same for a dry run: prepares every action in order, also after a failure, and tells
  // `observer` each action's result. Returns the first failure.
  using PrepareObserver = void (*)(Action* action, int status, void* context);
  int PrepareEach(PrepareObserver observer, void* context);
  // Has every action announce its changes, then the update's journal record them and keep the
  // originals (update_transaction must have begun).
  int AnnounceAll();
  // Executes every action in order, setting progress before each; stops at the first failure.
  // When the lines write data (a weight above 0), the progress goes by the weights, and moves
  // within a line as it writes; otherwise it goes by lines.
  int ExecuteAll();
  // Settles the run: with `status` STATUS_OK the update's journal commits it (every new file on
  // disk, the backups dropped), otherwise it rolls every change back. Then finishes every action
  // with the final status, which it returns (a commit that fails turns into a rollback), and sets
  // progress to 100.
  int FinishAll(int status);
  // Destroys every action.
  void DestroyAll();
};

// Checks made by the prepare phase, shared by the actions. Each logs why it fails.
// No directory on the way to `path` may be a symbolic link that leads out of the installation, nor
// one that an earlier line makes: STATUS_SYNTAX_ERROR ("... leads out of the installation through
// the link ..."). Every action checks its path with it first; the journal checks again right before
// each change.
int CheckBeneath(const char* path);
// A file that an action replaces or deletes must be a regular file or a symbolic link (taken as
// the link itself); anything else (a directory, a FIFO, a device) is STATUS_READ_ERROR.
int CheckReplaceable(const char* path, const struct stat& st);
// The directory that holds `path`, or the nearest existing one above it when it does not exist
// yet, must be writable ("access failed", STATUS_WRITE_ERROR), and every existing directory on the
// way must be a directory (STATUS_WRITE_ERROR), unless an earlier line removes it.
int CheckWritableParent(const char* path);
// Tells the checks of later lines that an earlier line removes `path`.
void NotePlannedRemoval(const char* path);
// A directory at `path` stands in the way of a file or link that a line puts there: it may go only
// if it holds nothing but files and links that earlier lines remove (and directories of the same).
// Anything else is no release's, and is never deleted: STATUS_WRITE_ERROR, logged as "PATH holds
// ENTRY, which no release installed". Also STATUS_WRITE_ERROR when the directory cannot be read.
int CheckDirectoryInTheWay(const char* path);
// Whether an earlier line removes `path`.
bool IsPlannedRemoval(const char* path);
// Tells the checks of later lines that an earlier line makes `path` a symbolic link: no later
// path may lead through it (STATUS_SYNTAX_ERROR), so that a package cannot have the updater write
// outside the installation through a link of its own making.
void NotePlannedLink(const char* path);
// Tells the checks of later lines that an earlier line writes a new file at `path` ("add",
// "patch" and the like).
void NotePlannedWrite(const char* path);
// Whether an earlier line removes `path`, makes it a link or writes a new file there: a line that
// reads the file at `path` as the prepare phase finds it cannot come after such a line.
bool IsPlannedChange(const char* path);
