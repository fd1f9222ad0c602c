/*
 * Picks the user and environment for the callback, then switches the process to that user.
 * ChooseCallbackUser fills a CallbackUser without changing the process; BecomeCallbackUser acts on
 * it, and returns at once when `drop` is false. Choosing must come first, while the effective user
 * id still shows whether the updater is root.
 */
#include "driver/callback_user.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

// What a desktop program needs of its session's environment; nothing else passes to a callback
// that runs as another user.
const char* const kSessionVariables[] = {
    "DISPLAY",     "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE", "LANG",    "LANGUAGE"};

bool SessionVariable(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  if (!equals) return false;
  const size_t length = static_cast<size_t>(equals - entry);
  // A name must follow the prefix: LC_ALL=C has length 6 and passes, LC_=C has length 3 and does
  // not.
  if (length > 3 && std::strncmp(entry, "LC_", 3) == 0) return true;
  for (const char* name : kSessionVariables) {
    // Without the length test, LAN=x would match LANG on its first three characters.
    if (std::strlen(name) == length && std::strncmp(entry, name, length) == 0) return true;
  }
  return false;
}

const char kNoRestart[] = "NO_EM_RESTART=";

}  // namespace

bool ChooseCallbackUser(int update_dir_fd, CallbackUser* user, std::string* why) {
  *user = CallbackUser();
  struct stat st;
  const bool for_another = geteuid() == 0 && update_dir_fd != -1 &&
                           fstat(update_dir_fd, &st) == 0 && st.st_uid != 0;
  if (!for_another) {
    for (char** e = environ; *e; ++e) {
      // An inherited entry is left out, so the empty one appended below is the only one.
      if (std::strncmp(*e, "NO_EM_RESTART=", 14) != 0) user->env.emplace_back(*e);
    }
    user->env.emplace_back(kNoRestart);
    return true;
  }
  user->drop = true;
  user->uid = st.st_uid;
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    *why = "user " + std::to_string(st.st_uid) + " has no account";
    return false;
  }
  // The strings of `entry` lie in `buffer`, so they are copied before it goes out of scope.
  user->gid = found->pw_gid;
  user->name = found->pw_name;
  user->home = found->pw_dir;
  for (char** e = environ; *e; ++e) {
    if (SessionVariable(*e)) user->env.emplace_back(*e);
  }
  user->env.push_back("HOME=" + user->home);
  user->env.push_back("USER=" + user->name);
  user->env.push_back("LOGNAME=" + user->name);
  user->env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  user->env.emplace_back(kNoRestart);
  return true;
}

bool BecomeCallbackUser(const CallbackUser& user, std::string* why) {
  if (!user.drop) return true;
  auto fail = [why](const char* step) {
    *why = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  // Groups come first because changing them needs the root privilege that setuid gives up.
  if (initgroups(user.name.c_str(), user.gid) != 0) return fail("setting the groups");
  if (setgid(user.gid) != 0) return fail("setting the group");
  if (setuid(user.uid) != 0) return fail("setting the user");
  // No way back: every id is the user's, and root's cannot be taken again.
  if (getuid() != user.uid || geteuid() != user.uid || getgid() != user.gid ||
      getegid() != user.gid) {
    // Comparing ids sets no errno, and `fail` prints it.
    errno = EPERM;
    return fail("checking the ids");
  }
  if (user.uid != 0 && setuid(0) == 0) {
    errno = EPERM;
    return fail("checking that root's id is gone");
  }
  return true;
}
