// The actions that update a file in place through a KTDIFF10 patch: "patch" and "patch-if".
#pragma once

#include <cstdint>

#include "manifest/action.h"
#include "patch/patch_format.h"

// Number of the next patch file "<update dir>/<n>.patch"; taken and incremented by each
// PatchAction::Prepare, never reset.
extern int32_t patch_counter;

// patch "item" "path": prepare extracts the patch item to a numbered patch file, checks its header
// and loads `path`, checking size and CRC; execute backs `path` up and writes the patched file.
class PatchAction : public Action {
 public:
  ~PatchAction() override;
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

  char* patch_name = nullptr;
  char* file = nullptr;
  int32_t patch_index = -1;
  DiffHeader header = {};
  int patch_fd = -1;
  unsigned char* source_buffer = nullptr;
};

// patch-if "test" "item" "path": a patch that runs only if `test` exists when prepared.
class PatchIfAction : public PatchAction {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;

  char* test_file = nullptr;
};
