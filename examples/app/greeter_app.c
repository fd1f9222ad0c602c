/* greeter-app: a tiny application that updates itself with libupdater-client.
 *
 * It is installed as INSTALL/bin/greeter-app in an installation of the greeter (see
 * examples/releases), which also holds:
 *   INSTALL/VERSION       the installed version, one line (the release trees carry it)
 *   INSTALL/updater       the updater program
 *   INSTALL/updater.pub   optional: the trusted minisign key; the updater and this program both
 *                         refuse packages that it did not sign, and this program a feed that it
 *                         did not sign (or an expired or older one)
 *
 * usage: greeter-app [--feed URL] [--update-dir DIR] [--log FILE] [--trial SECONDS]
 *
 * At start it reports what became of the last update (updater_read_state) and cleans up after
 * it; a waiting package, or an update cut short, goes back to the updater (once per start by the
 * user: when the updater, which started it again, could not finish the update either, it says why
 * and goes on), and an update cut short with no package is finished by updater_recover. Then it
 * greets; with --feed, when this user can apply updates (updater_can_apply), it checks the
 * release feed and, when a newer version is there, downloads the package that the client picks
 * for this installation, starts the updater with its own command line as the restart command,
 * and exits: the updater starts it again when the update is done.
 * The update directory defaults to $XDG_CACHE_HOME/greeter/update (or ~/.cache/greeter/update).
 * --log appends what it prints to FILE instead: the updater starts it again with its output on
 * /dev/null.
 * --trial SECONDS hands updates over on trial: the updater starts the new version and keeps the
 * update only when it confirms (updater_confirm) within SECONDS, which it does once it has
 * started up (read its settings, greeted); otherwise the update is undone and this version is
 * started again, which reports it. To try that, a release tree may hold share/start-fault, the
 * fault that stops its start-up: "crash" (a segmentation fault), "hang" (it never gets as far as
 * confirming) or "exit" (it exits with status 3).
 */
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "updater_client.h"

static const char kApp[] = "greeter";

struct installation {
  char dir[PATH_MAX];      /* INSTALL */
  char program[PATH_MAX];  /* INSTALL/bin/greeter-app */
  char version[65];
  char updater[PATH_MAX + 16];
  char key[PATH_MAX + 16];
  int has_key;
};

/* Finds the installation from the program's own path: INSTALL/bin/greeter-app. The installed
   version is "" when VERSION cannot be read: an update cut short may have left it half written,
   and the update's state, read next, tells whether the updater must finish first. */
static int find_installation(struct installation* in) {
  ssize_t n = readlink("/proc/self/exe", in->program, sizeof in->program - 1);
  if (n <= 0) {
    perror("greeter-app: can't find its own program file");
    return -1;
  }
  in->program[n] = '\0';
  snprintf(in->dir, sizeof in->dir, "%s", in->program);
  for (int i = 0; i < 2; ++i) {
    char* slash = strrchr(in->dir, '/');
    if (!slash || slash == in->dir) {
      fprintf(stderr, "greeter-app: %s is not in INSTALL/bin\n", in->program);
      return -1;
    }
    *slash = '\0';
  }
  char path[PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/VERSION", in->dir);
  FILE* f = fopen(path, "r");
  if (!f || !fgets(in->version, sizeof in->version, f)) in->version[0] = '\0';
  if (f) fclose(f);
  in->version[strcspn(in->version, "\r\n")] = '\0';
  snprintf(in->updater, sizeof in->updater, "%s/updater", in->dir);
  snprintf(in->key, sizeof in->key, "%s/updater.pub", in->dir);
  in->has_key = access(in->key, F_OK) == 0;
  return 0;
}

static void print_greeting(const struct installation* in) {
  char path[PATH_MAX + 32], line[256] = "";
  snprintf(path, sizeof path, "%s/lib/greetings.txt", in->dir);
  FILE* f = fopen(path, "r");
  if (f && fgets(line, sizeof line, f)) printf("%s", line);
  if (f) fclose(f);
}

/* The start-up fault of a release made to try trial updates (share/start-fault), if any. */
static void start_up(const struct installation* in) {
  char path[PATH_MAX + 32], fault[32] = "";
  snprintf(path, sizeof path, "%s/share/start-fault", in->dir);
  FILE* f = fopen(path, "r");
  if (!f) return;
  if (!fgets(fault, sizeof fault, f)) fault[0] = '\0';
  fclose(f);
  fault[strcspn(fault, "\r\n")] = '\0';
  if (strcmp(fault, "crash") == 0) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); /* no core file */
    signal(SIGSEGV, SIG_DFL);            /* whoever handles it (a sanitizer): the crash itself */
    raise(SIGSEGV);
  } else if (strcmp(fault, "hang") == 0) {
    for (;;) pause();
  } else if (strcmp(fault, "exit") == 0) {
    fprintf(stderr, "greeter-app: the settings cannot be read\n");
    exit(3);
  }
}

static int on_progress(void* user, uint64_t done, uint64_t total) {
  int* last = user;
  int percent = total ? (int)(done * 100 / total) : 100;
  if (percent / 25 != *last / 25) printf("downloading: %d%%\n", percent);
  *last = percent;
  return 0;
}

/* 0: updates are ordinary; otherwise the seconds of a trial (--trial). */
static unsigned trial_seconds = 0;

/* Starts the updater with this program's own command line as the restart command. */
static int hand_over(const struct installation* in, const char* update_dir, int argc,
                     char** argv) {
  const char* restart[16];
  int n = 0;
  restart[n++] = in->program;
  for (int i = 1; i < argc && n < 15; ++i) restart[n++] = argv[i];
  restart[n] = NULL;
  updater_error err = UPDATER_ERROR_INIT;
  updater_launch_options options = UPDATER_LAUNCH_OPTIONS_INIT;
  options.trial_seconds = trial_seconds;
  if (updater_launch_with_options(&options, in->updater, update_dir, in->dir, in->dir, restart,
                                  &err) != UPDATER_OK) {
    fprintf(stderr, "greeter-app: %s\n", err.message);
    return 1;
  }
  printf("the updater takes over%s; greeter-app %s exits\n", trial_seconds ? " on trial" : "",
         in->version);
  return 0;
}

/* The restart runs in the installation: a relative path given now is made absolute. Returns 0
   when the result does not fit in `out` (a cut path would name another file). */
static int absolute(const char* path, char* out, size_t size) {
  char cwd[PATH_MAX];
  int n;
  if (path[0] == '/' || strstr(path, "://") || !getcwd(cwd, sizeof cwd)) {
    n = snprintf(out, size, "%s", path);
  } else {
    n = snprintf(out, size, "%s/%s", cwd, path);
  }
  if (n < 0 || (size_t)n >= size) {
    fprintf(stderr, "greeter-app: the path %s is too long\n", path);
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  const char* feed_url = NULL;
  char feed_location[PATH_MAX + 8] = "";
  char update_dir[PATH_MAX] = "";
  char log_path[PATH_MAX] = "";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--feed") == 0 && i + 1 < argc) {
      if (!absolute(argv[++i], feed_location, sizeof feed_location)) return 2;
      argv[i] = feed_location;
      feed_url = feed_location;
    } else if (strcmp(argv[i], "--update-dir") == 0 && i + 1 < argc) {
      if (!absolute(argv[++i], update_dir, sizeof update_dir)) return 2;
      argv[i] = update_dir;
    } else if (strcmp(argv[i], "--trial") == 0 && i + 1 < argc) {
      trial_seconds = (unsigned)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      if (!absolute(argv[++i], log_path, sizeof log_path)) return 2;
      argv[i] = log_path;
    } else {
      fprintf(stderr,
              "usage: greeter-app [--feed URL] [--update-dir DIR] [--log FILE] [--trial SECONDS]\n");
      return 2;
    }
  }
  if (log_path[0]) {
    if (!freopen(log_path, "a", stdout) || dup2(fileno(stdout), 2) == -1) {
      perror("greeter-app: can't open the log");
      return 1;
    }
  }
  if (!update_dir[0]) {
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    if (cache && cache[0] == '/') {
      snprintf(update_dir, sizeof update_dir, "%s/greeter/update", cache);
    } else {
      snprintf(update_dir, sizeof update_dir, "%s/.cache/greeter/update", home ? home : "/tmp");
    }
  }
  struct installation in;
  if (find_installation(&in) != 0) return 1;
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("greeter-app %s\n", in.version[0] ? in.version : "(version unreadable)");

  /* 1. What became of the last update. */
  updater_error err = UPDATER_ERROR_INIT;
  updater_outcome outcome = UPDATER_OUTCOME_INIT;
  if (updater_read_state(update_dir, in.dir, &outcome, &err) != UPDATER_OK) {
    fprintf(stderr, "greeter-app: %s\n", err.message);
    return 1;
  }
  if (outcome.state != UPDATER_STATE_NONE) printf("%s\n", outcome.message);
  int on_trial = 0;
  switch (outcome.state) {
    case UPDATER_STATE_TRIAL:
      /* The new version, on trial: it starts up, then confirms. No other update meanwhile. */
      on_trial = 1;
      feed_url = NULL;
      break;
    case UPDATER_STATE_SUCCEEDED:
    case UPDATER_STATE_FAILED:
    case UPDATER_STATE_NEEDS_REINSTALL:
    case UPDATER_STATE_UNREADABLE:
      if (updater_clean(update_dir, in.dir, &err) != UPDATER_OK) {
        fprintf(stderr, "greeter-app: %s\n", err.message);
      }
      /* After a failure, the next try waits for the next start (with what the client learned). */
      if (outcome.state == UPDATER_STATE_FAILED || outcome.state == UPDATER_STATE_NEEDS_REINSTALL) {
        feed_url = NULL;
      }
      break;
    case UPDATER_STATE_PENDING:
      return hand_over(&in, update_dir, argc, argv);
    case UPDATER_STATE_INTERRUPTED: {
      /* Cut short: the updater runs again, on the waiting package or, without one, only to
         finish or undo what it had begun. */
      char path[PATH_MAX + 16], report[512] = "";
      snprintf(path, sizeof path, "%s/update.tov", update_dir);
      if (access(path, F_OK) == 0) return hand_over(&in, update_dir, argc, argv);
      if (updater_recover(in.updater, in.dir, report, sizeof report, &err) != UPDATER_OK) {
        fprintf(stderr, "greeter-app: %s\n", err.message);
        return 1;
      }
      printf("%s\n", report);
      if (find_installation(&in) != 0) return 1;  /* its version may have changed */
      break;
    }
    case UPDATER_STATE_WAITING:
      return 0;  /* the updater waits for this process to exit */
    case UPDATER_STATE_BUSY:
    case UPDATER_STATE_STUCK:
      /* At work, or the updater ran again in vain: not again before the user starts it. */
      feed_url = NULL;
      break;
    default:
      break;
  }
  if (!in.version[0]) {
    fprintf(stderr, "greeter-app: can't read the installed version from %s/VERSION\n", in.dir);
    return 1;
  }

  start_up(&in);
  print_greeting(&in);
  if (on_trial) {
    if (updater_confirm(&err) != UPDATER_OK) {
      fprintf(stderr, "greeter-app: %s\n", err.message);
      return 1;
    }
    printf("greeter-app %s runs: the update is kept\n", in.version);
  }
  if (!feed_url) return 0;

  /* 2. Can this user apply an update at all? Directly, or through pkexec and the installation's
     updater-system when root owns it; if neither, nothing is offered or downloaded. */
  int access_way;
  if (updater_can_apply(in.updater, in.dir, &access_way, &err) != UPDATER_OK) {
    printf("updates of this installation are not possible for this user: %s\n", err.message);
    return 0;
  }

  /* 3. A newer version? With the trusted key, the feed must carry its own signature by it, be
     current and be no older than the newest one read before (kept in the update directory).
     What the client learned here counts: a delta that failed to apply is followed by the full
     package, and a full package that failed by "reinstall". */
  updater_feed* feed = NULL;
  const updater_package* package = NULL;
  if (updater_feed_open_signed(feed_url, kApp, in.has_key ? in.key : NULL, update_dir, NULL, NULL,
                               &feed, &err) != UPDATER_OK ||
      updater_feed_find_for(feed, in.version, update_dir, &package, &err) != UPDATER_OK) {
    fprintf(stderr, "greeter-app: can't update: %s\n", err.message);
    updater_feed_free(feed);
    return 0;  /* the application goes on without the update */
  }
  if (!package) {
    printf("greeter %s is up to date\n", in.version);
    updater_feed_free(feed);
    return 0;
  }
  printf("version %s is available: %s package %s, %llu bytes\n", package->version,
         package->kind == UPDATER_PACKAGE_DELTA ? "delta" : "full", package->file,
         (unsigned long long)package->size);
  if (getenv("NO_EM_RESTART")) {
    /* Started again by the updater, and still not up to date: one update per start by the user,
       never a chain of them. */
    printf("it is installed at the next start\n");
    updater_feed_free(feed);
    return 0;
  }

  /* 4. Download and check it, then hand over and exit (an administrator's password may be
     asked for when root owns the installation). */
  int last = -1;
  updater_download_result result = UPDATER_DOWNLOAD_RESULT_INIT;
  int rc = updater_download_with_result(feed, package, update_dir, in.has_key ? in.key : NULL,
                                        on_progress, &last, &result, &err);
  if (rc == UPDATER_OK && result.fell_back) {
    printf("the delta package could not be used: the full package %s was downloaded instead\n",
           result.package->file);
  }
  updater_feed_free(feed);
  if (rc != UPDATER_OK) {
    fprintf(stderr, "greeter-app: the update was not downloaded: %s\n", err.message);
    return 0;
  }
  return hand_over(&in, update_dir, argc, argv);
}
