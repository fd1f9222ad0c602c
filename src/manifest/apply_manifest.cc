#include "manifest/apply_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "driver/shared_state.h"
#include "manifest/action.h"
#include "manifest/file_actions.h"
#include "manifest/journal.h"
#include "manifest/tokenizer.h"
#include "patch/patch_action.h"

namespace {

template <typename T>
Action* Make() {
  return new (std::nothrow) T();
}

// Manifest keywords, compared in this order, and the action each one creates.
struct Keyword {
  const char* word;
  Action* (*make)();
};
const Keyword kKeywords[] = {
    {"remove", Make<RemoveAction>},   {"add", Make<AddAction>},
    {"patch", Make<PatchAction>},     {"add-if", Make<AddIfAction>},
    {"patch-if", Make<PatchIfAction>}, {"link", Make<LinkAction>},
    {"dir", Make<DirAction>},
};

// Leaves the manifest's text in the update directory, created anew whatever stood there, for
// whoever looks into an update afterwards. It is never read back: the updater parses the text it
// decompressed itself.
int KeepManifestCopy(const char* text, size_t size) {
  UniqueFd fd(CreateFresh(update_dir_fd, "update.manifest", 0644));
  if (!fd.valid() || !WriteAll(fd.get(), text, size)) return STATUS_WRITE_ERROR;
  return fd.reset() == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

}  // namespace

int ParseManifest(char* text, ActionQueue* queue) {
  char* lines = text;
  while (char* line = next_token("\r\n", &lines)) {
    if (line[0] == '#') continue;
    char* rest = line;
    char* keyword = next_token(" \t", &rest);
    if (!keyword) return STATUS_SYNTAX_ERROR;
    const Keyword* match = nullptr;
    for (const Keyword& k : kKeywords) {
      if (std::strcmp(keyword, k.word) == 0) {
        match = &k;
        break;
      }
    }
    if (!match) return STATUS_SYNTAX_ERROR;
    Action* action = match->make();
    if (!action) return STATUS_NO_MEMORY;
    int status = action->Parse(rest);
    if (status != STATUS_OK) {
      delete action;
      return status;
    }
    queue->Append(action);
  }
  return STATUS_OK;
}

int ApplyManifest() {
  MallocBuffer<char> text;
  size_t size = 0;
  int status = update_archive.ReadItemBounded("update.manifest", kMaxManifestSize, &text, &size);
  if (status != STATUS_OK) return status;
  status = KeepManifestCopy(text.get(), size);
  if (status != STATUS_OK) return status;

  // The actions keep pointers into `text`, which is released only after they are destroyed.
  ActionQueue queue;
  status = ParseManifest(text.get(), &queue);
  if (status == STATUS_OK) return RunActions(&queue);
  queue.DestroyAll();
  return status;
}

int RunActions(ActionQueue* queue) {
  int status = queue->PrepareAll();
  if (status == STATUS_OK) {
    status = update_transaction.Begin(package_digest);
    if (status == STATUS_OK) {
      status = queue->AnnounceAll();
      if (status == STATUS_OK) status = queue->ExecuteAll();
      status = queue->FinishAll(status);
    }
  }
  queue->DestroyAll();
  return status;
}
