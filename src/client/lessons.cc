/*
 * Keeps a small record of failed updates as text and answers questions about it. LoadLessons reads
 * the text into a Lessons value and SaveLessons writes it back whole. LearnFromRun and
 * ForgetOlderThan change only the value in memory and return whether it changed, so a caller that
 * wants the change kept must save it. Loading and learning both ask Undone or Failed before they
 * add, so the list gets one undone trial per version and one other failure per version and kind.
 */
#include "lessons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>

#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "common/version.h"
#include "signature/signature.h"
#include "update_dir.h"
#include "updater_client.h"

namespace updater_client {

namespace {

constexpr char kHeader[] = "updater-client-state 1";
constexpr char kTemporaryName[] = "updater-client.state.new";
constexpr size_t kMaxLessonsSize = 64 * 1024;

const char* KindWord(int kind) { return kind == UPDATER_PACKAGE_FULL ? "full" : "delta"; }

bool ParseKind(const std::string& word, int* kind) {
  if (word == "full") *kind = UPDATER_PACKAGE_FULL;
  else if (word == "delta") *kind = UPDATER_PACKAGE_DELTA;
  else return false;
  return true;
}

bool ParseNumber(const std::string& word, uint64_t* value) {
  // Nineteen digits at most: 9999999999999999999 is below 2^64 (18446744073709551616), so strtoull
  // cannot overflow, while twenty digits could.
  if (word.empty() || word.size() > 19) return false;
  for (char c : word) {
    // strtoull itself would skip leading spaces and accept a sign, turning "-1" into a huge
    // number.
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoull(word.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// This and the two lookups below return pointers into `failures`, which are good only until that
// vector changes.
const Lessons::Failure* Lessons::Undone(const std::string& version) const {
  for (const Failure& failure : failures) {
    if (failure.code == STATUS_TRIAL_UNDONE &&
        CompareVersions(failure.version.c_str(), version.c_str()) == 0) {
      return &failure;
    }
  }
  return nullptr;
}

const Lessons::Failure* Lessons::Failed(const std::string& version, int kind) const {
  for (const Failure& failure : failures) {
    if (failure.kind == kind && failure.code != STATUS_TRIAL_UNDONE && CompareVersions(failure.version.c_str(), version.c_str()) == 0) {
      return &failure;
    }
  }
  return nullptr;
}

const Lessons::Failure* Lessons::NeedsReinstall() const {
  const Failure* latest = nullptr;
  for (const Failure& failure : failures) {
    if (failure.kind != UPDATER_PACKAGE_FULL || failure.code == STATUS_TRIAL_UNDONE) continue;
    // With full failures of 1.2, 1.4 and 1.3 in that order, `latest` moves from 1.2 to 1.4 and
    // stays there. Between equal versions the first one recorded wins.
    if (!latest || CompareVersions(failure.version.c_str(), latest->version.c_str()) > 0) {
      latest = &failure;
    }
  }
  return latest;
}

bool FailureSticks(int code) {
  return code == STATUS_CHECKSUM_MISMATCH || code == STATUS_BAD_DATA ||
         code == STATUS_WRONG_VERSION || code == STATUS_TRIAL_UNDONE;
}

void LoadLessons(int dir_fd, Lessons* lessons) {
  *lessons = Lessons();
  if (dir_fd == -1) return;
  struct stat st;
  UniqueFd fd(OpenRegularFile(dir_fd, kLessonsName, &st));
  // The size is tested before the buffer is allocated, so an oversized file costs no memory.
  if (!fd.valid() || static_cast<uint64_t>(st.st_size) > kMaxLessonsSize) return;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ReadFull(fd.get(), &text[0], text.size());
  if (n < 0) return;
  text.resize(static_cast<size_t>(n));
  std::istringstream in(text);
  std::string line;
  // The first line must match exactly; a file with any other header counts as no lessons.
  if (!std::getline(in, line) || line != kHeader) return;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what, version, kind_word, number, extra;
    // A line needs exactly four words. A bad line is skipped alone and the rest still counts.
    if (!(words >> what >> version >> kind_word >> number) || (words >> extra)) continue;
    int kind;
    uint64_t value;
    if (VersionProblem(version.c_str()) || !ParseKind(kind_word, &kind) ||
        !ParseNumber(number, &value)) {
      continue;
    }
    if (what == "package") {
      lessons->placed = true;
      lessons->placed_version = version;
      lessons->placed_kind = kind;
      lessons->placed_ino = value;
    } else if (what == "failed" && value < 1000 &&
               !(value == STATUS_TRIAL_UNDONE ? lessons->Undone(version)
                                              : lessons->Failed(version, kind))) {
      // The bound of 1000 lets the code fit an int. The lookup depends on the code because Failed
      // ignores undone trials and would let their duplicates in.
      lessons->failures.push_back({version, kind, static_cast<int>(value)});
    }
  }
}

Error SaveLessons(int dir_fd, const std::string& dir, const Lessons& lessons) {
  std::string text = std::string(kHeader) + "\n";
  if (lessons.placed) {
    text += "package " + lessons.placed_version + " " + KindWord(lessons.placed_kind) + " " +
            std::to_string(lessons.placed_ino) + "\n";
  }
  for (const Lessons::Failure& failure : lessons.failures) {
    text += "failed " + failure.version + " " + KindWord(failure.kind) + " " +
            std::to_string(failure.code) + "\n";
  }
  const std::string shown = dir + "/" + kLessonsName;
  UniqueFd fd(CreateFresh(dir_fd, kTemporaryName, 0644));
  if (!fd.valid()) return Fail(UPDATER_ERR_FILE, Cant("create", dir + "/" + kTemporaryName));
  // The data must be on disk before the rename below, or a crash could leave the final name on an
  // incomplete file.
  if (!WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0 || fd.reset() != 0) {
    // unlinkat may change errno, so the value of the failed step is put back before the message is
    // built.
    int saved = errno;
    unlinkat(dir_fd, kTemporaryName, 0);
    errno = saved;
    return Fail(UPDATER_ERR_FILE, Cant("write", shown));
  }
  if (renameat(dir_fd, kTemporaryName, dir_fd, kLessonsName) != 0) {
    int saved = errno;
    unlinkat(dir_fd, kTemporaryName, 0);
    errno = saved;
    return Fail(UPDATER_ERR_FILE, Cant("replace", shown));
  }
  // The new file is already in place here; an error means only that the rename might not survive a
  // crash.
  if (!SyncDirectory(dir_fd)) return Fail(UPDATER_ERR_FILE, Cant("sync", dir));
  return Error();
}

bool PackageIdentity(int dir_fd, const std::string& dir, const Lessons& lessons,
                     std::string* version, int* kind) {
  std::unique_ptr<MinisignSignature> signature(new (std::nothrow) MinisignSignature);
  char reason[kSignatureReasonSize];
  const std::string shown_as = dir + "/" + kSignatureName;
  if (signature && LoadSignatureAt(dir_fd, kSignatureName, shown_as.c_str(), false,
                                   signature.get(), reason) == STATUS_OK) {
    ReleaseComment comment;
    const char* why = nullptr;
    if (ParseReleaseComment(signature->trusted_comment, signature->trusted_comment_size,
                            &comment, &why)) {
      *version = comment.version;
      *kind = comment.kind == ReleaseKind::kFull ? UPDATER_PACKAGE_FULL : UPDATER_PACKAGE_DELTA;
      return true;
    }
  }
  struct stat st;
  // The recorded version counts only while the inode matches. A package put there by other means
  // usually has another number and stays unknown.
  if (lessons.placed && fstatat(dir_fd, kPackageName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<uint64_t>(st.st_ino) == lessons.placed_ino) {
    *version = lessons.placed_version;
    *kind = lessons.placed_kind;
    return true;
  }
  return false;
}

bool LearnFromRun(int dir_fd, const std::string& dir, int state, int code, Lessons* lessons) {
  if (dir_fd == -1 || state != UPDATER_STATE_FAILED || !FailureSticks(code)) return false;
  std::string version;
  int kind;
  if (!PackageIdentity(dir_fd, dir, *lessons, &version, &kind)) return false;
  // The first code stays: a delta of 1.4 recorded with code 4 that later fails with code 8 adds
  // nothing.
  if (code == STATUS_TRIAL_UNDONE ? lessons->Undone(version) != nullptr
                                  : lessons->Failed(version, kind) != nullptr) {
    return false;
  }
  lessons->failures.push_back({version, kind, code});
  return true;
}

bool ForgetOlderThan(const std::string& version, Lessons* lessons) {
  size_t before = lessons->failures.size();
  std::vector<Lessons::Failure> kept;
  for (const Lessons::Failure& failure : lessons->failures) {
    // Equal versions stay: for 1.4, failures of 1.3, 1.4 and 1.5 shrink to the last two and the
    // result is true. The placed package is left alone.
    if (CompareVersions(failure.version.c_str(), version.c_str()) >= 0) kept.push_back(failure);
  }
  lessons->failures.swap(kept);
  return lessons->failures.size() != before;
}

}  // namespace updater_client
