/* updater_client.h: the application's side of an update, as a C library.
 *
 * An application that updates itself through the updater program does six things, each one call
 * here:
 *
 *   1. At start, updater_read_outcome(): what became of the last update. SUCCEEDED or FAILED: tell
 *      the user, then updater_clean(). NOT_FINISHED: an update was cut short (or is waiting); start
 *      the updater again with updater_launch() and exit. STUCK: the updater ran again and could
 *      not finish it; tell the user and go on.
 *   2. updater_can_apply(): before it offers or downloads an update, whether this user can apply
 *      one to the installation at all (directly, or through the privileged entry point for an
 *      installation that root owns). An application does not offer an update that cannot be
 *      applied; it may say why (the error's message).
 *   3. updater_feed_open(): read the release feed ("release.json", as "tov release" writes it)
 *      from an http:// or https:// URL or from a local file.
 *   4. updater_feed_find(): the package for the installed version: the delta made for exactly that
 *      version, else the full package; none when the feed's version is not newer.
 *   5. updater_download(): fetch it into the update directory, with resume, progress and
 *      cancellation; check its size, SHA-256 and (given a trusted key) its minisign signature and
 *      the versions it names. Only a package that passed every check becomes "update.tov" (and
 *      "update.tov.minisig").
 *   6. updater_launch(): start the updater on the installation with the application's restart
 *      command and its own process id; then the application exits. The updater waits for it to
 *      end, applies the package and starts the restart command. For an installation that needs
 *      the privileged entry point, the launcher asks for authorization (pkexec) and starts the
 *      restart command itself: the application's code is the same.
 *
 * Conventions:
 *   - Every function that can fail returns an updater_result (UPDATER_OK is 0) and, when `err` is
 *     not NULL, fills it: the same code and a one-line message naming the file or URL and the
 *     cause, meant to be shown to a user. On success err->code is UPDATER_OK and err->message "".
 *     Nothing is thrown and nothing is printed.
 *   - Only updater_feed_open() (with a URL) and updater_download() use the network.
 *   - Paths are file-system paths; relative ones are relative to the caller's working directory.
 *     Texts are NUL-terminated. Functions may be called from any thread; a feed is not changed
 *     after it is opened and may be read from several threads at once.
 *   - The structs that the caller allocates and the library fills (updater_error, updater_outcome,
 *     updater_download_result) grow: a later version of the library may append members to them,
 *     never change or remove one. Each begins with `struct_size`, which the caller sets to the
 *     size of the struct it was compiled with, through its init macro:
 *
 *         updater_error err = UPDATER_ERROR_INIT;
 *         updater_outcome outcome = UPDATER_OUTCOME_INIT;
 *
 *     The library writes no byte past `struct_size` (and never writes `struct_size` itself), so
 *     code built with this header runs with a later library, and code built with a later header
 *     runs with this one (the members this one does not know are left as they were). A
 *     struct_size of 0 stands for the first layout of the struct (the one of version 1.0.0 of
 *     this header), so that `updater_error err = {0};` works as before. A struct_size that is not
 *     0 and smaller than the first layout is refused with UPDATER_ERR_ARGUMENT before anything
 *     is done; for the updater_error itself nothing can then be written: only the result tells.
 *   - updater_package and updater_feed are allocated by the library and only pointed to: they too
 *     may gain members at the end, so a caller never allocates one, nor copies one by value.
 */
#ifndef UPDATER_CLIENT_H
#define UPDATER_CLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define UPDATER_CLIENT_API __attribute__((visibility("default")))
#else
#define UPDATER_CLIENT_API
#endif

/* The version of the library this header describes. Functions are only ever added; code built
 * with this header runs with the same or a later library of the same major version (the shared
 * library's SONAME), which updater_client_version() tells at run time. */
#define UPDATER_CLIENT_VERSION_MAJOR 1
#define UPDATER_CLIENT_VERSION_MINOR 1
#define UPDATER_CLIENT_VERSION_PATCH 0
/* One number to compare: 10000 * MAJOR + 100 * MINOR + PATCH. */
#define UPDATER_CLIENT_VERSION_NUMBER                                      \
  (10000 * UPDATER_CLIENT_VERSION_MAJOR + 100 * UPDATER_CLIENT_VERSION_MINOR + \
   UPDATER_CLIENT_VERSION_PATCH)

/* The version of the library in use, as "MAJOR.MINOR.PATCH" (static text); the numbers go to
 * *major, *minor and *patch, each of which may be NULL. */
UPDATER_CLIENT_API const char* updater_client_version(int* major, int* minor, int* patch);

/* ---- Results and errors ---------------------------------------------------------------- */

typedef enum updater_result {
  UPDATER_OK = 0,
  UPDATER_ERR_ARGUMENT = 1,     /* a parameter is missing or unusable (NULL, not a version, no
                                   such program, nothing to apply...) */
  UPDATER_ERR_NO_MEMORY = 2,    /* memory could not be had */
  UPDATER_ERR_FILE = 3,         /* a local file or directory cannot be read, created, written or
                                   removed */
  UPDATER_ERR_NETWORK = 4,      /* the server cannot be reached, or the connection broke or
                                   stalled; a download resumes where it stopped when called again */
  UPDATER_ERR_HTTP = 5,         /* the server answered with an error (404, 500...) */
  UPDATER_ERR_FEED = 6,         /* the feed is not a release feed of format version 1, is for
                                   another application, or has no package for this version */
  UPDATER_ERR_SIZE = 7,         /* the package's size is not the size the feed lists */
  UPDATER_ERR_HASH = 8,         /* the package's SHA-256 is not the one the feed lists */
  UPDATER_ERR_SIGNATURE = 9,    /* the signature is missing, malformed, made by another key, does
                                   not match the package, or names other versions or another
                                   application than the package it came with */
  UPDATER_ERR_KEY = 10,         /* the trusted key file cannot be read or is not a minisign
                                   public key */
  UPDATER_ERR_CANCELLED = 11,   /* the progress callback asked to stop; a later download resumes */
  UPDATER_ERR_BUSY = 12,        /* an updater or another download is at work in the update
                                   directory or the installation */
  UPDATER_ERR_NOT_FINISHED = 13,/* an update has not finished: the updater must run again first */
  UPDATER_ERR_LAUNCH = 14,      /* the updater program cannot be started */
  UPDATER_ERR_STATUS = 15,      /* "update.status" holds something the updater does not write */
  UPDATER_ERR_REINSTALL = 16,   /* the full package of this version failed to apply to this
                                   installation already: it cannot be updated to it; reinstall,
                                   or wait for a newer version (see updater_forget) */
  UPDATER_ERR_SPACE = 17,       /* the update directory's file system has not enough free space
                                   for the package (the message says how much is needed) */
  UPDATER_ERR_PERMISSION = 18,  /* this user cannot apply an update to the installation, neither
                                   directly nor through the privileged entry point (the message
                                   says why): see updater_can_apply() */
  UPDATER_ERR_FEED_SIGNATURE = 19,/* read with a trusted key (updater_feed_open_signed()), the
                                   feed is refused: it is not signed, signed by no trusted key,
                                   does not match its signature, its signed comment names another
                                   application, version or channel, it has expired, or it is older
                                   than a feed accepted before (an old or stale feed served
                                   again) */
  UPDATER_ERR_CERTIFICATE = 20, /* an https:// server's certificate is not trusted: not issued by
                                   a trusted CA (the system's, or the application's: see
                                   updater_set_tls_trust()), expired, or not made out to the
                                   server's name; or the CA certificates to trust cannot be used
                                   (the message names them) */
  UPDATER_ERR_PIN = 21,         /* public-key pins are set (updater_set_tls_trust()) and the
                                   server's public key is none of them, or the location is not an
                                   https:// URL, where no key can be checked */
  UPDATER_ERR_UNREACHABLE = 22, /* the feed's release cannot be reached from the installed
                                   version by an update: the installation is older than the
                                   feed's minimum version. Update to an intermediate release
                                   first, or reinstall; nothing is downloaded */
  UPDATER_ERR_UNDONE = 23       /* this version was applied to this installation on trial and
                                   undone: its new version did not start here (see
                                   updater_launch_with_options()). Nothing of it is offered or
                                   downloaded again until the feed offers a newer version or
                                   updater_forget() is called */
} updater_result;

#define UPDATER_MESSAGE_SIZE 1024

typedef struct updater_error {
  size_t struct_size;                  /* set by the caller: see UPDATER_ERROR_INIT */
  int code;                            /* an updater_result */
  char message[UPDATER_MESSAGE_SIZE];  /* one line without a line end; "" after success */
} updater_error;

/* The initialiser of an updater_error: `updater_error err = UPDATER_ERROR_INIT;`. */
#define UPDATER_ERROR_INIT { sizeof(updater_error), 0, "" }

/* "UPDATER_ERR_HASH" for UPDATER_ERR_HASH, "UPDATER_ERR_<n>" for an unknown code. Static text. */
UPDATER_CLIENT_API const char* updater_result_name(int code);

/* Called while a package downloads, about once a second and whenever bytes arrive: `done` of
 * `total` bytes are here (a resumed download starts at what it already had). Return 0 to go on,
 * anything else to stop the download with UPDATER_ERR_CANCELLED; what has arrived is kept, so the
 * next updater_download() resumes. It may be called from the calling thread only. */
typedef int (*updater_progress_fn)(void* user, uint64_t done, uint64_t total);

/* ---- The release feed ------------------------------------------------------------------ */

typedef struct updater_feed updater_feed;

typedef enum updater_package_kind {
  UPDATER_PACKAGE_FULL = 0,  /* turns any earlier installation into `version` */
  UPDATER_PACKAGE_DELTA = 1  /* turns exactly an installation of `base` into `version` */
} updater_package_kind;

/* One package of a feed. Every pointer stays valid until the feed is freed. The library allocates
 * it: later versions may append members, so a caller only ever holds a pointer to one (never an
 * updater_package of its own, nor a copy by value). */
typedef struct updater_package {
  int kind;               /* an updater_package_kind */
  const char* version;    /* the version it installs: the feed's version; for a link of a chain
                             of deltas (see updater_feed_find()), the link's own version */
  const char* base;       /* a delta's base version; NULL for the full package */
  const char* file;       /* its file name in the feed's directory */
  uint64_t size;          /* its size in bytes */
  const char* sha256;     /* its SHA-256: 64 lower-case hex digits */
  const char* signature;  /* its signature's file name in the same directory; NULL if unsigned */
} updater_package;

/* Reads the release feed at `location` and checks that it is for the application `app`.
 *
 * `location` is an http:// or https:// URL (fetched with libcurl; redirects are followed, an
 * https feed only to https), a file:// URL or a local path. The feed must be a "tov-release-feed"
 * of format_version 1 whose "app" is `app`, whose version and base versions are versions, whose
 * file names are plain names in the feed's own directory, and whose hashes are SHA-256 in hex;
 * keys it does not know are ignored. Its optional keys of release notes, channel, critical flag,
 * minimum version and rollout must be usable when they are there (see updater_feed_notes()), and
 * its channel must be the default one (updater_feed_open_channel() reads another). The packages
 * are later fetched from the feed's directory (the URL up to its last "/", or the file's
 * directory). A package listed with a size beyond
 * 2 GiB (the format's limit) makes the feed unusable (FEED). The feed is at most 1 MiB, its
 * reading takes time linear in its size, and it is fetched within the time limit (see
 * updater_set_time_limits()).
 *
 * On success *feed is a new feed, to be freed with updater_feed_free(); on failure it is NULL.
 * An https:// feed is read with the TLS trust of the process (see updater_set_tls_trust()).
 * Errors: ARGUMENT, NO_MEMORY, FILE (a local feed cannot be read), NETWORK, HTTP, FEED,
 * CERTIFICATE, PIN. */
UPDATER_CLIENT_API int updater_feed_open(const char* location, const char* app,
                                         updater_feed** feed, updater_error* err);

/* updater_feed_open() with a progress callback (see updater_progress_fn; `total` is 0, unknown)
 * that may cancel the read of an http:// or https:// feed: CANCELLED. `progress` may be NULL.
 * Errors: those of updater_feed_open(), CANCELLED. */
UPDATER_CLIENT_API int updater_feed_open_with_progress(const char* location, const char* app,
                                                       updater_progress_fn progress, void* user,
                                                       updater_feed** feed, updater_error* err);

/* updater_feed_open_with_progress() for a feed that must carry its own signature. With
 * `trusted_key_file` (a minisign public key file, as for updater_download(); it may hold several
 * keys), the feed's signature is read beside it: "FEED.minisig" (FEED: the last component of
 * `location`, "release.json"), or, when that one is by a key the file does not hold,
 * "FEED.KEYID.minisig" of a key it holds (KEYID: 16 upper-case hex digits; a release signed by
 * two keys during a change of keys). The feed is refused with FEED_SIGNATURE unless
 *
 *   - a signature by a trusted key is there, and it verifies over the feed's exact bytes (when it
 *     does not, both are read once more: the publisher replaces one after the other);
 *   - its signed trusted comment, "tov-feed 1 app=APP version=V issued=SECONDS
 *     expires=SECONDS", names `app` and the feed's version;
 *   - it has not expired (expires is not before now);
 *   - it is not older than the newest feed accepted before with `update_dir`: a lower version,
 *     or the same version issued earlier, is refused. That feed's version and issue time are kept
 *     in `update_dir` ("updater-client.feed", one line, written anew and read without following
 *     a link; updater_clean() keeps it); `update_dir` is created (0700) when missing.
 *
 * With `trusted_key_file` NULL this is updater_feed_open_with_progress() (`update_dir` unused).
 * The feed must be of the default channel, "stable" (see updater_feed_open_channel()).
 * Errors: those of updater_feed_open_with_progress(), KEY (the key file cannot be used),
 * FEED_SIGNATURE; FILE also for a record in `update_dir` that cannot be read (remove it). */
UPDATER_CLIENT_API int updater_feed_open_signed(const char* location, const char* app,
                                                const char* trusted_key_file,
                                                const char* update_dir,
                                                updater_progress_fn progress, void* user,
                                                updater_feed** feed, updater_error* err);

/* updater_feed_open_signed() for the feed of the channel `channel` ("beta", say; NULL, "" or
 * "stable": the default channel, as the other calls read). A release has one feed per channel,
 * each published in a directory of its own (docs/release-feed.md, "Channels"); `location` is the
 * channel's feed. A feed of another channel is refused: FEED without a key (its "channel" is
 * another), FEED_SIGNATURE with one (its signed comment names another channel, or its channel
 * and its signed comment differ), so that a feed of one channel served in place of another's
 * (a beta release as stable) is not taken. With a key, the newest feed accepted of a channel
 * other than the default one is kept in `update_dir` as "updater-client.CHANNEL.feed" (the
 * default channel's in "updater-client.feed"), so that moving between channels is no replay.
 * Errors: those of updater_feed_open_signed(); ARGUMENT also for a channel that is no channel's
 * name (1 to 32 lower-case letters, digits and "-", starting with a letter). */
UPDATER_CLIENT_API int updater_feed_open_channel(const char* location, const char* app,
                                                 const char* channel,
                                                 const char* trusted_key_file,
                                                 const char* update_dir,
                                                 updater_progress_fn progress, void* user,
                                                 updater_feed** feed, updater_error* err);

/* Sets the overall time limits of the network transfers of this process, in seconds: reading a
 * feed or a signature (default 120), and one download of a package (default 3600; a package that
 * took longer resumes at the next updater_download()). 0 restores a default. A transfer that
 * exceeds its limit fails with NETWORK ("it took longer than N s"); besides, a connection must be
 * made within 30 s, and a transfer that moves less than a byte a second for 60 s stalls (NETWORK).
 * Applies to the transfers that start afterwards, in every thread. */
UPDATER_CLIENT_API void updater_set_time_limits(unsigned feed_seconds, unsigned package_seconds);

/* ---- TLS trust ------------------------------------------------------------------------- */

/* A flag of updater_set_tls_trust(): honour the variables that name CA certificates for curl. */
#define UPDATER_TLS_ALLOW_ENVIRONMENT 1u

/* Sets what the https:// transfers of this process trust: the feed, its signatures, the packages
 * and their signatures alike, on every hop of a redirect (an https:// feed is followed to
 * https:// only), for every transfer that starts afterwards, in every thread.
 *
 *   - `ca_path`: a file of CA certificates (PEM), or a directory of them in OpenSSL's hashed form
 *     ("openssl rehash DIR"). The server's certificate must be issued by one of them: they
 *     replace the system's CA certificates (a private CA). NULL or "": the system's. A relative
 *     path is made absolute now; the certificates are read at each transfer.
 *   - `pins`: NULL or "", or public-key pins separated by ';' (at most 16), each "sha256//" and
 *     the base64 of the SHA-256 of a public key in DER form (the certificate's
 *     SubjectPublicKeyInfo), as libcurl's CURLOPT_PINNEDPUBLICKEY takes them:
 *
 *         openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der |
 *           openssl dgst -sha256 -binary | base64
 *
 *     The server's key must then be one of them, besides the certificate check. With pins only
 *     https:// URLs are fetched: an http:// feed fails with PIN (local files are read as ever).
 *   - `flags`: 0, or UPDATER_TLS_ALLOW_ENVIRONMENT: without `ca_path`, the CA certificates that
 *     curl's variables name are trusted instead of the system's, as the curl tool reads them:
 *     CURL_CA_BUNDLE (a file), else SSL_CERT_FILE (a file) and SSL_CERT_DIR (a hashed
 *     directory); read at each transfer, empty ones ignored. Without the flag (the default)
 *     these variables are ignored: an environment that the application does not control cannot
 *     change what it trusts. `ca_path` wins over them.
 *
 * updater_set_tls_trust(NULL, NULL, 0, err) restores the default: the system's CA certificates,
 * no pin, no variable. Transfers refused by this trust fail with CERTIFICATE or PIN.
 * Errors: ARGUMENT (a pin not of this form, too many pins, an unknown flag), FILE (`ca_path` is
 * neither a readable file nor a directory); the trust then stays as it was. */
UPDATER_CLIENT_API int updater_set_tls_trust(const char* ca_path, const char* pins,
                                             unsigned flags, updater_error* err);

/* Frees a feed and everything read from it. NULL is allowed. */
UPDATER_CLIENT_API void updater_feed_free(updater_feed* feed);

/* The feed's application name and the version every package of it installs. */
UPDATER_CLIENT_API const char* updater_feed_app(const updater_feed* feed);
UPDATER_CLIENT_API const char* updater_feed_version(const updater_feed* feed);

/* The feed's packages, in its order (the full package first). NULL past the end. */
UPDATER_CLIENT_API size_t updater_feed_package_count(const updater_feed* feed);
UPDATER_CLIENT_API const updater_package* updater_feed_package(const updater_feed* feed,
                                                               size_t index);

/* What the feed says of its release beyond the packages (the feed's optional keys; see
 * docs/release-feed.md). A feed without them reads as the defaults given here.
 *
 *   updater_feed_notes()            the release notes as UTF-8 text (lines end with LF), "" when
 *                                   the feed has none. Text from the publisher: show it as text
 *   updater_feed_notes_url()        an http:// or https:// URL of the notes, "" when none
 *   updater_feed_channel()          the feed's channel: "stable" (the default) or another name
 *                                   of lower-case letters, digits and "-"
 *   updater_feed_critical()         1 when the publisher marked the release critical (an
 *                                   application may insist on it, or update without asking);
 *                                   otherwise 0
 *   updater_feed_minimum_version()  the oldest installed version that can update to this release,
 *                                   "" when any can (see UPDATER_ERR_UNREACHABLE)
 *   updater_feed_rollout()          the percentage of installations that see the release (a
 *                                   staged rollout), 0 to 100; 100 when it is not staged
 *
 * Texts stay valid until the feed is freed; a NULL feed gives "", 0 and 100. */
UPDATER_CLIENT_API const char* updater_feed_notes(const updater_feed* feed);
UPDATER_CLIENT_API const char* updater_feed_notes_url(const updater_feed* feed);
UPDATER_CLIENT_API const char* updater_feed_channel(const updater_feed* feed);
UPDATER_CLIENT_API int updater_feed_critical(const updater_feed* feed);
UPDATER_CLIENT_API const char* updater_feed_minimum_version(const updater_feed* feed);
UPDATER_CLIENT_API int updater_feed_rollout(const updater_feed* feed);

/* Finds the update for an installation of `installed_version`: when the feed's version is newer
 * (versions are ordered as Debian orders them: 1.9 < 1.10, 2.0~rc1 < 2.0), the delta whose base is
 * that version, else the first link of the chain of deltas that the feed lists for that version
 * (the feed's optional "chains"), else the full package. *package is NULL, with UPDATER_OK, when
 * the feed's version is not newer: there is nothing to do. When the feed names a minimum version
 * and the installed one is older, the release cannot be reached by an update: UNREACHABLE,
 * *package NULL. This call knows no installation's rollout number: it finds the package of a
 * staged release as if every installation saw it (see updater_feed_find_for() and
 * updater_feed_find_with_number()).
 *
 * A chain brings the installation to the feed's version through deltas of earlier releases, one
 * per run of the updater: its first link is a delta from `installed_version` to an intermediate
 * version (package->version is that version, not the feed's). Download and apply it as any
 * package; the application restarts at the intermediate version, reads the feed again and finds
 * the next link (the first link of that version's chain) or a delta of the feed's version. With a
 * trusted key, the link's signature must name exactly that intermediate version and base, as the
 * feed lists them (the updater checks them against the installed version too).
 * Errors: ARGUMENT (`installed_version` is not a version), FEED (no full package and no delta for
 * this version), UNREACHABLE. */
UPDATER_CLIENT_API int updater_feed_find(const updater_feed* feed, const char* installed_version,
                                         const updater_package** package, updater_error* err);

/* The chain of deltas the feed lists for an installation of `installed_version`: its number of
 * links (0 when there is none: a delta or the full package serves that version, or it is not a
 * version), its link `index` (NULL past the end; link 0 is what updater_feed_find() returns, and
 * the only one of them that updater_download() accepts: the next ones are the first links of the
 * chains of their own bases, after the restart), and the links' sizes summed. The pointers stay
 * valid until the feed is freed. */
UPDATER_CLIENT_API size_t updater_feed_chain_length(const updater_feed* feed,
                                                    const char* installed_version);
UPDATER_CLIENT_API const updater_package* updater_feed_chain_link(const updater_feed* feed,
                                                                  const char* installed_version,
                                                                  size_t index);
UPDATER_CLIENT_API uint64_t updater_feed_chain_size(const updater_feed* feed,
                                                    const char* installed_version);

/* The same, for the installation whose update directory is `update_dir`, with what the client
 * learned there from earlier outcomes (its file "updater-client.state"): a delta of the feed's
 * version that failed to apply with 4, 8 or 10 (a file that is not what the patch expects, corrupt
 * data, a version that does not fit) is not offered again: the full package is. When the full
 * package of the feed's version failed so too, the installation cannot be updated to it: REINSTALL
 * ("this installation cannot be updated to V: reinstall"), and updater_download() fetches nothing
 * of V, until the feed offers a newer version or updater_forget() is called. Other failures
 * (memory, a full disk, a lock, a signature) are not remembered: they may pass on the next try.
 * The first link of a chain whose version failed so as a delta is not offered again either: the
 * full package is.
 * A staged release (updater_feed_rollout() below 100) is seen only by the installations whose
 * rollout number falls under its percentage (see updater_rollout_number(), which draws the number
 * in `update_dir` the first time a staged release is met): the others get *package NULL with
 * UPDATER_OK, as when they are up to date. A critical release is staged like any other.
 * Errors: ARGUMENT, FEED, REINSTALL, UNREACHABLE, FILE (the rollout number cannot be read or
 * kept). */
UPDATER_CLIENT_API int updater_feed_find_for(const updater_feed* feed,
                                             const char* installed_version,
                                             const char* update_dir,
                                             const updater_package** package,
                                             updater_error* err);

/* updater_feed_find_for() with the installation's rollout number given by the application (for
 * one that keeps its own installation id: any number from 0 to 2^32 - 1, evenly spread over the
 * installations and the same at every call), instead of the one kept in `update_dir`. The
 * installation sees a release staged to P percent when number * 100 < P * 2^32. `update_dir` may
 * be NULL: then nothing learned from earlier outcomes counts (as with updater_feed_find()).
 * Errors: those of updater_feed_find_for(). */
UPDATER_CLIENT_API int updater_feed_find_with_number(const updater_feed* feed,
                                                     const char* installed_version,
                                                     const char* update_dir,
                                                     uint32_t rollout_number,
                                                     const updater_package** package,
                                                     updater_error* err);

/* The installation's rollout number (0 to 2^32 - 1): read from `update_dir`'s
 * "updater-client.rollout", or drawn (from the system's random source) and kept there when it is
 * not there yet, so that it stays the same for the installation. The file is created, 0600,
 * without following a link, and never replaced; `update_dir` is created (0700) when missing.
 * updater_clean() keeps it. Errors: ARGUMENT, NO_MEMORY, FILE (it cannot be kept, or is
 * damaged: remove it to draw anew). */
UPDATER_CLIENT_API int updater_rollout_number(const char* update_dir, uint32_t* number,
                                              updater_error* err);

/* Forgets what the client learned in `update_dir` about failed packages (after a reinstall, say),
 * so that every package is offered again. Errors: ARGUMENT, FILE, BUSY. */
UPDATER_CLIENT_API int updater_forget(const char* update_dir, updater_error* err);

/* ---- Downloading ------------------------------------------------------------------------ */


/* Downloads `package` (one of `feed`'s, or the first link of one of its chains: see
 * updater_feed_find()) into the directory `update_dir`, created (0700) when missing, and checks
 * it:
 *
 *   - it arrives under a temporary name; a download that stopped (a broken connection, a
 *     cancellation, a crash) resumes from where it stopped, with an HTTP Range request;
 *   - its size and SHA-256 must be the ones the feed lists;
 *   - its signature file, when the feed lists one, is fetched as well. With `trusted_key_file`
 *     (the path of a minisign public key, as "minisign -G" writes it; NULL for none) the signature
 *     is required and must be valid for the package and made by that key, and its signed trusted
 *     comment must name the feed's application, the package's version, its kind and, for a
 *     delta, its base version. Without a key the signature is not checked here (the updater checks
 *     it when its own key is installed). The key file may hold several keys (`cat old.pub
 *     new.pub`): of a release signed by several keys (the feed's "signatures"), the signature by
 *     the first key the file holds is fetched and becomes "update.tov.minisig"; without a key,
 *     the package's "signature" (the first key's).
 *
 * The signature is fetched first: with a key, a signature made by another key, or one whose
 * comment names other versions, is refused before a byte of the package is fetched. Before the
 * package is fetched, the free space of `update_dir`'s file system must hold what is missing of it
 * plus a margin (1 MiB and 5% of its size): SPACE otherwise, with the bytes needed. A full disk
 * during the download (ENOSPC) removes the partial file (SPACE, the message says how much was
 * there). A download takes at most the package time limit (see updater_set_time_limits()).
 *
 * Only then does the package become "update.tov" and its signature "update.tov.minisig" in
 * `update_dir`, replacing any earlier package and removing an earlier "update.status". A package
 * that fails a check is deleted. When a delta fails a check (size, hash or signature), the full
 * package is downloaded and checked in its place, and `progress` starts again from 0.
 *
 * `progress` may be NULL; `user` is passed to it.
 * A delta of a version whose delta failed to apply before is replaced by the full package, and
 * nothing is fetched of a version whose full package failed to apply (REINSTALL): see
 * updater_feed_find_for().
 * The package and its signature are fetched with the TLS trust of the process, as the feed is
 * (see updater_set_tls_trust()).
 * Errors: ARGUMENT, NO_MEMORY, FILE, NETWORK, HTTP, SIZE, HASH, SIGNATURE, KEY, CANCELLED, BUSY
 * (another download or an updater is at work in `update_dir`), SPACE, REINSTALL, CERTIFICATE,
 * PIN. Nothing outside `update_dir` changes, whatever the result. */
UPDATER_CLIENT_API int updater_download(const updater_feed* feed, const updater_package* package,
                                        const char* update_dir, const char* trusted_key_file,
                                        updater_progress_fn progress, void* user,
                                        updater_error* err);

/* What updater_download_with_result() did. */
typedef struct updater_download_result {
  size_t struct_size;              /* set by the caller: see UPDATER_DOWNLOAD_RESULT_INIT */
  const updater_package* package;  /* the package that became update.tov (on failure: the one
                                      tried last); one of the feed's */
  int fell_back;                   /* 1 when the full package was fetched instead of the delta
                                      that was asked for (the delta failed a check, or failed to
                                      apply before); otherwise 0 */
} updater_download_result;

/* The initialiser of an updater_download_result. */
#define UPDATER_DOWNLOAD_RESULT_INIT { sizeof(updater_download_result), NULL, 0 }

/* updater_download(), reporting which package it fetched in *result (when not NULL). */
UPDATER_CLIENT_API int updater_download_with_result(const updater_feed* feed,
                                                    const updater_package* package,
                                                    const char* update_dir,
                                                    const char* trusted_key_file,
                                                    updater_progress_fn progress, void* user,
                                                    updater_download_result* result,
                                                    updater_error* err);

/* ---- Who can apply an update ------------------------------------------------------------ */

typedef enum updater_access {
  UPDATER_ACCESS_DIRECT = 0,      /* this user may write the installation: the updater runs as
                                     this user */
  UPDATER_ACCESS_PRIVILEGED = 1,  /* root owns the installation: the updater runs as root through
                                     the privileged entry point "updater-system" beside the
                                     updater program, started with pkexec (the user authorizes
                                     it), and the restart command runs as this user */
  UPDATER_ACCESS_NONE = 2         /* no update can be applied by this user (see the error) */
} updater_access;

/* Tells whether this process's user can apply an update to the installation `install_dir` with
 * the updater program `updater_program`, before anything is downloaded:
 *
 *   - DIRECT when this user may create, replace and remove files in the installation directory
 *     and in every directory below it (symbolic links not followed), as the updater, running as
 *     this user, must;
 *   - PRIVILEGED when the installation directory is not writable by this user, and everything
 *     that the privileged entry point requires is there: the updater program stands in
 *     `install_dir` itself (the entry point updates the directory it is installed in),
 *     "updater-system", the updater and its trusted key ("updater.pub" for "updater") stand
 *     beside it as regular files of root's that neither group nor others may write, the
 *     installation and every directory above it belong to root and are not writable by group or
 *     others, /usr/bin/pkexec is installed, and a polkit action file in
 *     /usr/share/polkit-1/actions names the entry point's path;
 *   - NONE otherwise, with the error PERMISSION and its reason: a read-only file system, a
 *     directory of the installation that this user cannot write while the installation directory
 *     is writable, an installation that belongs to another user, the missing entry point, key,
 *     pkexec or polkit action, an unsafe directory above the installation...
 *
 * `*access` (an updater_access) is set in every case, NONE on every error. Changes nothing.
 * updater_launch() makes the same judgement. Errors: ARGUMENT (a path is missing or names
 * nothing), FILE, PERMISSION. */
UPDATER_CLIENT_API int updater_can_apply(const char* updater_program, const char* install_dir,
                                         int* access, updater_error* err);

/* ---- Handing over to the updater -------------------------------------------------------- */

/* Starts the updater program `updater_program` on the update waiting in `update_dir` for the
 * installation `install_dir`, as
 *
 *     cd INSTALL_DIR && UPDATER -- UPDATE_DIR PID [RESTART_DIR RESTART_ARGV...]
 *
 * with the paths made absolute and PID the calling process's id. The caller must then exit soon:
 * the updater waits for it to end before it changes any file. When the update is over (succeeded
 * or failed), the updater starts restart_argv in `restart_dir` (NULL: `install_dir`);
 * restart_argv[0] is the program, not searched in PATH (a relative path is relative to
 * `restart_dir`), and the array ends with NULL. Every argument reaches it exactly as given, options
 * of the updater's toolkit (--display, --name...) and "--" included: the "--" before UPDATE_DIR
 * ends the options that the updater takes for itself. restart_argv NULL: nothing is started
 * afterwards.
 *
 * The updater belongs to no terminal: it runs in a session of its own (a terminal that closes, or
 * a Ctrl-C there, does not reach the update), with standard input, output and error on /dev/null
 * (it writes its log in `update_dir`; the restart command inherits them), the umask 022, and the
 * caller's environment. No other descriptor, no blocked signal and no ignored signal reaches it,
 * and it is not the caller's child (the caller has no process to reap). Before it starts, the
 * status of a finished run that is older than the waiting package is removed (the log stays), so
 * that it cannot be read as the outcome of this run.
 *
 * An installation that needs the privileged entry point (PRIVILEGED, see updater_can_apply()) is
 * updated the same way from the caller's side: the process started in the caller's place runs
 *
 *     /usr/bin/pkexec INSTALL_DIR/updater-system UPDATE_DIR PID
 *
 * (pkexec asks the user to authorize it; the entry point waits for PID, runs the updater as root
 * and starts nothing afterwards), waits for it to end, and then starts restart_argv itself, as
 * this user, in `restart_dir`, with NO_EM_RESTART set to the empty value, as the updater would.
 * When pkexec or the entry point refuses (authorization dismissed or denied, pkexec's own error,
 * the entry point's refusal: a non-zero exit), the package stays, a note of the cause is left in
 * `update_dir` ("updater-client.refused"), and the restart command is started all the same: in
 * it, updater_read_outcome() reports STUCK with that cause, so the application is not asked
 * again at once; the user's next start of it reads NOT_FINISHED (PENDING) and asks once more.
 * A launch, a download and updater_clean() remove the note. pkexec killed by a signal (the
 * session ends) starts nothing. An installation that no user can update (NONE) gets the updater
 * as this user, which fails and reports it ("failed: 7") as before.
 *
 * Refused before anything starts: no waiting update (UPDATER_ERR_ARGUMENT; see
 * updater_read_outcome: the state must be NOT_FINISHED, or STUCK, which the files alone do not
 * tell from it), an updater already at work (BUSY), and an updater program or restart program that
 * does not exist or cannot be executed (ARGUMENT).
 * Errors: ARGUMENT, NO_MEMORY, FILE, BUSY, LAUNCH. */
UPDATER_CLIENT_API int updater_launch(const char* updater_program, const char* update_dir,
                                      const char* install_dir, const char* restart_dir,
                                      const char* const* restart_argv, updater_error* err);

/* The same, for a launcher that acts for another process: the updater waits for `pid` (for
 * example a shell script's) instead of the caller; 0 means that it waits for no process. */
UPDATER_CLIENT_API int updater_launch_for(pid_t pid, const char* updater_program,
                                          const char* update_dir, const char* install_dir,
                                          const char* restart_dir,
                                          const char* const* restart_argv, updater_error* err);

/* How updater_launch_with_options() hands over. The caller allocates it and sets struct_size
 * through UPDATER_LAUNCH_OPTIONS_INIT; the library reads no byte past struct_size (0: this first
 * layout), so that members can be appended. */
typedef struct updater_launch_options {
  size_t struct_size;     /* set by the caller: see UPDATER_LAUNCH_OPTIONS_INIT */
  int wait_for_caller;    /* 1 (the default): the updater waits for the calling process to end;
                             0: it waits for `pid` instead (0: for no process) */
  pid_t pid;              /* with wait_for_caller 0: the process to wait for */
  unsigned trial_seconds; /* 0 (the default): an ordinary update. 1 to 3600: a trial update (see
                             updater_launch_with_options()) in which the new version has this
                             many seconds to call updater_confirm() */
} updater_launch_options;

/* The initialiser of an updater_launch_options: wait for the caller, no trial. */
#define UPDATER_LAUNCH_OPTIONS_INIT { sizeof(updater_launch_options), 1, 0, 0 }

/* updater_launch() with options (NULL: the defaults, which make it updater_launch()).
 *
 * With trial_seconds, the update is on trial: when it has been applied, the updater keeps the
 * old release's backups and its journal (in a "trial" state), starts restart_argv as its child
 * (as the same user as the restart command, in `restart_dir`, with NO_EM_RESTART set) instead of
 * replacing itself with it, and waits at most trial_seconds for that new version to call
 * updater_confirm() (or to run "updatectl confirm"). Confirmed: the backups and the journal go,
 * the status stays "succeeded", and the updater ends; the new version runs on. Not confirmed (the
 * new version exited or was killed before it confirmed, the time passed, or it could not be
 * started): the updater stops every process of the new version, rolls the installation back to
 * exactly the release before (its version record included), writes "failed: 11" and starts the
 * restart command of the old release; there updater_read_state() reports FAILED with code 11 and
 * the message "The update to version V was undone: the new version did not start: CAUSE...",
 * CAUSE naming the new version's exit status or signal, and that version is not offered again
 * (UPDATER_ERR_UNDONE). A trial cut short (the updater killed, the machine off) is undone by the
 * next run of the updater (updater_launch(), updater_recover()): a new version that never
 * confirmed is never kept. A trial needs restart_argv, and the updater to start it: an
 * installation that needs the privileged entry point is refused (ARGUMENT).
 * Errors: those of updater_launch(); ARGUMENT also for options that are out of range. */
UPDATER_CLIENT_API int updater_launch_with_options(const updater_launch_options* options,
                                                   const char* updater_program,
                                                   const char* update_dir,
                                                   const char* install_dir,
                                                   const char* restart_dir,
                                                   const char* const* restart_argv,
                                                   updater_error* err);

/* In the new version of an update on trial (updater_read_state() reports TRIAL): confirms that it
 * runs well. The updater started this process with a socket of its own as descriptor 3, named by
 * UPDATER_TRIAL_FD in the environment; only a process that holds it can confirm (a program that
 * this one starts and passes it to, such as "updatectl confirm", too). Returns once the updater
 * has committed the update (within 60 s); the descriptor is closed and UPDATER_TRIAL_FD removed
 * from the environment then, whatever the result (call it from the main thread, before other
 * threads read the environment). Errors: ARGUMENT (this process is not on trial),
 * NOT_FINISHED (the updater is gone or did not answer: the next run of the updater undoes the
 * update). */
UPDATER_CLIENT_API int updater_confirm(updater_error* err);

/* ---- After the restart ------------------------------------------------------------------ */

typedef enum updater_state {
  UPDATER_STATE_NONE = 0,          /* no update waits and none has ended since the last clean */
  UPDATER_STATE_SUCCEEDED = 1,     /* the last update succeeded */
  UPDATER_STATE_FAILED = 2,        /* the last update failed; the installation is as it was */
  UPDATER_STATE_NOT_FINISHED = 3,  /* an update was cut short, or a downloaded one was never
                                      started: call updater_launch() and exit */
  UPDATER_STATE_BUSY = 4,          /* an updater or a download is at work right now (an updater
                                      that waits for the application to exit is at work) */
  UPDATER_STATE_STUCK = 5,         /* the update has not finished, and the updater, which started
                                      this process after its run, could not finish it: starting it
                                      again now would end the same way. Tell the user (message
                                      says why; code and meaning too when the run left a status)
                                      and go on without updater_launch(); the next start by the
                                      user reads NOT_FINISHED and tries once more */
  /* The states below are reported by updater_read_state() only; updater_read_outcome() reports
     them as the older states named, so that callers written before them go on working. */
  UPDATER_STATE_PENDING = 6,       /* a downloaded package waits and no updater has run on it:
                                      restart to update (updater_launch(), then exit).
                                      Old: NOT_FINISHED */
  UPDATER_STATE_WAITING = 7,       /* an updater was started and waits for the application to exit
                                      before it changes anything: exit. Old: BUSY */
  UPDATER_STATE_INTERRUPTED = 8,   /* the installation holds the updater's journal: an update was
                                      cut short; run the updater again (updater_launch(), or
                                      updater_recover() without a package). Old: NOT_FINISHED */
  UPDATER_STATE_NEEDS_REINSTALL = 9, /* the full package of `version` failed to apply (after its
                                      delta, if any, failed too): this installation cannot be
                                      updated to it; reinstall the application. Nothing of that
                                      version is downloaded again until the feed offers a newer
                                      one or updater_forget() is called. `code` is the failure's
                                      N. Old: FAILED right after the run, NONE after the clean */
  UPDATER_STATE_UNREADABLE = 10,   /* "update.status" is empty or holds something else than the
                                      updater writes (a crash, a full disk): no outcome can be
                                      read; updater_clean() removes it. Old: the error STATUS */
  UPDATER_STATE_TRIAL = 11         /* this process is the new version of an update on trial: the
                                      updater started it and waits for it to confirm that it runs.
                                      Start up, then call updater_confirm() (nothing of the update
                                      directory is cleaned meanwhile: the updater holds it). Old:
                                      BUSY */
} updater_state;

typedef struct updater_outcome {
  size_t struct_size;     /* set by the caller: see UPDATER_OUTCOME_INIT */
  int state;              /* an updater_state */
  int code;               /* FAILED, and STUCK after a run that failed: the N of "failed: N"
                             in update.status; otherwise 0 */
  const char* meaning;    /* with a code: what N means, as the updater's documentation says
                             (static English text); otherwise "" */
  char version[65];       /* the version the package installs, from its signature's trusted
                             comment; "" when there is no readable signature */
  char message[UPDATER_MESSAGE_SIZE];  /* one sentence for the user */
} updater_outcome;

/* The initialiser of an updater_outcome. */
#define UPDATER_OUTCOME_INIT { sizeof(updater_outcome), 0, 0, NULL, "", "" }

/* Reads what became of the last update: "update.status" in `update_dir` ("succeeded" or
 * "failed: N") and the updater's journal ".updater-journal" in `install_dir`. An update has not
 * finished while the installation holds the journal, or while a package waits in `update_dir`
 * with no "update.status" (or with the status of a run that ended before the package was put
 * there: older than the package). Changes nothing.
 *
 * Such an update is NOT_FINISHED, except in a process that the updater started after its run
 * (the updater starts the restart command with NO_EM_RESTART set in its environment): there the
 * updater has just run and could not finish it, so it is STUCK, and starting the updater again
 * would only restart this process again, endlessly. The causes it names: the run failed and could
 * not take the installation back (a damaged journal, an installation that became read-only:
 * "update.status" is newer than the journal; code and meaning are its N), or the run left no
 * status at all (an update directory that the updater cannot write). So the updater is started
 * again at most once per start of the application by its user. An application that starts itself
 * again by other means than the updater removes NO_EM_RESTART from its environment first.
 * Errors: ARGUMENT, FILE, STATUS (update.status holds something else). */
UPDATER_CLIENT_API int updater_read_outcome(const char* update_dir, const char* install_dir,
                                            updater_outcome* outcome, updater_error* err);

/* Reads the state of the last update as updater_read_outcome() does, with the finer states that
 * this version of the library knows: PENDING and INTERRUPTED instead of NOT_FINISHED, WAITING
 * (an updater waits for the application to exit: it holds the installation's lock file
 * ".updater-lock" and has not opened its log yet) beside BUSY, NEEDS_REINSTALL (from what the
 * client learned: see updater_feed_find_for()) and UNREADABLE (no error). STUCK stays as it is.
 * A message for a failure names the cause that the updater's log gives (the line before its
 * "failed: N") and the log, "update.log" ("update.log.1" once updater_clean() moved it).
 *
 * The flow: SUCCEEDED, FAILED, NEEDS_REINSTALL, UNREADABLE: tell the user, then updater_clean().
 * PENDING, INTERRUPTED: updater_launch() and exit (INTERRUPTED without a package:
 * updater_recover()). WAITING: exit. BUSY: go on. STUCK: tell the user and go on. TRIAL (in the
 * new version of an update on trial only): start up, then updater_confirm().
 * Changes nothing. Errors: ARGUMENT, FILE. */
UPDATER_CLIENT_API int updater_read_state(const char* update_dir, const char* install_dir,
                                          updater_outcome* outcome, updater_error* err);

/* Cleans `update_dir` after an update has ended: removes the package, its signature, the status,
 * the manifest, patches left by an interrupted run and unfinished downloads, so that the
 * same update is never applied twice. The log "update.log" is kept as "update.log.1" (replacing
 * an older one), so that a message that points to it stays true. What the client learned from
 * the outcome (a package that failed: see updater_feed_find_for()) is recorded first, in the
 * update directory's "updater-client.state", which cleaning keeps. An unreadable status goes
 * too. A package that was downloaded and never applied is removed
 * as well (a way to drop it). Refused while an update has not finished (NOT_FINISHED: the
 * installation holds the updater's journal) or an updater or download is at work (BUSY). A
 * missing `update_dir` is already clean. The note of a refused launch through the privileged
 * entry point (see updater_launch()) goes as well. The installation's lock file ".updater-lock"
 * that a killed updater left behind goes too, where this process may remove it.
 * Errors: ARGUMENT, FILE, BUSY, NOT_FINISHED. */
UPDATER_CLIENT_API int updater_clean(const char* update_dir, const char* install_dir,
                                     updater_error* err);

/* Finishes an update of `install_dir` that was cut short (INTERRUPTED: the installation holds the
 * updater's journal) without a package and without the application: runs `updater_program` on an
 * empty update directory of its own, waits for it, and checks that the journal is gone. The
 * installation is then exactly as before that update, or, if it had committed, exactly as after
 * it. A line saying what was done (or that nothing was to be done) goes to `report` (`report_size`
 * bytes, may be 0). For a launcher in front of the application (see the README), before anything
 * else of the application runs. An installation that needs the privileged entry point (see
 * updater_can_apply()) is recovered by it: pkexec runs "INSTALL_DIR/updater-system SCRATCH 0"
 * (the user authorizes it), and a refusal fails with LAUNCH, naming the cause.
 * Errors: ARGUMENT, FILE, LAUNCH, NOT_FINISHED (the journal stays: the message says why), BUSY. */
UPDATER_CLIENT_API int updater_recover(const char* updater_program, const char* install_dir,
                                       char* report, size_t report_size, updater_error* err);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_CLIENT_H */
