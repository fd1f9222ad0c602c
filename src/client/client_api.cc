// The C API: argument checks, and the conversion of each step's result into an updater_error.
// No C++ exception leaves these functions.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "access.h"
#include "common/release_comment.h"
#include "client_error.h"
#include "common/version.h"
#include "confirm.h"
#include "download.h"
#include "feed.h"
#include "feed_content.h"
#include "feed_trust.h"
#include "launch.h"
#include "outcome.h"
#include "struct_size.h"
#include "tls_trust.h"
#include "updater_client.h"

namespace updater_client {

// Reads errno while building the text, so call it straight after the failing call, before anything
// else can change errno. With ENOENT, Cant("open", "/x/feed") gives "can't open /x/feed: "
// followed by the system's text for that error.
std::string Cant(const std::string& what, const std::string& path) {
  return "can't " + what + " " + path + ": " + std::strerror(errno);
}

// Returns the code whether or not `err` can take the details, so a caller that passes null still
// learns what went wrong. A struct_size that WritableSize refuses is treated like null here,
// because nothing may be written into a struct of unknown extent.
int Report(const Error& error, updater_error* err) {
  if (!err) return error.code;
  const size_t writable = WritableSize(err->struct_size, kErrorFirstSize, sizeof *err);
  if (writable == 0) return error.code;
  // The whole struct is filled in this library's own layout first, then only the part the caller's
  // struct has room for is copied. Writing the fields straight into `err` could run past the end
  // of a shorter struct.
  updater_error filled = UPDATER_ERROR_INIT;
  filled.code = error.code;
  // The "%s" keeps percent signs in a path or a server's text from being read as formats. A
  // message longer than the field is cut and still ends in a NUL.
  std::snprintf(filled.message, sizeof filled.message, "%s", error.message.c_str());
  CopyOut(filled, err, writable);
  return error.code;
}

}  // namespace updater_client

using updater_client::Error;
using updater_client::Fail;
using updater_client::Report;
using updater_client::WritableSize;

namespace {

// Runs `body` (which returns an Error) and reports its result; an exception from the standard
// library (in practice std::bad_alloc) becomes NO_MEMORY. With an `err` whose struct_size is
// refused nothing runs, and `err` gets nothing, not even the refusal: the result alone says it.
template <typename Body>
int Guarded(updater_error* err, Body body) {
  // Callers that have a pointer or an answer to clear do so before calling Guarded, so their
  // output is already in its empty state when this early return is taken.
  if (err && WritableSize(err->struct_size, updater_client::kErrorFirstSize, sizeof *err) == 0) {
    return UPDATER_ERR_ARGUMENT;
  }
  try {
    // The body runs inside the try block, so its locals, such as a half-opened feed held by a
    // unique_ptr, are destroyed before a catch block reports the failure.
    return Report(body(), err);
  } catch (const std::bad_alloc&) {
    return Report(Fail(UPDATER_ERR_NO_MEMORY, "out of memory"), err);
  } catch (...) {
    return Report(Fail(UPDATER_ERR_NO_MEMORY, "an internal error"), err);
  }
}

// `what` is a bare noun phrase that completes the sentence: "feed location" becomes "no feed
// location given".
Error Missing(const char* what) {
  return Fail(UPDATER_ERR_ARGUMENT, std::string("no ") + what + " given");
}

// For the caller's structs other than updater_error: their refusal can be explained through `err`,
// while a refused updater_error leaves nowhere to write the reason. `first_size` is the smallest
// size that is accepted.
Error SizeRefused(const char* what, size_t struct_size, size_t first_size) {
  return Fail(UPDATER_ERR_ARGUMENT, std::string("the ") + what + "'s struct_size " +
                                        std::to_string(struct_size) + " is smaller than its " +
                                        std::to_string(first_size) + " bytes (use its INIT macro)");
}

}  // namespace

extern "C" {

// Two levels are needed because # turns its argument into text without expanding it. Passing the
// version macros through UPDATER_VERSION_TEXT expands them first, so 1, 2 and 3 become the single
// literal "1.2.3" and not the macros' own names.
#define UPDATER_TEXT(x) #x
#define UPDATER_VERSION_TEXT(major, minor, patch) \
  UPDATER_TEXT(major) "." UPDATER_TEXT(minor) "." UPDATER_TEXT(patch)

// Any of the three pointers may be null. The returned text is a string literal, so it stays valid
// for the whole run and must not be freed.
const char* updater_client_version(int* major, int* minor, int* patch) {
  if (major) *major = UPDATER_CLIENT_VERSION_MAJOR;
  if (minor) *minor = UPDATER_CLIENT_VERSION_MINOR;
  if (patch) *patch = UPDATER_CLIENT_VERSION_PATCH;
  return UPDATER_VERSION_TEXT(UPDATER_CLIENT_VERSION_MAJOR, UPDATER_CLIENT_VERSION_MINOR,
                              UPDATER_CLIENT_VERSION_PATCH);
}

const char* updater_result_name(int code) {
  switch (code) {
    case UPDATER_OK: return "UPDATER_OK";
    case UPDATER_ERR_ARGUMENT: return "UPDATER_ERR_ARGUMENT";
    case UPDATER_ERR_NO_MEMORY: return "UPDATER_ERR_NO_MEMORY";
    case UPDATER_ERR_FILE: return "UPDATER_ERR_FILE";
    case UPDATER_ERR_NETWORK: return "UPDATER_ERR_NETWORK";
    case UPDATER_ERR_HTTP: return "UPDATER_ERR_HTTP";
    case UPDATER_ERR_FEED: return "UPDATER_ERR_FEED";
    case UPDATER_ERR_SIZE: return "UPDATER_ERR_SIZE";
    case UPDATER_ERR_HASH: return "UPDATER_ERR_HASH";
    case UPDATER_ERR_SIGNATURE: return "UPDATER_ERR_SIGNATURE";
    case UPDATER_ERR_KEY: return "UPDATER_ERR_KEY";
    case UPDATER_ERR_CANCELLED: return "UPDATER_ERR_CANCELLED";
    case UPDATER_ERR_BUSY: return "UPDATER_ERR_BUSY";
    case UPDATER_ERR_NOT_FINISHED: return "UPDATER_ERR_NOT_FINISHED";
    case UPDATER_ERR_LAUNCH: return "UPDATER_ERR_LAUNCH";
    case UPDATER_ERR_STATUS: return "UPDATER_ERR_STATUS";
    case UPDATER_ERR_REINSTALL: return "UPDATER_ERR_REINSTALL";
    case UPDATER_ERR_SPACE: return "UPDATER_ERR_SPACE";
    case UPDATER_ERR_PERMISSION: return "UPDATER_ERR_PERMISSION";
    case UPDATER_ERR_FEED_SIGNATURE: return "UPDATER_ERR_FEED_SIGNATURE";
    case UPDATER_ERR_CERTIFICATE: return "UPDATER_ERR_CERTIFICATE";
    case UPDATER_ERR_PIN: return "UPDATER_ERR_PIN";
    case UPDATER_ERR_UNREACHABLE: return "UPDATER_ERR_UNREACHABLE";
    case UPDATER_ERR_UNDONE: return "UPDATER_ERR_UNDONE";
    default: {
      // An unknown code still gets a readable name, for example 99 gives "UPDATER_ERR_99". The
      // buffer belongs to the calling thread and is overwritten by that thread's next unknown
      // code, so copy the text to keep it. The longest int, -2147483648, needs 24 bytes with its
      // NUL and fits in the 32.
      static thread_local char unknown[32];
      std::snprintf(unknown, sizeof unknown, "UPDATER_ERR_%d", code);
      return unknown;
    }
  }
}

int updater_feed_open(const char* location, const char* app, updater_feed** feed,
                      updater_error* err) {
  return updater_feed_open_with_progress(location, app, nullptr, nullptr, feed, err);
}

void updater_set_time_limits(unsigned feed_seconds, unsigned package_seconds) {
  updater_client::SetTimeLimits(feed_seconds, package_seconds);
}

int updater_set_tls_trust(const char* ca_path, const char* pins, unsigned flags,
                          updater_error* err) {
  return Guarded(err, [&]() -> Error {
    // Null is turned into an empty string because a std::string must not be built from a null
    // pointer.
    return updater_client::SetTlsTrust(ca_path ? ca_path : "", pins ? pins : "", flags);
  });
}

int updater_feed_open_with_progress(const char* location, const char* app,
                                    updater_progress_fn progress, void* user,
                                    updater_feed** feed, updater_error* err) {
  // Cleared before Guarded, so every failure, even a refused `err`, leaves null and not a stale
  // pointer. The caller can then pass it to updater_feed_free whatever the result was.
  if (feed) *feed = nullptr;
  return Guarded(err, [&]() -> Error {
    if (!location) return Missing("feed location");
    if (!app) return Missing("application name");
    if (!feed) return Missing("place for the feed");
    // The feed is owned here until opening has succeeded. An error return or an exception destroys
    // whatever OpenFeed had filled in.
    std::unique_ptr<updater_feed> opened(new updater_feed);
    updater_client::Progress callback;
    callback.fn = progress;
    callback.user = user;
    Error error = updater_client::OpenFeed(location, app, opened.get(), callback);
    // Ownership passes to the caller only on success, who ends it with updater_feed_free.
    if (error.ok()) *feed = opened.release();
    return error;
  });
}

int updater_feed_open_signed(const char* location, const char* app, const char* trusted_key_file,
                             const char* update_dir, updater_progress_fn progress, void* user,
                             updater_feed** feed, updater_error* err) {
  // Only a null key file takes this route, on which `update_dir` is neither used nor checked. An
  // empty string is not null and goes on to OpenTrustedFeed as a path.
  if (!trusted_key_file) {
    return updater_feed_open_with_progress(location, app, progress, user, feed, err);
  }
  if (feed) *feed = nullptr;
  return Guarded(err, [&]() -> Error {
    if (!location) return Missing("feed location");
    if (!app) return Missing("application name");
    // The directory is required only on this route, because OpenTrustedFeed takes it along with
    // the key file.
    if (!update_dir || !*update_dir) return Missing("update directory");
    if (!feed) return Missing("place for the feed");
    std::unique_ptr<updater_feed> opened(new updater_feed);
    updater_client::Progress callback;
    callback.fn = progress;
    callback.user = user;
    Error error = updater_client::OpenTrustedFeed(location, app, trusted_key_file, update_dir,
                                                  opened.get(), callback);
    if (error.ok()) *feed = opened.release();
    return error;
  });
}

int updater_feed_open_channel(const char* location, const char* app, const char* channel,
                              const char* trusted_key_file, const char* update_dir,
                              updater_progress_fn progress, void* user, updater_feed** feed,
                              updater_error* err) {
  if (feed) *feed = nullptr;
  return Guarded(err, [&]() -> Error {
    if (!location) return Missing("feed location");
    if (!app) return Missing("application name");
    if (!feed) return Missing("place for the feed");
    // Null, the default channel's name and an empty string all end up as an empty `wanted`, so the
    // code below has a single form for the default channel. updater_feed_channel turns that form
    // back into a name.
    const std::string wanted = channel && !IsDefaultChannel(channel) ? channel : "";
    // ChannelProblem gives null for a usable name, otherwise the words that finish the message
    // after the quoted channel. An empty `wanted` skips the check, since it stands for the default
    // channel and is not a name.
    if (const char* problem = wanted.empty() ? nullptr : ChannelProblem(wanted.c_str())) {
      return Fail(UPDATER_ERR_ARGUMENT, "the channel \"" + wanted + "\" " + problem);
    }
    std::unique_ptr<updater_feed> opened(new updater_feed);
    updater_client::Progress callback;
    callback.fn = progress;
    callback.user = user;
    Error error;
    // The key file decides how the feed is opened, as in updater_feed_open_signed. The channel
    // goes along on both routes, so asking for one does not change whether a key is used.
    if (trusted_key_file) {
      if (!update_dir || !*update_dir) return Missing("update directory");
      error = updater_client::OpenTrustedFeed(location, app, trusted_key_file, update_dir,
                                              opened.get(), callback, wanted);
    } else {
      error = updater_client::OpenFeed(location, app, opened.get(), callback, wanted);
    }
    if (error.ok()) *feed = opened.release();
    return error;
  });
}

// Null is allowed. The texts, packages and chain links that the functions below return point into
// the feed, so none of them may be used after this call.
void updater_feed_free(updater_feed* feed) { delete feed; }

const char* updater_feed_notes(const updater_feed* feed) {
  // A null feed gives an empty string and never null, so the result can be printed or compared
  // without a check. The other text getters keep to this too, except that updater_feed_channel
  // answers with the default channel's name.
  return feed ? feed->content.notes.c_str() : "";
}

const char* updater_feed_notes_url(const updater_feed* feed) {
  return feed ? feed->content.notes_url.c_str() : "";
}

const char* updater_feed_channel(const updater_feed* feed) {
  return feed && !feed->content.channel.empty() ? feed->content.channel.c_str()
                                                 : kDefaultChannel;
}

int updater_feed_critical(const updater_feed* feed) {
  return feed && feed->content.critical ? 1 : 0;
}

const char* updater_feed_minimum_version(const updater_feed* feed) {
  return feed ? feed->content.minimum_version.c_str() : "";
}

int updater_feed_rollout(const updater_feed* feed) { return feed ? feed->content.rollout : 100; }

int updater_rollout_number(const char* update_dir, uint32_t* number, updater_error* err) {
  return Guarded(err, [&]() -> Error {
    if (!update_dir || !*update_dir) return Missing("update directory");
    // Nothing is preset in `number`, unlike the pointers that other functions clear first, so read
    // it only after UPDATER_OK.
    if (!number) return Missing("place for the number");
    return updater_client::RolloutNumber(update_dir, number);
  });
}

const char* updater_feed_app(const updater_feed* feed) { return feed ? feed->app.c_str() : ""; }

const char* updater_feed_version(const updater_feed* feed) {
  return feed ? feed->version.c_str() : "";
}

size_t updater_feed_package_count(const updater_feed* feed) {
  return feed ? feed->packages.size() : 0;
}

const updater_package* updater_feed_package(const updater_feed* feed, size_t index) {
  // The index counts from 0: with two packages, 0 and 1 give a package and 2 gives null. The
  // pointer refers to an element of the feed's own list and must not be freed.
  if (!feed || index >= feed->packages.size()) return nullptr;
  return &feed->packages[index];
}

size_t updater_feed_chain_length(const updater_feed* feed, const char* installed_version) {
  // A malformed version is answered like one without a chain, because this function has no way to
  // report an error. The three chain functions make the same check and the same lookup, so their
  // answers agree: a length of 3 means that links 0 to 2 exist and the size is that of the same
  // chain.
  if (!feed || !installed_version || VersionProblem(installed_version)) return 0;
  const updater_feed::Chain* chain = updater_client::FindChain(*feed, installed_version);
  return chain ? chain->packages.size() : 0;
}

const updater_package* updater_feed_chain_link(const updater_feed* feed,
                                               const char* installed_version, size_t index) {
  if (!feed || !installed_version || VersionProblem(installed_version)) return nullptr;
  const updater_feed::Chain* chain = updater_client::FindChain(*feed, installed_version);
  if (!chain || index >= chain->packages.size()) return nullptr;
  return &chain->packages[index];
}

uint64_t updater_feed_chain_size(const updater_feed* feed, const char* installed_version) {
  if (!feed || !installed_version || VersionProblem(installed_version)) return 0;
  const updater_feed::Chain* chain = updater_client::FindChain(*feed, installed_version);
  return chain ? chain->size : 0;
}

int updater_feed_find(const updater_feed* feed, const char* installed_version,
                      const updater_package** package, updater_error* err) {
  if (package) *package = nullptr;
  return Guarded(err, [&]() -> Error {
    if (!feed) return Missing("feed");
    if (!installed_version) return Missing("installed version");
    if (!package) return Missing("place for the package");
    return updater_client::FindUpdate(*feed, installed_version, package);
  });
}

int updater_feed_find_for(const updater_feed* feed, const char* installed_version,
                          const char* update_dir, const updater_package** package,
                          updater_error* err) {
  if (package) *package = nullptr;
  return Guarded(err, [&]() -> Error {
    if (!feed) return Missing("feed");
    if (!installed_version) return Missing("installed version");
    if (!update_dir || !*update_dir) return Missing("update directory");
    if (!package) return Missing("place for the package");
    bool away = false;
    // The staged rollout is asked first. Null in place of a number leaves StagedAway with only the
    // update directory to judge by, whereas updater_feed_find_with_number hands over the caller's
    // own number.
    Error error = updater_client::StagedAway(*feed, installed_version, update_dir, nullptr, &away);
    // When the installation is staged away, `error` is still ok, so the caller gets UPDATER_OK
    // with a null package. Callers must therefore check the package as well as the result.
    if (!error.ok() || away) return error;
    return updater_client::FindUpdateFor(*feed, installed_version, update_dir, package);
  });
}

int updater_feed_find_with_number(const updater_feed* feed, const char* installed_version,
                                  const char* update_dir, uint32_t rollout_number,
                                  const updater_package** package, updater_error* err) {
  if (package) *package = nullptr;
  return Guarded(err, [&]() -> Error {
    if (!feed) return Missing("feed");
    if (!installed_version) return Missing("installed version");
    if (!package) return Missing("place for the package");
    bool away = false;
    // The number goes by address because null means that none was given, so 0 remains an ordinary
    // number. No update directory is passed here, even when the caller gave one, since the number
    // replaces it for this decision.
    Error error = updater_client::StagedAway(*feed, installed_version, "", &rollout_number, &away);
    if (!error.ok() || away) return error;
    // The update directory is optional here, unlike in updater_feed_find_for. Without one the
    // search is the plain FindUpdate, which depends on the feed and the installed version alone.
    if (!update_dir || !*update_dir) {
      return updater_client::FindUpdate(*feed, installed_version, package);
    }
    return updater_client::FindUpdateFor(*feed, installed_version, update_dir, package);
  });
}

int updater_download(const updater_feed* feed, const updater_package* package,
                     const char* update_dir, const char* trusted_key_file,
                     updater_progress_fn progress, void* user, updater_error* err) {
  return updater_download_with_result(feed, package, update_dir, trusted_key_file, progress, user,
                                      nullptr, err);
}

int updater_download_with_result(const updater_feed* feed, const updater_package* package,
                                 const char* update_dir, const char* trusted_key_file,
                                 updater_progress_fn progress, void* user,
                                 updater_download_result* result, updater_error* err) {
  // Zero has two meanings here: there is no `result`, or its struct_size was refused. The body
  // tells them apart by testing `result` as well, and reports the refusal from inside Guarded so
  // that it reaches `err`.
  const size_t writable =
      result ? WritableSize(result->struct_size, updater_client::kDownloadResultFirstSize,
                            sizeof *result)
             : 0;
  updater_download_result filled = UPDATER_DOWNLOAD_RESULT_INIT;
  // The result starts out naming the requested package, so it has a meaning even if the download
  // ends before Download names one.
  filled.package = package;
  return Guarded(err, [&]() -> Error {
    if (result && writable == 0) {
      return SizeRefused("updater_download_result", result->struct_size,
                         updater_client::kDownloadResultFirstSize);
    }
    // Copied before the remaining argument checks, so a call that fails on a missing feed or
    // directory, or through an exception, still leaves defined values in the caller's struct.
    if (result) updater_client::CopyOut(filled, result, writable);
    if (!feed) return Missing("feed");
    if (!package) return Missing("package");
    if (!update_dir || !*update_dir) return Missing("update directory");
    updater_client::Progress callback;
    callback.fn = progress;
    callback.user = user;
    updater_client::DownloadResult done;
    Error error = updater_client::Download(*feed, *package, update_dir, trusted_key_file,
                                           callback, &done);
    // This runs for a failed download too, so the caller learns which package was reached and
    // whether there was a fallback. If Download named no package, the values copied earlier stand.
    if (result && done.package) {
      filled.package = done.package;
      filled.fell_back = done.fell_back ? 1 : 0;
      updater_client::CopyOut(filled, result, writable);
    }
    return error;
  });
}

int updater_can_apply(const char* updater_program, const char* install_dir, int* access,
                      updater_error* err) {
  // Set before anything can fail, so a refused `err` or an exception cannot leave an old answer
  // that looks like permission.
  if (access) *access = UPDATER_ACCESS_NONE;
  return Guarded(err, [&]() -> Error {
    if (!access) return Missing("place for the answer");
    updater_client::Access judged;
    // The two paths are not checked here, since CheckAccess judges them itself. A user who may not
    // update gets UPDATER_ACCESS_NONE together with UPDATER_ERR_PERMISSION and the reason, so that
    // error is an answer as much as a failure. The absolute paths in `judged` are not passed on.
    Error error = updater_client::CheckAccess(updater_program, install_dir, &judged);
    *access = error.ok() ? judged.how : UPDATER_ACCESS_NONE;
    return error;
  });
}

int updater_launch(const char* updater_program, const char* update_dir, const char* install_dir,
                   const char* restart_dir, const char* const* restart_argv, updater_error* err) {
  // The process named is the one making this call. Use updater_launch_for when the application to
  // be updated runs under another pid.
  return updater_launch_for(getpid(), updater_program, update_dir, install_dir, restart_dir,
                            restart_argv, err);
}

int updater_launch_for(pid_t pid, const char* updater_program, const char* update_dir,
                       const char* install_dir, const char* restart_dir,
                       const char* const* restart_argv, updater_error* err) {
  return Guarded(err, [&]() -> Error {
    return updater_client::Launch(pid, updater_program, update_dir, install_dir, restart_dir,
                                  restart_argv);
  });
}

int updater_launch_with_options(const updater_launch_options* options,
                                const char* updater_program, const char* update_dir,
                                const char* install_dir, const char* restart_dir,
                                const char* const* restart_argv, updater_error* err) {
  return Guarded(err, [&]() -> Error {
    // Read as far as the caller's struct goes; what it does not have keeps its default.
    updater_launch_options read = UPDATER_LAUNCH_OPTIONS_INIT;
    // Null options mean the values of the INIT macro throughout.
    if (options) {
      const size_t readable = WritableSize(options->struct_size,
                                           updater_client::kLaunchOptionsFirstSize, sizeof read);
      if (readable == 0) {
        return SizeRefused("updater_launch_options", options->struct_size,
                           updater_client::kLaunchOptionsFirstSize);
      }
      // The copy starts behind struct_size, so `read` keeps its own size; this relies on
      // struct_size being the first member. If that member takes 8 bytes and the caller's struct
      // has 24, bytes 8 to 23 are copied and later fields keep their defaults.
      const size_t start = sizeof read.struct_size;
      std::memcpy(reinterpret_cast<unsigned char*>(&read) + start,
                  reinterpret_cast<const unsigned char*>(options) + start, readable - start);
    }
    // Other values are refused and not taken as true, so a struct filled with stray bytes is more
    // likely to be noticed than to select a process silently.
    if (read.wait_for_caller != 0 && read.wait_for_caller != 1) {
      return Fail(UPDATER_ERR_ARGUMENT, "wait_for_caller is " +
                                            std::to_string(read.wait_for_caller) + ", not 0 or 1");
    }
    // Checked in the field's own type, before the value is converted to int for Launch, so an
    // oversized number is refused and not changed by the conversion.
    if (read.trial_seconds > updater_client::kMaxTrialSeconds) {
      return Fail(UPDATER_ERR_ARGUMENT, "a trial of " + std::to_string(read.trial_seconds) +
                                            " s is longer than the longest, " +
                                            std::to_string(updater_client::kMaxTrialSeconds) +
                                            " s");
    }
    // With wait_for_caller set, the `pid` field is ignored, whatever it holds. Otherwise it is
    // passed on as given.
    const pid_t pid = read.wait_for_caller ? getpid() : read.pid;
    return updater_client::Launch(pid, updater_program, update_dir, install_dir, restart_dir,
                                  restart_argv, static_cast<int>(read.trial_seconds));
  });
}

int updater_confirm(updater_error* err) {
  return Guarded(err, [&]() -> Error { return updater_client::Confirm(); });
}

}  // extern "C"

namespace {

// updater_read_outcome and updater_read_state: the outcome is read into a struct of this
// library's own layout, then copied into the caller's as far as its struct_size allows (on
// failure too, as the reading leaves it).
int ReadOutcomeFor(const char* update_dir, const char* install_dir, updater_outcome* outcome,
                   bool detailed, updater_error* err) {
  return Guarded(err, [&]() -> Error {
    // A null `outcome` is allowed: the reading still takes place, and its result code is all the
    // caller gets.
    if (!outcome) return updater_client::ReadOutcome(update_dir, install_dir, nullptr, detailed);
    const size_t writable = WritableSize(outcome->struct_size, updater_client::kOutcomeFirstSize,
                                         sizeof *outcome);
    // Refused before the reading starts, so ReadOutcome does no work whose answer could not be
    // delivered.
    if (writable == 0) {
      return SizeRefused("updater_outcome", outcome->struct_size,
                         updater_client::kOutcomeFirstSize);
    }
    updater_outcome filled = UPDATER_OUTCOME_INIT;
    Error error = updater_client::ReadOutcome(update_dir, install_dir, &filled, detailed);
    updater_client::CopyOut(filled, outcome, writable);
    return error;
  });
}

}  // namespace

extern "C" {

int updater_read_outcome(const char* update_dir, const char* install_dir,
                         updater_outcome* outcome, updater_error* err) {
  // This function and updater_read_state differ only in the `detailed` flag, so a change to the
  // size handling in ReadOutcomeFor affects both.
  return ReadOutcomeFor(update_dir, install_dir, outcome, false, err);
}

int updater_read_state(const char* update_dir, const char* install_dir, updater_outcome* outcome,
                       updater_error* err) {
  return ReadOutcomeFor(update_dir, install_dir, outcome, true, err);
}

int updater_forget(const char* update_dir, updater_error* err) {
  return Guarded(err, [&]() -> Error {
    if (!update_dir || !*update_dir) return Missing("update directory");
    return updater_client::Forget(update_dir);
  });
}

int updater_clean(const char* update_dir, const char* install_dir, updater_error* err) {
  // Neither path is checked at this level, unlike in updater_forget; both reach Clean just as the
  // caller gave them, null included.
  return Guarded(err, [&]() -> Error { return updater_client::Clean(update_dir, install_dir); });
}

int updater_recover(const char* updater_program, const char* install_dir, char* report,
                    size_t report_size, updater_error* err) {
  return Guarded(err, [&]() -> Error {
    std::string text;
    Error error = updater_client::Recover(updater_program, install_dir, &text);
    // The report is copied before the error is returned, so a failed recovery can still say what
    // it did. Text that is too long is cut: with a report_size of 8, "recovered" arrives as
    // "recover" and a NUL. A null buffer or a size of 0 skips the copy but not the recovery.
    if (report && report_size > 0) std::snprintf(report, report_size, "%s", text.c_str());
    return error;
  });
}

}  // extern "C"
