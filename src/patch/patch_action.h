// The actions that update a file in place through a KTDIFF10 (or KTDIFX10) patch: "patch" and
// "patch-if".
#pragma once

#include "manifest/action.h"
#include "manifest/if_action.h"
#include "patch/patch_format.h"

// patch "item" "path": prepare reads the patch item's header and checks the size and CRC of `path`
// against it; execute loads `path` and the whole patch into memory, checks `path` again, has the
// journal keep the original, and writes the patched file in its place. Nothing is held from one
// phase to the next but the header: an update's memory and open files stay those of one patch.
class PatchAction : public Action {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;
  void Estimate(WriteEstimate* estimate) override;

  char* patch_name = nullptr;
  char* file = nullptr;
  DiffHeader header = {};
  // The code table of a KTDIFX10 patch (fields 0 for KTDIFF10).
  PatchCode code;
};

// patch-if "test" "item" "path": a patch that runs only if `test` exists when prepared.
using PatchIfAction = IfAction<PatchAction>;
