#include "driver/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "archive/update_archive.h"
#include "common/contract.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "common/version.h"
#include "driver/trial.h"
#include "manifest/apply_manifest.h"
#include "manifest/installed_release.h"
#include "manifest/journal.h"
#include "run/log.h"
#include "run/shared_state.h"
#include "signature/signature.h"
#include "signature/verified_package.h"

namespace {

// Size of the buffers in which the trusted key's path is formed.
constexpr int kKeyPathSize = 4096;

int RefuseSignature(int status, const char* reason) {
  LogWrite("signature check failed: %s\n", reason);
  return status;
}

// Looks for the trusted key file, "<program>.pub", beside the program (ProgramPaths); it may hold
// several keys (see signature.h). A key file that is there but cannot be used refuses the update:
// its presence says that packages must be signed.
int FindTrustedKey(bool* present, MinisignKeyRing* keys) {
  char reason[kSignatureReasonSize];
  const char* programs[2];
  const int count = ProgramPaths(programs);
  *present = false;
  for (int i = 0; i < count; ++i) {
    char key_path[kKeyPathSize];
    int len = std::snprintf(key_path, sizeof key_path, "%s.pub", programs[i]);
    if (len < 0 || len >= kKeyPathSize) continue;  // no file can stand at a path this long
    int status = LoadTrustedKeys(key_path, present, keys, reason);
    if (status != STATUS_OK) return RefuseSignature(status, reason);
    if (*present) return STATUS_OK;
  }
  return STATUS_OK;
}

// The package while a trusted key is installed: read through the bytes that were verified.
VerifiedPackage verified_package;
// The signed trusted comment of that package.
std::string trusted_comment;

// Checks the package open at `fd` (`size` bytes) against its signature "update.tov.minisig" and
// the trusted key that made it, and opens it into update_archive through verified_package. Takes
// `fd` over.
int OpenSignedPackage(const MinisignKeyRing& keys, UniqueFd fd, off_t size) {
  char reason[kSignatureReasonSize];
  MinisignSignature signature;
  std::string shown_as = std::string(update_directory) + "/update.tov.minisig";
  int status = LoadSignatureAt(update_dir_fd, kSignatureName, shown_as.c_str(), false,
                               &signature, reason);
  const MinisignPublicKey* signer = nullptr;
  if (status == STATUS_OK) status = FindSigningKey(keys, signature, &signer, reason);
  if (status == STATUS_OK) status = CheckSignatureSigner(*signer, signature, reason);
  const MinisignPublicKey& key = status == STATUS_OK ? *signer : keys.keys[0];
  if (status == STATUS_OK && signature.prehashed) {
    unsigned char prehash[kBlake2b512Size];
    status = verified_package.Scan(fd.release(), size, prehash, package_digest);
    if (status != STATUS_OK) return status;
    status = CheckFileSignature(key, signature, prehash, sizeof prehash, reason);
  } else if (status == STATUS_OK) {
    // The legacy form signs the bytes themselves: all of them are read, checked, and digested.
    status = RefuseLegacyLargerThanLimit(static_cast<size_t>(size), reason);
    MallocBuffer<unsigned char> bytes;
    if (status == STATUS_OK) {
      bytes = MallocBuffer<unsigned char>(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)));
      if (!bytes) return STATUS_NO_MEMORY;
      if (ReadFull(fd.get(), bytes.get(), static_cast<size_t>(size)) != size) return STATUS_READ_ERROR;
      status = CheckFileSignature(key, signature, bytes.get(), static_cast<size_t>(size), reason);
    }
    if (status == STATUS_OK) {
      status = verified_package.ScanBytes(fd.release(), bytes.get(), static_cast<size_t>(size),
                                          package_digest);
    }
  }
  if (status != STATUS_OK) return RefuseSignature(status, reason);

  char key_id[kKeyIdTextSize];
  FormatKeyId(key.key_id, key_id);
  LogWrite("signature verified: key %s, trusted comment: %s\n", key_id,
           signature.trusted_comment);
  trusted_comment.assign(signature.trusted_comment, signature.trusted_comment_size);
  FILE* stream = verified_package.OpenStream();
  return stream ? update_archive.OpenStream(stream) : STATUS_NO_MEMORY;
}

// Opens the package into update_archive and takes its digest. When a trusted key is installed
// beside the program ("<program>.pub"), the package must carry a valid signature by it,
// "update.tov.minisig" beside it, and only the bytes that were checked are read afterwards. Only
// regular files are read; nothing in the update directory is followed through a symbolic link.
int OpenPackage(bool* key_present_out) {
  bool key_present = false;
  MinisignKeyRing keys;
  int status = FindTrustedKey(&key_present, &keys);
  *key_present_out = key_present;
  if (status != STATUS_OK) return status;

  struct stat st;
  UniqueFd fd(OpenRegularFile(update_dir_fd, kPackageName, &st));
  if (!fd.valid()) return STATUS_READ_ERROR;
  if (key_present) return OpenSignedPackage(keys, std::move(fd), st.st_size);
  status = ComputePackageDigest(fd.get(), package_digest);
  if (status != STATUS_OK) return status;
  return update_archive.OpenFd(fd.release());
}

__attribute__((format(printf, 1, 2))) int RefuseVersion(const char* format, ...) {
  char reason[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  LogWrite("version check failed: %s\n", reason);
  return STATUS_WRONG_VERSION;
}

// What the installation says of its version.
enum class InstalledRecord { kNone, kRecorded, kDamaged };

// The installed version, as the last successful signed update recorded it: kNone when there is no
// record (an installation that no signed update has written yet), kDamaged, with the cause in
// `why`, when one is there but cannot be read as a record (a damaged record must not pass for no
// record: that would let any signed package through, an older one too).
InstalledRecord ReadInstalledVersion(ReleaseComment* installed, std::string* why) {
  struct stat st;
  UniqueFd fd(OpenRegularFile(AT_FDCWD, kInstalledVersionName, &st));
  if (!fd.valid()) {
    if (errno == ENOENT) return InstalledRecord::kNone;
    *why = std::string("it cannot be opened as a regular file: ") + std::strerror(errno);
    return InstalledRecord::kDamaged;
  }
  char text[256] = {};
  if (st.st_size >= static_cast<off_t>(sizeof text)) {
    *why = "it is longer than a record";
    return InstalledRecord::kDamaged;
  }
  ssize_t n = ReadFull(fd.get(), text, sizeof text - 1);
  if (n < 0) {
    *why = std::string("it cannot be read: ") + std::strerror(errno);
    return InstalledRecord::kDamaged;
  }
  const std::string line(text, static_cast<size_t>(n));
  if (n == 0 || line.back() != '\n' || line.find('\n') != line.size() - 1 ||
      line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) {
    *why = "it is not one line \"app=NAME version=VERSION\"";
    return InstalledRecord::kDamaged;
  }
  // The record is a release comment without its form and kind: parse it as a full package's.
  const std::string comment = "tov-release 1 " + line.substr(0, line.size() - 1) + " kind=full";
  const char* reason = "";
  if (!ParseReleaseComment(comment.c_str(), comment.size(), installed, &reason)) {
    *why = std::string("it is no record of a version: ") + reason;
    return InstalledRecord::kDamaged;
  }
  return InstalledRecord::kRecorded;
}

// Binds a signed package to the installation: the versions in its trusted comment must lead from
// the installed version forward. Sets *already_applied when the package installs the version that
// is installed and the installation holds the package's files; a package of the installed version
// that finds other files is applied (whatever its base). On success, the new version is what the
// update records as its last change.
int CheckReleaseVersions(bool* already_applied) {
  *already_applied = false;
  ReleaseComment package, installed;
  const char* why = nullptr;
  const bool versioned =
      ParseReleaseComment(trusted_comment.data(), trusted_comment.size(), &package, &why);
  std::string damage;
  const InstalledRecord record = ReadInstalledVersion(&installed, &damage);
  if (record == InstalledRecord::kDamaged) {
    return RefuseVersion("the installation's version record %s is damaged (%s); remove it to "
                         "accept any signed package",
                         kInstalledVersionName, damage.c_str());
  }
  const bool recorded = record == InstalledRecord::kRecorded;
  if (!versioned) {
    if (!recorded) return STATUS_OK;  // neither side knows versions: the signature is all
    return RefuseVersion("the package's signature %s, and the installation is at %s", why,
                         installed.version);
  }
  if (recorded) {
    if (std::strcmp(package.app, installed.app) != 0) {
      return RefuseVersion("the package is for %s, the installation is %s", package.app,
                           installed.app);
    }
    const int order = CompareVersions(package.version, installed.version);
    if (order < 0) {
      return RefuseVersion("the package installs %s, older than the installed %s",
                           package.version, installed.version);
    }
    if (order == 0) {
      // The record alone proves nothing: an older release copied back over the installation
      // leaves it in place. Only files that are the package's make it applied.
      std::string difference;
      if (InstallationHoldsPackage(&difference)) {
        LogWrite("the installation is at version %s already: the package is applied\n",
                 installed.version);
        *already_applied = true;
        return STATUS_OK;
      }
      // Applied again: a delta then finds the files it was made for (an older release restored)
      // or refuses others by their size and checksum; a full package brings any to the release.
      LogWrite("the installation's record says version %s, but it does not hold that release: "
               "%s; applying the package\n",
               installed.version, difference.c_str());
    } else if (package.kind == ReleaseKind::kDelta &&
               CompareVersions(package.base, installed.version) != 0) {
      return RefuseVersion("the package applies to %s, the installation is at %s", package.base,
                           installed.version);
    }
  }
  update_transaction.SetFinalFile(kInstalledVersionName, std::string("app=") + package.app +
                                                             " version=" + package.version + "\n");
  return STATUS_OK;
}

void DropInstallationLock() { installation_lock.Drop(); }

}  // namespace

LockFile installation_lock;

void* RunUpdate(void*) {
  // An update that a crash cut short is finished first: undone, or completed if it had committed.
  Recovery recovery;
  int status = RecoverInterruptedUpdate(&recovery);
  bool signed_package = false;
  if (status == STATUS_OK) status = OpenPackage(&signed_package);
  if (status == STATUS_OK) {
    bool already_applied = false;
    if (recovery.trial_undone &&
        std::memcmp(recovery.digest, package_digest, kPackageDigestSize) == 0) {
      // Its new version never confirmed: it is not tried again from this package.
      LogWrite("the new version did not start: the update on trial was cut short before the new "
               "version confirmed that it runs\n");
      status = STATUS_TRIAL_UNDONE;
    } else if (recovery.completed &&
        std::memcmp(recovery.digest, package_digest, kPackageDigestSize) == 0) {
      // Applying it again would meet the new files where it expects the old ones.
      LogWrite("this package was applied completely by the interrupted update\n");
    } else if (recovery.completed && !RemoveJournal()) {
      status = STATUS_WRITE_ERROR;  // another package follows the completed update
    } else if (signed_package &&
               ((status = CheckReleaseVersions(&already_applied)) != STATUS_OK || already_applied)) {
      // Refused, or nothing to do.
    } else {
      if (trial_request.seconds > 0) update_transaction.RequestTrial();
      status = ApplyManifest();
    }
    update_archive.Close();
    if (verified_package.tampered()) {
      // Whatever the reading of the changed bytes led to, the cause is the package's owner.
      LogWrite("signature check failed: the package changed after its signature was checked\n");
      status = STATUS_BAD_SIGNATURE;
      if (update_transaction.on_trial()) {
        int ignored = update_transaction.UndoTrial();
        (void)ignored;
      }
    }
  }
  // An update on trial is kept only once its new version confirms that it runs.
  if (status == STATUS_OK && update_transaction.on_trial()) status = RunTrial();

  // The log ends with the line that the status file holds.
  LogWrite("%s", FormatStatusLine(status).c_str());
  // The installation's lock file goes once nothing of this run is left to do there: before the
  // outcome is recorded when no journal is to be removed, or with the journal's removal. So no
  // kill leaves the lock file behind an outcome.
  const bool journal_to_remove = recovery.completed || update_transaction.active();
  if (!journal_to_remove) installation_lock.Drop();
  RecordStatus(status);
  // Only once the outcome is on record: a journal that a crash leaves until then makes the next
  // run finish this update, not apply it again.
  if (recovery.completed) RemoveJournal(DropInstallationLock);
  update_transaction.End(DropInstallationLock);
  installation_lock.Drop();
  EndTrial();
  LogWrite("calling QuitProgressUI\n");
  QuitProgressUI();
  return nullptr;
}

namespace {

// The status draft (kStatusDraftName), made when the run starts and given the space its line needs,
// then written and renamed to kStatusName when the outcome is known: a disk that fills up
// meanwhile cannot leave the status empty.
constexpr off_t kStatusSpace = 64;
UniqueFd status_draft;

// Writes `text` as the status through the draft. False when that did not work out.
bool RecordThroughDraft(const char* text, size_t size) {
  if (!status_draft.valid()) return false;
  UniqueFd fd(status_draft.release());
  if (pwrite(fd.get(), text, size, 0) != static_cast<ssize_t>(size) ||
      ftruncate(fd.get(), static_cast<off_t>(size)) != 0 || fsync(fd.get()) != 0 ||
      fd.reset() != 0) {
    unlinkat(update_dir_fd, kStatusDraftName, 0);
    return false;
  }
  return renameat(update_dir_fd, kStatusDraftName, update_dir_fd, kStatusName) == 0;
}

}  // namespace

void ClearStatus() {
  if (update_dir_fd == -1) return;
  status_draft.reset(CreateFresh(update_dir_fd, kStatusDraftName, 0644));
  if (status_draft.valid()) posix_fallocate(status_draft.get(), 0, kStatusSpace);
  if (unlinkat(update_dir_fd, kStatusName, 0) == 0 || status_draft.valid()) {
    SyncDirectory(update_dir_fd);
  }
}

void RecordStatus(int status) {
  const std::string line = FormatStatusLine(status);
  const char* text = line.c_str();
  const size_t size = line.size();
  if (!RecordThroughDraft(text, size)) {
    UniqueFd fd(CreateFresh(update_dir_fd, kStatusName, 0644));
    if (!fd.valid()) return;
    // The outcome must survive a power cut that follows: the application relies on it. A status
    // that could not be written whole (a full disk) goes: no status reads as "not finished",
    // while an empty one would read as no outcome at all.
    if (!WriteAll(fd.get(), text, size) || fsync(fd.get()) != 0 || fd.reset() != 0) {
      unlinkat(update_dir_fd, kStatusName, 0);
      SyncDirectory(update_dir_fd);
      return;
    }
  }
  SyncDirectory(update_dir_fd);
}

void QuitProgressUI() { quit_requested.store(1); }
