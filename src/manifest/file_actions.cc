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
#include "manifest/file_attributes.h"
#include "manifest/install_path.h"
#include "manifest/journal.h"
#include "manifest/tokenizer.h"
#include "run/log.h"

namespace {

// Reads one quoted argument that names a file the action changes.
int ParseInstallPath(char** cursor, char** path) {
  *path = next_token("\"", cursor);
  if (!*path) return STATUS_SYNTAX_ERROR;
  return CheckInstallPath(*path);
}

// A line's keyword as its log lines give it: "ADD", or "ADD-OVER" for the "-over" form.
const char* Word(const char* word, bool over) {
  static const char* const kOver[][2] = {
      {"REMOVE", "REMOVE-OVER"}, {"ADD", "ADD-OVER"}, {"LINK", "LINK-OVER"}, {"DIR", "DIR-OVER"}};
  for (const auto& pair : kOver) {
    if (std::strcmp(pair[0], word) == 0) return over ? pair[1] : pair[0];
  }
  return word;
}

}  // namespace

int MakeWayFor(const char* file, bool over, KeptAttributes* kept, bool* replaces) {
  struct stat st;
  if (over && lstat(file, &st) == 0 && S_ISDIR(st.st_mode)) {
    bool removed;
    int status = update_transaction.RemoveDirectory(file, true, &removed);
    if (status != STATUS_OK) return status;
  }
  *replaces = lstat(file, &st) == 0;
  if (!*replaces) return update_transaction.PrepareNewFile(file);
  int status = CheckReplaceable(file, st);
  if (status == STATUS_OK) status = update_transaction.SaveOriginal(file, st);
  if (status != STATUS_OK) return status;
  CaptureAttributes(file, st, kept);
  return unlink(file) == 0 ? STATUS_OK : STATUS_WRITE_ERROR;
}

int WrittenFile::Create(const char* file) {
  file_ = file;
  fd_ = UniqueFd(open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd_.valid()) return STATUS_OK;
  LogFailed("creating", file, errno);
  return STATUS_WRITE_ERROR;
}

int WrittenFile::Finish(int status, bool replaces, const KeptAttributes& kept, mode_t mode) {
  if (status == STATUS_OK && replaces) {
    status = ApplyAttributes(fd_.get(), kept, mode);
  } else if (status == STATUS_OK && fchmod(fd_.get(), mode) != 0) {
    LogFailed("setting the permissions of", file_, errno);
    status = STATUS_WRITE_ERROR;
  }
  if (fd_.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

void AnnounceWrite(const char* file) {
  struct stat st;
  if (lstat(file, &st) == 0) {
    update_transaction.AnnounceReplace(file);
  } else {
    update_transaction.AnnounceCreate(file);
  }
}

int CheckReplaceableNow(const char* file, bool over) {
  struct stat st;
  if (lstat(file, &st) != 0) return STATUS_OK;
  if (over && S_ISDIR(st.st_mode)) return CheckDirectoryInTheWay(file);
  return CheckReplaceable(file, st);
}

int RemoveAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

// Whether the file to remove is gone (then logged and skipped from now on); `st` describes it
// otherwise.
bool RemoveAction::Gone(struct stat* st) {
  if (lstat(file, st) == 0) return false;
  LogWrite("file cannot be removed because it does not exist; skipping\n");
  skip = 1;
  return true;
}

int RemoveAction::Prepare() {
  LogWrite("PREPARE %s %s\n", Word("REMOVE", over), file);
  if (int status = CheckBeneath(file); status != STATUS_OK) return status;
  struct stat st;
  if (Gone(&st)) return STATUS_OK;
  if (over && S_ISDIR(st.st_mode)) {
    // Removed at its turn if by then it holds nothing but what the update removed.
    directory = 1;
    return CheckWritableParent(file);
  }
  // What stands there is looked at when it is to be backed up, in the execute phase: a directory
  // or a special file fails the line there (STATUS_READ_ERROR), and the run is rolled back.
  int status = CheckWritableParent(file);
  if (status != STATUS_OK) return status;
  NotePlannedRemoval(file);
  return STATUS_OK;
}

int RemoveAction::Execute() {
  LogWrite("EXECUTE %s %s\n", Word("REMOVE", over), file);
  struct stat st;
  if (skip || Gone(&st)) return STATUS_OK;
  if (over && S_ISDIR(st.st_mode)) {
    bool removed;
    return update_transaction.RemoveDirectory(file, false, &removed);
  }
  int status = CheckReplaceable(file, st);
  if (status == STATUS_OK) status = update_transaction.SaveOriginal(file, st);
  if (status != STATUS_OK) {
    LogWrite("backup_create failed: %d\n", status);  // its cause, with the path, came before
    return status;
  }
  int rc = unlink(file);
  if (rc != 0) {
    const int error = errno;
    LogWrite("remove failed: %d\n", rc);
    LogCause(file, error);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

void RemoveAction::Finish(int) { LogWrite("FINISH %s %s\n", Word("REMOVE", over), file); }

int RemoveAction::Verify(std::string* note) {
  if (skip) *note = "skipped: the file does not exist";
  if (directory) {
    *note = "a directory: removed if it then holds nothing but what the update removes";
    return STATUS_OK;
  }
  return CheckReplaceableNow(file);
}

void RemoveAction::Announce() {
  if (!skip && !directory) update_transaction.AnnounceReplace(file);
}

int AddAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

int AddAction::Prepare() {
  LogWrite("PREPARE %s %s\n", Word("ADD", over), file);
  if (int status = CheckBeneath(file); status != STATUS_OK) return status;
  struct stat st;
  if (over && lstat(file, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (int status = CheckDirectoryInTheWay(file); status != STATUS_OK) return status;
  }
  // Whether the package holds the item, and whether what stands at the path can be backed up,
  // are found in the execute phase, when the old file goes and the item is extracted.
  int status = CheckWritableParent(file);
  if (status == STATUS_OK) NotePlannedWrite(file);
  return status;
}

int AddAction::Execute() {
  LogWrite("EXECUTE %s %s\n", Word("ADD", over), file);
  // The old file goes first, kept by the journal; an item that the package lacks then fails the
  // line as its extraction would (STATUS_READ_ERROR), and the rollback brings the old file back.
  KeptAttributes kept;
  bool replaces;
  int status = MakeWayFor(file, over, &kept, &replaces);
  if (status != STATUS_OK) return status;
  unsigned flags;
  status = update_archive.ItemFlags(file, &flags);
  if (status != STATUS_OK) return status;
  WrittenFile out;
  status = out.Create(file);
  if (status != STATUS_OK) return status;
  LineProgress progress(0, weight);
  status = update_archive.ExtractToFd(file, out.fd(), &progress);
  return out.Finish(status, replaces, kept, static_cast<mode_t>(flags & 07777));
}

void AddAction::Finish(int) { LogWrite("FINISH %s %s\n", Word("ADD", over), file); }

int AddAction::Verify(std::string*) {
  int replaceable = CheckReplaceableNow(file, over);
  if (replaceable != STATUS_OK) return replaceable;
  unsigned flags;
  if (update_archive.ItemFlags(file, &flags) != STATUS_OK) {
    LogWrite("the package has no item %s\n", file);
    return STATUS_READ_ERROR;
  }
  uint64_t size;
  int status = update_archive.CheckItem(file, &size);
  if (status != STATUS_OK) LogWrite("the package's item %s does not decompress\n", file);
  return status;
}

void AddAction::Announce() { AnnounceWrite(file); }

void AddAction::Estimate(WriteEstimate* estimate) {
  estimate->path = file;
  estimate->inodes = 1;
  uint64_t size = 0, stored = 0;
  bool known = false;
  // An item that the package lacks fails the line when it executes.
  if (update_archive.StatedItemSize(file, &size, &known, &stored) != STATUS_OK) return;
  estimate->size_known = known;
  estimate->bytes = known ? size : 0;
  estimate->item = file;
  estimate->stored = stored;
}


int LinkAction::Parse(char* args) {
  int status = ParseInstallPath(&args, &file);
  if (status != STATUS_OK) return status;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  target = next_token("\"", &args);
  return target ? STATUS_OK : STATUS_SYNTAX_ERROR;
}

int LinkAction::Prepare() {
  LogWrite("PREPARE %s %s\n", Word("LINK", over), file);
  if (int status = CheckBeneath(file); status != STATUS_OK) return status;
  if (int status = CheckReplaceableNow(file, over); status != STATUS_OK) return status;
  int status = CheckWritableParent(file);
  if (status == STATUS_OK) NotePlannedLink(file);
  return status;
}

void LinkAction::Announce() { AnnounceWrite(file); }

void LinkAction::Estimate(WriteEstimate* estimate) {
  estimate->path = file;
  estimate->inodes = 1;
  estimate->bytes = std::strlen(target);  // a long target takes a block of its own
}

int LinkAction::Execute() {
  LogWrite("EXECUTE %s %s\n", Word("LINK", over), file);
  KeptAttributes kept;
  bool replaces;
  int status = MakeWayFor(file, over, &kept, &replaces);
  if (status != STATUS_OK) return status;
  if (symlink(target, file) != 0) {
    LogFailed("creating the link", file, errno);
    return STATUS_WRITE_ERROR;
  }
  return STATUS_OK;
}

void LinkAction::Finish(int) { LogWrite("FINISH %s %s\n", Word("LINK", over), file); }

int LinkAction::Verify(std::string*) { return STATUS_OK; }

int DirAction::Parse(char* args) { return ParseInstallPath(&args, &file); }

int DirAction::Prepare() {
  LogWrite("PREPARE %s %s\n", Word("DIR", over), file);
  if (int status = CheckBeneath(file); status != STATUS_OK) return status;
  struct stat st;
  if (over && lstat(file, &st) == 0 && !S_ISDIR(st.st_mode) && !IsPlannedRemoval(file)) {
    // A file or link in the way goes, kept by the journal; what lies below is created.
    if (int status = CheckReplaceable(file, st); status != STATUS_OK) return status;
    if (int status = CheckWritableParent(file); status != STATUS_OK) return status;
    NotePlannedRemoval(file);
    return STATUS_OK;
  }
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
  if (exists) return;
  struct stat st;
  if (over && lstat(file, &st) == 0 && !S_ISDIR(st.st_mode)) {
    update_transaction.AnnounceReplace(file);  // the directory is recorded when it is made
    return;
  }
  update_transaction.AnnounceCreateDirectory(file);
}

void DirAction::Estimate(WriteEstimate* estimate) {
  if (exists) return;
  estimate->path = file;
  estimate->inodes = 1;
  estimate->bytes = 1;  // its first block of entries
}

int DirAction::Execute() {
  LogWrite("EXECUTE %s %s\n", Word("DIR", over), file);
  struct stat st;
  if (lstat(file, &st) == 0 && S_ISDIR(st.st_mode)) return STATUS_OK;
  if (over && lstat(file, &st) == 0) {
    int status = CheckReplaceable(file, st);
    if (status == STATUS_OK) status = update_transaction.SaveOriginal(file, st);
    if (status != STATUS_OK) return status;
    if (unlink(file) != 0) {
      LogWrite("remove failed: %d\n", errno);
      return STATUS_WRITE_ERROR;
    }
  }
  return update_transaction.PrepareNewDirectory(file);
}

void DirAction::Finish(int) { LogWrite("FINISH %s %s\n", Word("DIR", over), file); }

int DirAction::Verify(std::string* note) {
  if (exists) *note = "the directory exists already";
  return STATUS_OK;
}
