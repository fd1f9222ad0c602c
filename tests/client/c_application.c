/* An application written in C that links the static client library, libupdater-client.a, as an
 * application's build does.
 *
 * It has helpers of its own under the names of the library's internal ones, with other meanings:
 * as C functions, and under the very symbol names that the library's C++ helpers have (an
 * application in C++ with its own ReadFull(int, void*, size_t), say). The program must link
 * (no duplicate symbol), the library must go on using its own helpers, and the application its.
 *
 * It also uses the caller-allocated structs from C, with the init macros as C initialisers: a
 * struct of a later header keeps the bytes this library does not know, a struct_size of 0 (the
 * `{0}` of older code) is the first layout, and a too small one is refused.
 *
 * Exit status 0 when every check holds; each failed check prints a line. Written in C90. */
#define _XOPEN_SOURCE 700

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_client.h"

/* ---- The application's own helpers, with the library's helpers' names ---------------------- */

int ReadFull = 7; /* a variable, not a function */
const char* WriteAll(const char* text) { return text; }
int StatusName(void) { return -1; }
int LockFileHeld = 3;

/* The symbol names of the library's C++ helpers ReadFull(int, void*, size_t),
 * WriteAll(int, const void*, size_t) and StatusName(int), with other meanings. */
long app_read_full(int fd, void* buffer, size_t size) __asm__("_Z8ReadFulliPvm");
long app_read_full(int fd, void* buffer, size_t size) {
  (void)fd;
  (void)buffer;
  (void)size;
  return -1000;
}
long app_write_all(int fd, const void* buffer, size_t size) __asm__("_Z8WriteAlliPKvm");
long app_write_all(int fd, const void* buffer, size_t size) {
  (void)fd;
  (void)buffer;
  (void)size;
  return -2000;
}
const char* app_status_name(int code) __asm__("_Z10StatusNamei");
const char* app_status_name(int code) {
  (void)code;
  return "the application's own";
}

static int failures = 0;

static void Check(int holds, const char* what) {
  if (!holds) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

#define CANARY 0xA5

/* An updater_outcome as a later header might declare it: more members after the known ones. */
struct later_outcome {
  updater_outcome known;
  unsigned char unknown[40];
};

struct later_error {
  updater_error known;
  unsigned char unknown[40];
};

static int CanaryFrom(const void* object, size_t from, size_t size) {
  const unsigned char* bytes = (const unsigned char*)object;
  size_t i;
  for (i = from; i < size; ++i) {
    if (bytes[i] != CANARY) return 0;
  }
  return 1;
}

int main(void) {
  char dir[] = "/tmp/c-application-XXXXXX";
  char update_dir[64], install_dir[64], file[80];
  int major = 0;
  const char* version;
  FILE* status;

  /* The library's C API, and the application's helpers, each as it is. */
  version = updater_client_version(&major, NULL, NULL);
  Check(major == UPDATER_CLIENT_VERSION_MAJOR, "updater_client_version's major");
  Check(version != NULL && version[0] != '\0', "updater_client_version's text");
  Check(strcmp(updater_result_name(UPDATER_ERR_HASH), "UPDATER_ERR_HASH") == 0,
        "updater_result_name(UPDATER_ERR_HASH)");
  Check(ReadFull == 7 && LockFileHeld == 3 && StatusName() == -1 &&
            strcmp(WriteAll("mine"), "mine") == 0,
        "the application's C helpers");
  Check(app_read_full(0, NULL, 0) == -1000 && app_write_all(1, NULL, 0) == -2000 &&
            strcmp(app_status_name(0), "the application's own") == 0,
        "the application's helpers with the library's symbol names");

  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 2;
  }
  sprintf(update_dir, "%s/update", dir);
  sprintf(install_dir, "%s/app", dir);
  if (mkdir(update_dir, 0700) != 0 || mkdir(install_dir, 0700) != 0) {
    perror("mkdir");
    return 2;
  }

  /* A finished update's status, which the library reads with its own ReadFull: the
   * application's would make it unreadable. */
  sprintf(file, "%s/update.status", update_dir);
  status = fopen(file, "w");
  if (!status || fputs("failed: 4\n", status) == EOF || fclose(status) != 0) {
    perror(file);
    return 2;
  }
  {
    updater_error err = UPDATER_ERROR_INIT;
    updater_outcome outcome = UPDATER_OUTCOME_INIT;
    int result = updater_read_state(update_dir, install_dir, &outcome, &err);
    if (result != UPDATER_OK) printf("updater_read_state: %s\n", err.message);
    Check(result == UPDATER_OK, "updater_read_state with the init macros");
    Check(outcome.state == UPDATER_STATE_FAILED && outcome.code == 4,
          "the outcome read with the library's own helpers");
    Check(outcome.struct_size == sizeof outcome && err.struct_size == sizeof err,
          "struct_size stays as the caller set it");
  }
  {
    /* Structs of a later header: the bytes after the known members stay. */
    struct later_outcome outcome;
    struct later_error err;
    memset(&outcome, CANARY, sizeof outcome);
    memset(&err, CANARY, sizeof err);
    outcome.known.struct_size = sizeof outcome;
    err.known.struct_size = sizeof err;
    Check(updater_read_outcome(update_dir, install_dir, &outcome.known, &err.known) == UPDATER_OK,
          "updater_read_outcome with larger structs");
    Check(outcome.known.state == UPDATER_STATE_FAILED && err.known.code == UPDATER_OK,
          "the larger structs' known members");
    Check(CanaryFrom(&outcome, sizeof(updater_outcome), sizeof outcome),
          "the larger outcome's unknown members");
    Check(CanaryFrom(&err, sizeof(updater_error), sizeof err),
          "the larger error's unknown members");
  }
  {
    /* Older code: the structs zeroed, struct_size 0. */
    updater_error err = {0};
    updater_outcome outcome = {0};
    Check(updater_read_state(update_dir, install_dir, &outcome, &err) == UPDATER_OK,
          "updater_read_state with struct_size 0");
    Check(outcome.state == UPDATER_STATE_FAILED && outcome.code == 4 &&
              strcmp(outcome.meaning, "") != 0,
          "the outcome with struct_size 0");
    Check(updater_feed_open(NULL, "app", NULL, &err) == UPDATER_ERR_ARGUMENT &&
              err.code == UPDATER_ERR_ARGUMENT && strcmp(err.message, "no feed location given") == 0,
          "an error with struct_size 0");
  }
  {
    /* Too small: refused; the error says so, the outcome is not touched. */
    updater_error err = UPDATER_ERROR_INIT;
    updater_outcome outcome;
    memset(&outcome, CANARY, sizeof outcome);
    outcome.struct_size = sizeof outcome - 1;
    Check(updater_read_state(update_dir, install_dir, &outcome, &err) == UPDATER_ERR_ARGUMENT &&
              err.code == UPDATER_ERR_ARGUMENT,
          "a too small outcome is refused");
    Check(CanaryFrom(&outcome, sizeof(size_t), sizeof outcome), "the refused outcome's bytes");
    /* A too small error: nothing can be written to it; the result alone says it. */
    memset(&err, CANARY, sizeof err);
    err.struct_size = sizeof(size_t);
    Check(updater_feed_open(NULL, "app", NULL, &err) == UPDATER_ERR_ARGUMENT,
          "a too small error is refused");
    Check(CanaryFrom(&err, sizeof(size_t), sizeof err), "the refused error's bytes");
  }

  sprintf(file, "rm -rf '%s'", dir);
  if (system(file) != 0) printf("could not remove %s\n", dir);
  if (failures == 0) printf("all checks hold\n");
  return failures == 0 ? 0 : 1;
}
