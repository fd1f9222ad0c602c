#include "manifest/apply_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "driver/shared_state.h"
#include "manifest/action.h"
#include "manifest/file_actions.h"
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
    {"patch-if", Make<PatchIfAction>},
};

// Reads the whole file at `fd` into a NUL-terminated heap buffer held by `text`.
int ReadManifestText(int fd, MallocBuffer<char>* text) {
  struct stat st;
  if (fstat(fd, &st) != 0) return STATUS_READ_ERROR;
  size_t size = static_cast<size_t>(st.st_size);
  MallocBuffer<char> buf(static_cast<char*>(std::malloc(size + 1)));
  if (!buf) return STATUS_NO_MEMORY;
  size_t done = 0;
  while (done < size) {
    size_t want = size - done < INT_MAX ? size - done : INT_MAX;
    ssize_t n = read(fd, buf.get() + done, want);
    if (n < 0) return STATUS_READ_ERROR;
    if (n == 0) return STATUS_BAD_DATA;
    done += static_cast<size_t>(n);
  }
  buf.get()[size] = '\0';
  *text = std::move(buf);
  return STATUS_OK;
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
  char path[kUpdatePathSize];
  if (!FormatUpdatePath(path, "%s/update.manifest")) return STATUS_READ_ERROR;
  int status = update_archive.Extract("update.manifest", path);
  if (status != STATUS_OK) return status;

  UniqueFd fd(open(path, O_RDONLY));
  if (!fd.valid()) return STATUS_READ_ERROR;
  MallocBuffer<char> text;
  status = ReadManifestText(fd.get(), &text);
  if (status != STATUS_OK) return status;

  // The actions keep pointers into `text`, which is released only after they are destroyed.
  ActionQueue queue;
  status = ParseManifest(text.get(), &queue);
  if (status == STATUS_OK) {
    status = queue.PrepareAll();
    if (status == STATUS_OK) {
      status = queue.ExecuteAll();
      queue.FinishAll(status);
    }
  }
  queue.DestroyAll();
  return status;
}
