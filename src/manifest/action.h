// The action base class and the queue that runs the prepare, execute and finish phases.
#pragma once

#include <cstdint>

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

  Action* next = nullptr;  // the next action of the queue
};

// A first-in, first-out list of actions, linked through Action::next. Owns its actions.
struct ActionQueue {
  Action* head = nullptr;
  Action* tail = nullptr;
  int32_t count = 0;

  void Append(Action* action);
  // Prepares every action in order; stops at the first failure. Sets progress to 1 on success.
  int PrepareAll();
  // Executes every action in order, setting progress before each; stops at the first failure.
  int ExecuteAll();
  // Finishes every action with `status`, then sets progress to 100.
  void FinishAll(int status);
  // Destroys every action.
  void DestroyAll();
};

// Checks a path that an action creates, replaces or deletes: it must be relative, free of ".."
// components, and short enough for its backup path. Returns STATUS_OK or STATUS_SYNTAX_ERROR.
int CheckInstallPath(const char* path);
