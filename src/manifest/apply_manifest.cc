#include "manifest/apply_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "archive/update_archive.h"
#include "common/contract.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "manifest/action.h"
#include "manifest/file_actions.h"
#include "manifest/journal.h"
#include "manifest/tokenizer.h"
#include "patch/patch_action.h"
#include "run/shared_state.h"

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
    {"dir", Make<DirAction>},         {"remove-over", Make<OverAction<RemoveAction>>},
    {"add-over", Make<OverAction<AddAction>>}, {"link-over", Make<OverAction<LinkAction>>},
    {"dir-over", Make<OverAction<DirAction>>}, {"patch-from", Make<PatchFromAction>},
};

// Leaves the manifest's text in the update directory, created anew whatever stood there, for
// whoever looks into an update afterwards. It is never read back: the updater parses the text it
// decompressed itself.
int KeepManifestCopy(const char* text, size_t size) {
  UniqueFd fd(CreateFresh(update_dir_fd, kManifestName, 0644));
  if (!fd.valid() || !WriteAll(fd.get(), text, size)) return STATUS_WRITE_ERROR;
  return fd.reset() == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

}  // namespace

// Counts the line ends of a text as a reading position moves forward through it: "\r\n" once, a
// lone "\r" or "\n" once each.
class LineCounter {
 public:
  explicit LineCounter(const char* text) : start_(text), at_(text) {}
  // The number of the line that begins at `position`, counted from 1.
  int LineAt(const char* position) {
    for (; at_ < position; ++at_) {
      if (*at_ == '\r' || (*at_ == '\n' && !(at_ > start_ && at_[-1] == '\r'))) ++ends_;
    }
    return ends_ + 1;
  }

 private:
  const char* start_;
  const char* at_;
  int ends_ = 0;
};

int ParseManifest(char* text, ActionQueue* queue, int* failed_line) {
  // The tokenizer overwrites the end of each line it hands out; the line ends before a line are
  // counted on a copy of the text.
  const std::string original(text);
  LineCounter counter(original.c_str());
  char* lines = text;
  int status = STATUS_OK;
  char* line;
  while ((line = next_token("\r\n", &lines)) != nullptr) {
    const int number = counter.LineAt(original.c_str() + (line - text));
    if (line[0] == '#') continue;
    char* rest = line;
    char* keyword = next_token(" \t", &rest);
    const Keyword* match = nullptr;
    for (const Keyword& k : kKeywords) {
      if (keyword && std::strcmp(keyword, k.word) == 0) {
        match = &k;
        break;
      }
    }
    Action* action = match ? match->make() : nullptr;
    status = !match ? STATUS_SYNTAX_ERROR : !action ? STATUS_NO_MEMORY : action->Parse(rest);
    if (status != STATUS_OK) {
      delete action;
      if (failed_line) *failed_line = number;
      return status;
    }
    action->line = number;
    queue->Append(action);
  }
  return STATUS_OK;
}

int ApplyManifest() {
  MallocBuffer<char> text;
  size_t size = 0;
  int status = update_archive.ReadItemBounded(kManifestName, kMaxManifestSize, &text, &size);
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
