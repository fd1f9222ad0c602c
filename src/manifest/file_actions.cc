#include "manifest/file_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "driver/log.h"
#include "manifest/file_attributes.h"
#include "manifest/journal.h"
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
  struct stat st;
  if (lstat(file, &st) != 0) {
    LogWrite("file cannot be removed because it does not exist; skipping\n");
    skip = 1;
    return STATUS_OK;
  }
  int status = CheckReplaceable(file, st);
  if (status != STATUS_OK) return status;
  status = CheckWritableParent(file);
  if (status != STATUS_OK) return status;
  NotePlannedRemoval(file);
  return STATUS_OK;
}

int RemoveAction::Execute() {
  LogWrite("EXECUTE REMOVE %s\n", file);
  if (skip) return STATUS_OK;
  struct stat st;
  if (lstat(file, &st) != 0) {
    LogWrite("file cannot be removed because it does not exist; skipping\n");
    skip = 1;
    return STATUS_OK;
  }
  int status = CheckReplaceable(file, st);
  if (status == STATUS_OK) status = update_transaction.SaveOriginal(file, st);
  if (status != STATUS_OK) {
    LogWrite("backup_create failed: %d\n", status);
    return status;
  }
  int rc = unlink(file);
  if (rc != 0) {
    LogWrite("remove failed: %d\n", rc);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

void RemoveAction::Finish(int) { LogWrite("FINISH REMOVE %s\n", file); }

int RemoveAction::Verify(std::string* note) {
  if (skip) *note = "skipped: the file does not exist";
  return STATUS_OK;
}

void RemoveAction::Announce() {
  if (!skip) update_transaction.AnnounceReplace(file);
}

int AddAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

int AddAction::Prepare() {
  LogWrite("PREPARE ADD %s\n", file);
  unsigned flags;
  if (update_archive.ItemFlags(file, &flags) != STATUS_OK) {
    LogWrite("the package has no item %s\n", file);
    return STATUS_READ_ERROR;
  }
  struct stat st;
  if (lstat(file, &st) == 0) {
    int status = CheckReplaceable(file, st);
    if (status != STATUS_OK) return status;
  }
  return CheckWritableParent(file);
}

int AddAction::Execute() {
  LogWrite("EXECUTE ADD %s\n", file);
  unsigned flags;
  int status = update_archive.ItemFlags(file, &flags);
  if (status != STATUS_OK) return status;
  struct stat st;
  const bool replaces = lstat(file, &st) == 0;
  KeptAttributes kept;
  if (replaces) {
    status = CheckReplaceable(file, st);
    if (status == STATUS_OK) status = update_transaction.SaveOriginal(file, st);
    if (status != STATUS_OK) return status;
    CaptureAttributes(file, st, &kept);
    if (unlink(file) != 0) return STATUS_WRITE_ERROR;
  } else {
    status = update_transaction.PrepareNewFile(file);
    if (status != STATUS_OK) return status;
  }
  // Created anew, never through a link that might stand at the path. A new file gets the item's
  // flags less the umask; a replacement gets them exactly, with the owner of the file it replaces.
  UniqueFd out(open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(flags & 07777)));
  if (!out.valid()) {
    LogWrite("creating %s failed: %d\n", file, errno);
    return STATUS_WRITE_ERROR;
  }
  status = update_archive.ExtractToFd(file, out.get());
  if (status == STATUS_OK && replaces) {
    status = ApplyAttributes(out.get(), kept, static_cast<mode_t>(flags & 07777));
  }
  if (out.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

void AddAction::Finish(int) { LogWrite("FINISH ADD %s\n", file); }

int AddAction::Verify(std::string*) {
  uint64_t size;
  int status = update_archive.CheckItem(file, &size);
  if (status != STATUS_OK) LogWrite("the package's item %s does not decompress\n", file);
  return status;
}

void AddAction::Announce() {
  struct stat st;
  if (lstat(file, &st) == 0) {
    update_transaction.AnnounceReplace(file);
  } else {
    update_transaction.AnnounceCreate(file);
  }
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

int AddIfAction::Verify(std::string* note) {
  if (test_file) return AddAction::Verify(note);
  *note = "inert: its test file does not exist";
  return STATUS_OK;
}

void AddIfAction::Announce() {
  if (test_file) AddAction::Announce();
}

int LinkAction::Parse(char* args) {
  int status = ParseInstallPath(&args, &file);
  if (status != STATUS_OK) return status;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  target = next_token("\"", &args);
  return target ? STATUS_OK : STATUS_SYNTAX_ERROR;
}

int LinkAction::Prepare() {
  LogWrite("PREPARE LINK %s\n", file);
  struct stat st;
  if (lstat(file, &st) == 0) {
    int status = CheckReplaceable(file, st);
    if (status != STATUS_OK) return status;
  }
  int status = CheckWritableParent(file);
  if (status == STATUS_OK) NotePlannedLink(file);
  return status;
}

void LinkAction::Announce() {
  struct stat st;
  if (lstat(file, &st) == 0) {
    update_transaction.AnnounceReplace(file);
  } else {
    update_transaction.AnnounceCreate(file);
  }
}

int LinkAction::Execute() {
  LogWrite("EXECUTE LINK %s\n", file);
  struct stat st;
  int status;
  if (lstat(file, &st) == 0) {
    status = CheckReplaceable(file, st);
    if (status == STATUS_OK) status = update_transaction.SaveOriginal(file, st);
    if (status != STATUS_OK) return status;
    if (unlink(file) != 0) return STATUS_WRITE_ERROR;
  } else {
    status = update_transaction.PrepareNewFile(file);
    if (status != STATUS_OK) return status;
  }
  if (symlink(target, file) != 0) {
    LogWrite("creating the link %s failed: %d\n", file, errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

void LinkAction::Finish(int) { LogWrite("FINISH LINK %s\n", file); }

int LinkAction::Verify(std::string*) { return STATUS_OK; }

int DirAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

int DirAction::Prepare() {
  LogWrite("PREPARE DIR %s\n", file);
  struct stat st;
  if (lstat(file, &st) == 0 && !IsPlannedRemoval(file)) {
    if (!S_ISDIR(st.st_mode)) {
      LogWrite("%s is not a directory\n", file);
      return STATUS_WRITE_ERROR;
    }
    exists = 1;
    return STATUS_OK;
  }
  return CheckWritableParent(file);
}

void DirAction::Announce() {
  if (!exists) update_transaction.AnnounceCreateDirectory(file);
}

int DirAction::Execute() {
  LogWrite("EXECUTE DIR %s\n", file);
  struct stat st;
  if (lstat(file, &st) == 0 && S_ISDIR(st.st_mode)) return STATUS_OK;
  return update_transaction.PrepareNewDirectory(file);
}

void DirAction::Finish(int) { LogWrite("FINISH DIR %s\n", file); }

int DirAction::Verify(std::string* note) {
  if (exists) *note = "the directory exists already";
  return STATUS_OK;
}
