#include "manifest/action.h"

#include <unistd.h>

#include <cstring>

#include "common/status.h"
#include "driver/log.h"
#include "driver/shared_state.h"
#include "manifest/backup.h"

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
  for (Action* a = head; a; a = a->next) {
    int status = a->Prepare();
    if (status != STATUS_OK) return status;
  }
  progress_percent.store(1.0f);
  return STATUS_OK;
}

int ActionQueue::ExecuteAll() {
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

void ActionQueue::FinishAll(int status) {
  // On success the backups, the only other copy of what the new files replaced, are deleted; the
  // new files must reach the disk first. One sync for the whole update rather than one per file;
  // all file systems, since a path may lead through a symbolic link onto another one. A rollback
  // needs none here: backup_revert makes each restored file durable as it puts it back.
  if (status == STATUS_OK && head && sync_to_disk) sync();
  for (Action* a = head; a; a = a->next) a->Finish(status);
  progress_percent.store(100.0f);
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

int CheckInstallPath(const char* path) {
  if (path[0] == '/') return STATUS_SYNTAX_ERROR;
  if (std::strlen(path) + std::strlen(kBackupSuffix) >= kBackupPathSize) return STATUS_SYNTAX_ERROR;
  for (const char* p = path; *p;) {
    const char* end = std::strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return STATUS_SYNTAX_ERROR;
    if (!end) break;
    p = end + 1;
  }
  return STATUS_OK;
}
