// The actions that write a file through a KTDIFF10 (or KTDIFX10) patch: "patch" and "patch-if",
// which update a file in place, and "patch-from", which patches another file (a release's renamed
// library, say).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common/guards.h"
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

 protected:
  // Prepare: reads and checks the patch item's header into `header`.
  int ReadHeader();
  // Prepare: checks the size and CRC of `source` (the file the patch is applied to) against the
  // header. STATUS_READ_ERROR when it cannot be opened, the header's check status otherwise.
  int CheckSource(const char* source);
  // Execute: loads `source` and checks it again (it may have changed since the prepare phase),
  // and loads the whole patch meanwhile, in *loaded and *patch; *st describes the source,
  // *body_length is the patch body's length. A KTDIFX10 source is left rewritten.
  // The buffers are kept from one patch line to the next (and let go of before another line).
  int Load(const char* source, struct stat* st, unsigned char** loaded, unsigned char** patch,
           size_t* body_length);

 private:
  // Execute, but for what becomes of the buffers afterwards.
  int ExecutePatch();
};

// patch-if "test" "item" "path": a patch that runs only if `test` exists when prepared.
using PatchIfAction = IfAction<PatchAction>;

// patch-from "item" "from" "path": applies the patch in `item` to the file `from`, which it only
// reads, and writes the result at `path` as "add" writes its item there: a new file, or in place
// of a file or link that stands there (kept by the journal, its owner and group passed on), with
// the item's flags as its exact permission bits. `from` is checked in the prepare phase as "patch"
// checks its file, and read when the line executes; no earlier line of the manifest may change it
// (STATUS_SYNTAX_ERROR), while a later one may remove it. `path` may be `from` itself.
class PatchFromAction : public PatchAction {
 public:
  int Parse(char* args) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void Announce() override;
  int Verify(std::string* note) override;

  char* from = nullptr;

 private:
  int ExecutePatchFrom();
};
