#include "patch/patch_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "driver/log.h"
#include "driver/shared_state.h"
#include "manifest/backup.h"
#include "manifest/tokenizer.h"

int32_t patch_counter = 0;

namespace {

// Forms "<update dir>/<index>.patch". False if it does not fit.
bool PatchFilePath(char (&buf)[kUpdatePathSize], int32_t index) {
  return FormatUpdatePath(buf, "%s/%d.patch", index);
}

}  // namespace

PatchAction::~PatchAction() {
  if (patch_fd >= 0) close(patch_fd);
  char path[kUpdatePathSize];
  if (patch_index >= 0 && PatchFilePath(path, patch_index)) remove(path);
  std::free(source_buffer);
}

int PatchAction::Parse(char* args) {
  patch_name = next_token("\"", &args);
  if (!patch_name) return STATUS_SYNTAX_ERROR;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  file = next_token("\"", &args);
  if (!file) return STATUS_SYNTAX_ERROR;
  return CheckInstallPath(file);
}

int PatchAction::Prepare() {
  LogWrite("PREPARE PATCH %s\n", file);
  patch_index = patch_counter++;

  char path[kUpdatePathSize];
  if (!PatchFilePath(path, patch_index)) return STATUS_WRITE_ERROR;
  remove(path);  // a stale patch file from an earlier run
  int status = update_archive.Extract(patch_name, path);
  if (status != STATUS_OK) return status;

  patch_fd = open(path, O_RDONLY);
  if (patch_fd < 0) return STATUS_READ_ERROR;
  status = ReadDiffHeader(patch_fd, &header);
  if (status != STATUS_OK) return status;

  UniqueFd source(open(file, O_RDONLY));
  if (!source.valid()) return STATUS_READ_ERROR;
  status = LoadSourceFile(header, source.get(), &source_buffer);
  if (status != STATUS_OK) LogWrite("LoadSourceFile failed\n");
  return status;
}

int PatchAction::Execute() {
  LogWrite("EXECUTE PATCH %s\n", file);
  struct stat st;
  if (stat(file, &st) != 0) return STATUS_READ_ERROR;
  int status = backup_create(file);
  if (status != STATUS_OK) return status;
  if (remove(file) != 0) return STATUS_WRITE_ERROR;

  UniqueFd out(open(file, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode));
  if (!out.valid()) return STATUS_WRITE_ERROR;
  return ApplyDiff(header, patch_fd, source_buffer, out.get());
}

void PatchAction::Finish(int status) {
  LogWrite("FINISH PATCH %s\n", file);
  backup_settle(file, status);
}

int PatchIfAction::Parse(char* args) {
  test_file = next_token("\"", &args);
  if (!test_file) return STATUS_SYNTAX_ERROR;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  return PatchAction::Parse(args);
}

int PatchIfAction::Prepare() {
  if (access(test_file, F_OK) != 0) {
    test_file = nullptr;
    return STATUS_OK;
  }
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() { return test_file ? PatchAction::Execute() : STATUS_OK; }

void PatchIfAction::Finish(int status) {
  if (test_file) PatchAction::Finish(status);
}
