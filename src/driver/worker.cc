#include "driver/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "driver/log.h"
#include "driver/shared_state.h"
#include "driver/signature.h"
#include "manifest/apply_manifest.h"

namespace {

// Size of the buffers in which the program and trusted key paths are formed.
constexpr int kKeyPathSize = 4096;

int RefuseSignature(int status, const char* reason) {
  LogWrite("signature check failed: %s\n", reason);
  return status;
}

// Looks for the trusted key beside the program: first beside the executable the process really
// runs (so that starting the updater through PATH or a relative name does not miss the key),
// then beside the program path it was started with. A key file that is there but cannot be used
// refuses the update: its presence says that packages must be signed.
int FindTrustedKey(bool* present, MinisignPublicKey* key) {
  char reason[kSignatureReasonSize];
  char exe[kKeyPathSize];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const char* programs[2] = {nullptr, program_path};
  if (n > 0 && n < kKeyPathSize - 1) {
    exe[n] = '\0';
    programs[0] = exe;
  }
  *present = false;
  for (const char* program : programs) {
    if (!program) continue;
    char key_path[kKeyPathSize];
    int len = std::snprintf(key_path, sizeof key_path, "%s.pub", program);
    if (len < 0 || len >= kKeyPathSize) {
      return RefuseSignature(STATUS_BAD_SIGNATURE, "the trusted key's path is too long");
    }
    int status = LoadTrustedKey(key_path, present, key, reason);
    if (status != STATUS_OK) return RefuseSignature(status, reason);
    if (*present) return STATUS_OK;
  }
  return STATUS_OK;
}

// Opens the package into update_archive. When a trusted key is installed beside the program
// ("<program>.pub"), the package must carry a valid signature by it, "update.tov.minisig" beside
// it; the check reads the open file and the archive is then read from that same file, so the
// bytes that were checked are the bytes that are applied.
int OpenPackage(const char* archive_path) {
  char reason[kSignatureReasonSize];
  bool key_present = false;
  MinisignPublicKey key;
  int status = FindTrustedKey(&key_present, &key);
  if (status != STATUS_OK) return status;
  if (!key_present) return update_archive.Open(archive_path);

  UniqueFile package(std::fopen(archive_path, "rbe"));
  if (!package) return STATUS_READ_ERROR;
  char signature_path[kUpdatePathSize];
  if (!FormatUpdatePath(signature_path, "%s/update.tov.minisig")) {
    return RefuseSignature(STATUS_BAD_SIGNATURE, "the signature's path is too long");
  }
  MinisignSignature signature;
  status = LoadSignature(signature_path, &signature, reason);
  if (status == STATUS_OK) status = VerifySignedStream(key, signature, package.get(), reason);
  if (status != STATUS_OK) return RefuseSignature(status, reason);

  char key_id[17];
  FormatKeyId(key.key_id, key_id);
  LogWrite("signature verified: key %s, trusted comment: %s\n", key_id,
           signature.trusted_comment);
  return update_archive.OpenStream(package.release());
}

}  // namespace

void* RunUpdate(void*) {
  char archive_path[kUpdatePathSize];
  int status = STATUS_READ_ERROR;
  if (FormatUpdatePath(archive_path, "%s/update.tov")) {
    status = OpenPackage(archive_path);
  }
  if (status == STATUS_OK) {
    status = ApplyManifest();
    update_archive.Close();
  }

  if (status == STATUS_OK) {
    LogWrite("succeeded\n");
  } else {
    LogWrite("failed: %d\n", status);
  }
  RecordStatus(status);
  LogWrite("calling QuitProgressUI\n");
  QuitProgressUI();
  return nullptr;
}

void RecordStatus(int status) {
  char path[kUpdatePathSize];
  if (!FormatUpdatePath(path, "%s/update.status")) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd == -1) return;

  char line[32];
  const char* text = "succeeded\n";
  if (status != STATUS_OK) {
    std::snprintf(line, sizeof line, "failed: %d\n", status);
    text = line;
  }
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
  close(fd);
}

void QuitProgressUI() { quit_requested.store(1); }
