#include "manifest/action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "common/guards.h"
#include "common/status.h"
#include "manifest/backup.h"
#include "manifest/beneath.h"
#include "manifest/free_space.h"
#include "manifest/install_path.h"
#include "manifest/journal.h"
#include "run/log.h"
#include "run/shared_state.h"

namespace {

// Paths that lines already prepared will remove, paths that they make symbolic links, and paths
// where they write new files.
std::set<std::string> planned_removals;
std::set<std::string> planned_links;
std::set<std::string> planned_writes;

}  // namespace

namespace {

// The first entry below the directory `dir` that is neither a directory nor a file or link that an
// earlier line removes, in *foreign. STATUS_WRITE_ERROR when a directory cannot be read.
int FindForeignEntry(const std::string& dir, std::string* foreign) {
  std::vector<std::string> names;
  if (!ListDirectory(dir.c_str(), &names)) {
    LogWrite("reading the directory %s failed: %d\n", dir.c_str(), errno);
    return STATUS_WRITE_ERROR;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = dir + "/" + name;
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) {
      LogWrite("access failed: %d\n", errno);
      return STATUS_WRITE_ERROR;
    }
    if (S_ISDIR(st.st_mode)) {
      int status = FindForeignEntry(entry, foreign);
      if (status != STATUS_OK || !foreign->empty()) return status;
    } else if (!planned_removals.count(entry)) {
      *foreign = entry;
      return STATUS_OK;
    }
  }
  return STATUS_OK;
}

}  // namespace

int CheckDirectoryInTheWay(const char* path) {
  std::string foreign;
  int status = FindForeignEntry(path, &foreign);
  if (status != STATUS_OK) return status;
  if (foreign.empty()) return STATUS_OK;
  LogWrite("%s holds %s, which no release installed\n", path, foreign.c_str());
  return STATUS_WRITE_ERROR;
}

void ActionQueue::Append(Action* action) {
  if (tail) {
    tail->next = action;
  } else {
    head = action;
  }
  tail = action;
  ++count;
}

int ActionQueue::PrepareAll() {
  int status = PrepareEach(nullptr, nullptr);
  if (status == STATUS_OK) status = CheckFreeSpace(this);
  if (status == STATUS_OK) progress_percent.store(1.0f);
  return status;
}

int ActionQueue::PrepareEach(PrepareObserver observer, void* context) {
  planned_removals.clear();
  planned_links.clear();
  planned_writes.clear();
  int first = STATUS_OK;
  for (Action* a = head; a; a = a->next) {
    int status = a->Prepare();
    if (observer) observer(a, status, context);
    if (status != STATUS_OK && first == STATUS_OK) first = status;
    if (first != STATUS_OK && !observer) break;  // the updater stops at the first failure
  }
  planned_removals.clear();
  planned_links.clear();
  planned_writes.clear();
  return first;
}

int ActionQueue::AnnounceAll() {
  for (Action* a = head; a; a = a->next) a->Announce();
  int status = update_transaction.SaveAnnounced();
  if (status != STATUS_OK) LogWrite("### keeping the originals failed\n");
  return status;
}

namespace {

// Every line's share of the progress beside the bytes it writes: what a line costs that writes
// little (its journal records, a backup, a directory entry), in bytes of writing.
constexpr uint64_t kLineWeight = 64 * 1024;

// The progress of the execute phase by weight, on the worker thread: the whole weight of the run,
// the weight of the lines before the one that executes, and the value last stored.
struct WeightedProgress {
  bool active = false;
  uint64_t total = 0;
  uint64_t line_start = 0;
  uint64_t line_weight = 0;
  float shown = 0.0f;
};
WeightedProgress weighted;

// Stores 1 to 99 for `done` of the run's weight, never going back.
void ShowWeight(uint64_t done) {
  const float value = static_cast<float>(1.0 + 98.0 * static_cast<double>(done) /
                                                   static_cast<double>(weighted.total));
  if (value > weighted.shown) {
    weighted.shown = value;
    progress_percent.store(value);
  }
}

}  // namespace

void LineProgress::Advance(uint64_t done, uint64_t total) {
  if (!weighted.active || total == 0) return;
  if (done > total) done = total;
  // The line's share of its own kLineWeight comes first; what it writes fills the rest.
  uint64_t within = kLineWeight + from_ +
                    static_cast<uint64_t>(static_cast<double>(span_) * static_cast<double>(done) /
                                          static_cast<double>(total));
  if (within > kLineWeight + weighted.line_weight) within = kLineWeight + weighted.line_weight;
  ShowWeight(weighted.line_start + within);
}

int ActionQueue::ExecuteAll() {
  if (total_weight > 0) {
    weighted = WeightedProgress();
    weighted.active = true;
    weighted.total = total_weight + kLineWeight * static_cast<uint64_t>(count);
    for (Action* a = head; a; a = a->next) {
      weighted.line_weight = a->weight;
      ShowWeight(weighted.line_start);
      int status = a->Execute();
      weighted.line_start += kLineWeight + a->weight;
      if (status != STATUS_OK) {
        weighted.active = false;
        LogWrite("### execution failed\n");
        return status;
      }
    }
    weighted.active = false;
    return STATUS_OK;
  }
  const float step = static_cast<float>(count) / 98.0f;
  int32_t i = 0;
  for (Action* a = head; a; a = a->next, ++i) {
    progress_percent.store(static_cast<float>(i) / step + 1.0f);
    int status = a->Execute();
    if (status != STATUS_OK) {
      LogWrite("### execution failed\n");
      return status;
    }
  }
  return STATUS_OK;
}

int ActionQueue::FinishAll(int status) {
  if (status == STATUS_OK) status = update_transaction.WriteFinalFile();
  if (status == STATUS_OK) status = update_transaction.Commit();
  if (status != STATUS_OK) {
    // The first failure stays the run's status, whatever the rollback meets.
    int ignored = update_transaction.Rollback();
    (void)ignored;
  }
  for (Action* a = head; a; a = a->next) a->Finish(status);
  progress_percent.store(100.0f);
  return status;
}

void ActionQueue::DestroyAll() {
  Action* a = head;
  while (a) {
    Action* next = a->next;
    delete a;
    a = next;
  }
  head = tail = nullptr;
  count = 0;
}

int CheckReplaceable(const char* path, const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return STATUS_OK;
  LogWrite("%s is not a regular file\n", path);
  return STATUS_READ_ERROR;
}

int CheckBeneath(const char* path) {
  std::string p(path);
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    if (planned_links.count(p.substr(0, slash))) {
      LogWrite("%s leads through the link %s that the update makes\n", path,
               p.substr(0, slash).c_str());
      return STATUS_SYNTAX_ERROR;
    }
  }
  std::string link;
  if (StaysBeneath(path, &link)) return STATUS_OK;
  LogWrite("%s leads out of the installation through the link %s\n", path, link.c_str());
  return STATUS_SYNTAX_ERROR;
}

int CheckWritableParent(const char* path) {
  std::string p(path);
  std::string deepest = ".";
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    std::string prefix = p.substr(0, slash);
    if (prefix.empty()) continue;
    // A removed file may make way for a directory; what lies below it is created.
    if (planned_removals.count(prefix)) break;
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      const int error = errno;
      LogWrite("access failed: %d\n", error);
      LogCause(prefix.c_str(), error);
      return STATUS_WRITE_ERROR;
    }
    if (!S_ISDIR(st.st_mode)) {
      LogWrite("%s is not a directory\n", prefix.c_str());
      return STATUS_WRITE_ERROR;
    }
    deepest = prefix;
  }
  if (access(deepest.c_str(), W_OK) != 0) {
    const int error = errno;
    LogWrite("access failed: %d\n", error);
    LogCause(deepest.c_str(), error);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

void NotePlannedRemoval(const char* path) { planned_removals.insert(path); }

bool IsPlannedRemoval(const char* path) { return planned_removals.count(path) != 0; }

void NotePlannedLink(const char* path) { planned_links.insert(path); }

void NotePlannedWrite(const char* path) { planned_writes.insert(path); }

bool IsPlannedChange(const char* path) {
  return planned_removals.count(path) != 0 || planned_links.count(path) != 0 ||
         planned_writes.count(path) != 0;
}
