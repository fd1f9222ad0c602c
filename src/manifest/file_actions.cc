#include "manifest/file_actions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/update_archive.h"
#include "common/status.h"
#include "driver/log.h"
#include "manifest/backup.h"
#include "manifest/tokenizer.h"

namespace {

// Reads one quoted argument that names a file the action changes.
int ParseInstallPath(char** cursor, char** path) {
  *path = next_token("\"", cursor);
  if (!*path) return STATUS_SYNTAX_ERROR;
  return CheckInstallPath(*path);
}

bool Exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

int RemoveAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

int RemoveAction::Prepare() {
  LogWrite("PREPARE REMOVE %s\n", file);
  if (!Exists(file)) {
    LogWrite("file cannot be removed because it does not exist; skipping\n");
    skip = 1;
    return STATUS_OK;
  }
  int rc;
  if (char* slash = std::strrchr(file, '/')) {
    *slash = '\0';
    rc = access(file, W_OK);
    *slash = '/';
  } else {
    rc = access(".", W_OK);
  }
  if (rc != 0) {
    LogWrite("access failed: %d\n", errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

int RemoveAction::Execute() {
  LogWrite("EXECUTE REMOVE %s\n", file);
  if (skip) return STATUS_OK;
  if (!Exists(file)) {
    LogWrite("file cannot be removed because it does not exist; skipping\n");
    skip = 1;
    return STATUS_OK;
  }
  int status = backup_create(file);
  if (status != STATUS_OK) {
    LogWrite("backup_create failed: %d\n", status);
    return status;
  }
  int rc = remove(file);
  if (rc != 0) {
    LogWrite("remove failed: %d\n", rc);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

void RemoveAction::Finish(int status) {
  LogWrite("FINISH REMOVE %s\n", file);
  if (!skip) backup_settle(file, status);
}

int AddAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

int AddAction::Prepare() {
  LogWrite("PREPARE ADD %s\n", file);
  return STATUS_OK;
}

int AddAction::Execute() {
  LogWrite("EXECUTE ADD %s\n", file);
  if (Exists(file)) {
    int status = backup_create(file);
    if (status != STATUS_OK) return status;
    if (remove(file) != 0) return STATUS_WRITE_ERROR;
  } else {
    int status = make_parent_dirs(file);
    if (status != STATUS_OK) return status;
  }
  return update_archive.Extract(file, file);
}

void AddAction::Finish(int status) {
  LogWrite("FINISH ADD %s\n", file);
  backup_settle(file, status);
}

int AddIfAction::Parse(char* args) {
  test_file = next_token("\"", &args);
  if (!test_file) return STATUS_SYNTAX_ERROR;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  return AddAction::Parse(args);
}

int AddIfAction::Prepare() {
  if (!Exists(test_file)) {
    test_file = nullptr;
    return STATUS_OK;
  }
  return AddAction::Prepare();
}

int AddIfAction::Execute() { return test_file ? AddAction::Execute() : STATUS_OK; }

void AddIfAction::Finish(int status) {
  if (test_file) AddAction::Finish(status);
}
