#include "driver/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "archive/update_archive.h"
#include "common/status.h"
#include "driver/log.h"
#include "driver/shared_state.h"
#include "manifest/apply_manifest.h"

void* RunUpdate(void*) {
  char archive_path[kUpdatePathSize];
  int status = STATUS_READ_ERROR;
  if (FormatUpdatePath(archive_path, "%s/update.tov")) {
    status = update_archive.Open(archive_path);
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
