// Who the callback runs as. An updater that runs as root on behalf of another user (a system-wide
// installation updated from a user's download) must not start that user's application as root:
// the callback runs as the owner of the update directory, with an environment of its own.
#pragma once

#include <string>
#include <vector>

// What the callback is started with: the environment ("NAME=VALUE" entries) and, when it must
// run as another user, that user.
struct CallbackUser {
  bool drop = false;  // run as `uid` (and `gid`, `groups`) instead of the updater's own user
  unsigned uid = 0, gid = 0;
  std::string name, home;
  std::vector<std::string> env;
};

// Decides who the callback runs as. Only a process whose effective user is root and whose update
// directory (open at `update_dir_fd`) belongs to another user drops to that user; its environment
// is then reduced to what a desktop program needs (the display, the session bus, the runtime
// directory, the locale), with HOME, USER, LOGNAME and PATH of that user, and nothing else of the
// updater's. Any other run keeps the updater's user and environment. NO_EM_RESTART is set (empty)
// in both. False, with `why` set, when the user cannot be told.
bool ChooseCallbackUser(int update_dir_fd, CallbackUser* user, std::string* why);

// Becomes `user` (groups, group, user, in that order), and checks that there is no way back. False,
// with `why` set, when any step fails: the callback must not be started then.
bool BecomeCallbackUser(const CallbackUser& user, std::string* why);
