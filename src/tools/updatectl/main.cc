// updatectl: the client library's steps as commands, for applications written in shell and for
// testing releases: check a feed, download an update, hand it to the updater, read the outcome.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "updater_client.h"

namespace {

// Exit codes.
constexpr int kExitOk = 0;
// General failure: the reason goes to standard error through Failed. Scripts test these numbers,
// so a change here breaks callers and must also be made in kIntroduction, which spells them out.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Returned by NoUpdate when the feed has nothing for this installation. It is apart from 0 so that
// a script can write "if updatectl download ..." and go on to apply only when a package is really
// there.
constexpr int kExitNothingToDo = 3;
// Kept apart from "nothing to do": the feed does have a newer release, but no update leads to it
// from VERSION, so asking again later with the same version does not help by itself.
constexpr int kExitUnreachable = 4;

// Goes to standard error after a missing or unknown command, and to standard output when help was
// asked for. A new command needs a line here, a help text of its own and a branch in main.
const char kSynopsis[] =
    "usage: updatectl check    [--update-dir DIR] APP VERSION FEED\n"
    "       updatectl download [--key PUBKEY] [--quiet] APP VERSION FEED UPDATE_DIR\n"
    "       updatectl apply    [--pid PID] UPDATER UPDATE_DIR INSTALL_DIR [RESTART_DIR COMMAND [ARG...]]\n"
    "       updatectl status   [--clean] UPDATE_DIR INSTALL_DIR\n"
    "       updatectl state    [--clean] UPDATE_DIR INSTALL_DIR\n"
    "       updatectl clean    UPDATE_DIR INSTALL_DIR\n"
    "       updatectl forget   UPDATE_DIR\n"
    "       updatectl recover  [--updater UPDATER] INSTALL_DIR\n"
    "       updatectl can-apply UPDATER INSTALL_DIR\n"
    "       updatectl confirm\n"
    "       updatectl [COMMAND] -h\n"
    "       updatectl --version\n"
    "check and download also take --channel NAME and --rollout-number N (see their -h);\n"
    "apply also takes --trial SECONDS, a trial update that the new version confirms with\n"
    "'updatectl confirm' (see apply -h).\n";

// Printed before the synopsis by the top-level help alone; a misuse shows just the synopsis, so
// that the error message is not pushed off the screen.
const char kIntroduction[] =
    "updatectl: checks a release feed, downloads and verifies an update, hands it to the updater\n"
    "and reads its outcome. FEED is an http:// or https:// URL, a file:// URL or a path to the\n"
    "release.json that 'tov release' writes. Exit status: 0 done, 1 failed (the reason is on\n"
    "standard error), 2 bad command line, 3 nothing to do (check, download: up to date),\n"
    "4 the release cannot be reached by an update from VERSION (check, download).\n";

// The first words listed here are what CanApply prints, for scripts to compare against, so the two
// must change together.
const char kCanApplyHelp[] =
    "usage: updatectl can-apply UPDATER INSTALL_DIR\n"
    "\n"
    "Tells whether this user can apply an update to INSTALL_DIR with the updater program UPDATER,\n"
    "before anything is downloaded. Prints one line:\n"
    "  direct      this user may write the installation: the updater runs as this user (exit 0)\n"
    "  privileged  root owns the installation, and its privileged entry point (updater-system\n"
    "              beside UPDATER) is installed with pkexec and a polkit action naming it:\n"
    "              'updatectl apply' runs it through pkexec, which asks for authorization\n"
    "              (exit 0)\n"
    "  cannot      no update can be applied by this user; the reason is on standard error\n"
    "              (exit 1). Offer no update then.\n";

// The options of the commands that use the network: what an https:// feed and its packages are
// trusted with.
#define UPDATECTL_TLS_HELP                                                                        \
  "\n"                                                                                            \
  "TLS: an https:// feed, its packages and their signatures are trusted as the system's CA\n"     \
  "certificates say, on every hop of a redirect (https:// only). --cacert FILE|DIR trusts the\n"   \
  "CA certificates of FILE (PEM) or of DIR (hashed: openssl rehash DIR) instead, such as a\n"      \
  "private CA. --pin sha256//BASE64 (repeated, or several joined with ';') requires the\n"        \
  "server's public key to be one of them as well (the base64 of the SHA-256 of its DER form;\n"   \
  "http:// is then refused). --cacert-env trusts, without --cacert, the CA certificates that\n"   \
  "CURL_CA_BUNDLE, or SSL_CERT_FILE and SSL_CERT_DIR, name; without it they are ignored. A\n"     \
  "certificate that is not trusted fails with 'the server's certificate is not trusted', a key\n" \
  "that matches no pin with 'the server's public key is none of the pins set'.\n"

// The text ends with UPDATECTL_TLS_HELP, which is a macro because the compiler joins neighbouring
// string literals but could not join a literal with a constant. The output lines described here
// are produced by Check, PrintChain, PrintReleaseContent and NoUpdate.
const char kCheckHelp[] =
    "usage: updatectl check [--update-dir DIR [--key PUBKEY]] [--channel NAME]\n"
    "                       [--rollout-number N] [--cacert FILE|DIR] [--pin PIN]...\n"
    "                       [--cacert-env] APP VERSION FEED\n"
    "\n"
    "Reads the feed of the application APP and tells which package would update an installation\n"
    "of VERSION: the delta made for VERSION, else the full package. With --update-dir, what the\n"
    "client learned there counts: a delta that failed to apply is not offered again (the full\n"
    "package is), and after the full package failed the check fails: the installation cannot be\n"
    "updated to that version (reinstall; see forget). With --key (a minisign public key file,\n"
    "which may hold several keys), the feed must carry its own signature by a trusted key\n"
    "(FEED.minisig, or FEED.KEYID.minisig), for APP, not expired, and not older than the\n"
    "newest feed accepted before with DIR (kept in DIR/updater-client.feed). FEED must be the\n"
    "feed of the channel NAME (default: stable). A staged release (tov release --rollout) is\n"
    "seen by this installation when its rollout number falls under the percentage: the number\n"
    "N (0 to 4294967295) given, or else the one drawn once in DIR; without either, every\n"
    "installation sees it. When no delta serves VERSION and the feed lists a chain of deltas\n"
    "for it, the update is the chain's first link (NEW is its version, short of the feed's), and\n"
    "a second line shows the chain: \"chain APP VERSION FEED_VERSION LINKS SIZE VERSION>V1\n"
    "V1>V2 ...\" (SIZE: the links' sizes summed). The updater applies one link per run; after\n"
    "the restart at V1 the feed is read again and serves V1. Prints one line:\n"
    "  update APP VERSION NEW KIND FILE SIZE      (exit 0)\n"
    "  up-to-date APP VERSION NEW                 (exit 3: the feed's version is not newer, or\n"
    "                                              a staged release does not reach it yet)\n"
    "  unreachable APP VERSION NEW MINIMUM        (exit 4: VERSION is older than the oldest\n"
    "                                              version that can update to NEW; the reason\n"
    "                                              is on standard error)\n"
    "and after an update line what the feed says of the release, each when it says it:\n"
    "  critical                                   the release is marked critical\n"
    "  notes-url URL                              where its release notes are\n"
    "  notes LINE                                 a line of its release notes (one per line;\n"
    "                                              control characters shown as ?)\n"
    UPDATECTL_TLS_HELP;

const char kDownloadHelp[] =
    "usage: updatectl download [--key PUBKEY] [--quiet] [--channel NAME] [--rollout-number N]\n"
    "                          [--cacert FILE|DIR] [--pin PIN]... [--cacert-env]\n"
    "                          APP VERSION FEED UPDATE_DIR\n"
    "\n"
    "Downloads the update for an installation of VERSION into UPDATE_DIR (made when missing):\n"
    "resumed where an earlier download stopped, checked against the feed's size and SHA-256,\n"
    "and, with --key (a minisign public key file), against its signature and the versions it\n"
    "names. With --key, the feed itself must be signed, current and not older than one seen\n"
    "before (see check). Only a package that passed every check becomes UPDATE_DIR/update.tov.\n"
    "A delta that fails a check, or that failed to apply before, is replaced by the full\n"
    "package (and 'full package instead of the delta: ...' goes to standard error); a version\n"
    "whose full package failed to apply is not downloaded again. Progress goes to standard\n"
    "error on a terminal (--quiet: never); Ctrl-C stops the download, and the next one\n"
    "resumes. --channel and --rollout-number are those of check (the rollout number is else\n"
    "the one drawn in UPDATE_DIR). Of a chain of deltas (see check), the first link is\n"
    "downloaded: NEW is its version. Prints\n"
    "  downloaded APP VERSION NEW                  (exit 0)\n"
    "  up-to-date APP VERSION NEW                  (exit 3)\n"
    "  unreachable APP VERSION NEW MINIMUM         (exit 4: nothing is downloaded)\n"
    UPDATECTL_TLS_HELP;

// The synopsis shows the options before UPDATER because Apply stops reading options at the first
// plain word. An option written later belongs to COMMAND, or counts as one of the words.
const char kApplyHelp[] =
    "usage: updatectl apply [--pid PID] UPDATER UPDATE_DIR INSTALL_DIR [RESTART_DIR COMMAND [ARG...]]\n"
    "\n"
    "Starts the updater program UPDATER on the update waiting in UPDATE_DIR for the installation\n"
    "INSTALL_DIR, and returns at once. The updater waits for the process PID (default: the\n"
    "process that runs updatectl, such as the calling script; 0: none) to end, applies the\n"
    "package, and then starts COMMAND with its ARGs, exactly as given, in RESTART_DIR. The\n"
    "updater runs in a session of its own with standard input, output and error on /dev/null\n"
    "(its log is UPDATE_DIR/update.log) and the umask 022. The caller exits after this command.\n"
    "Fails when no update waits (see status), or an updater is at work already.\n"
    "--trial SECONDS (1 to 3600; needs COMMAND): a trial update. The updater starts COMMAND, the\n"
    "new version, as its child and keeps the update only when the new version runs 'updatectl\n"
    "confirm' (or calls updater_confirm) within SECONDS; when it exits or is killed first, or the\n"
    "time passes, the updater undoes the update (failed 11) and starts COMMAND of the old release.\n";

const char kConfirmHelp[] =
    "usage: updatectl confirm\n"
    "\n"
    "Run by the new version of a trial update (see 'updatectl apply --trial'), which the updater\n"
    "started with the descriptor UPDATER_TRIAL_FD: confirms that it runs well, and returns once\n"
    "the updater has kept the update (prints 'confirmed: the update is kept'). Fails (exit 1) in\n"
    "a process that is not on trial, or when the updater is gone.\n";

// Lists the coarser states that updater_read_outcome gives. StateWord supplies the words for this
// command and for state alike, so renaming one there touches both help texts.
const char kStatusHelp[] =
    "usage: updatectl status [--clean] UPDATE_DIR INSTALL_DIR\n"
    "\n"
    "Reads what became of the last update and prints two lines: the state, then a sentence for\n"
    "the user. The state is one of\n"
    "  none           no update waits, and none has ended since the last clean\n"
    "  succeeded      the last update succeeded\n"
    "  failed N       the last update failed with code N; the installation is as it was\n"
    "  not-finished   an update was cut short or never started: run 'updatectl apply'\n"
    "  busy           an updater or a download is at work now\n"
    "  stuck [N]      the updater, which started this command's caller, could not finish the\n"
    "                 update (N: its run failed with code N): running it again at once would\n"
    "                 end the same way; it is not-finished again outside of such a restart\n"
    "--clean removes the package, its signature, the status and the manifest (the log is kept as\n"
    "update.log.1) after a succeeded or failed update, so that it is not applied again.\n"
    "'updatectl state' tells the finer states.\n";

const char kStateHelp[] =
    "usage: updatectl state [--clean] UPDATE_DIR INSTALL_DIR\n"
    "\n"
    "Like status, with the finer states: prints the state, then a sentence for the user.\n"
    "  none               no update waits, and none has ended since the last clean\n"
    "  succeeded          the last update succeeded\n"
    "  failed N           the last update failed with code N; the installation is as it was\n"
    "  pending            a downloaded package waits: run 'updatectl apply' (restart to update)\n"
    "  waiting            an updater waits for the application to exit, then updates\n"
    "  busy               an updater or a download is at work now\n"
    "  interrupted        the installation holds the updater's journal: run 'updatectl apply',\n"
    "                     or 'updatectl recover' when no package waits\n"
    "  needs-reinstall N  the full package failed (code N): this installation cannot be updated\n"
    "                     to that version; reinstall ('updatectl forget' drops this)\n"
    "  unreadable         update.status is empty or garbage: the outcome is unknown\n"
    "  stuck [N]          as for status\n"
    "  trial              this command runs in the new version of a trial update: run\n"
    "                     'updatectl confirm' once it runs well\n"
    "--clean cleans after succeeded, failed, needs-reinstall and unreadable.\n";

const char kCleanHelp[] =
    "usage: updatectl clean UPDATE_DIR INSTALL_DIR\n"
    "\n"
    "Removes the package, its signature, the status, the manifest and unfinished downloads from\n"
    "UPDATE_DIR and keeps the log as update.log.1; a package that was downloaded and never\n"
    "applied is dropped. What the outcome taught (a package that failed) is kept in\n"
    "UPDATE_DIR/updater-client.state. Refused while an update of INSTALL_DIR has not finished or\n"
    "an updater is at work.\n";

const char kForgetHelp[] =
    "usage: updatectl forget UPDATE_DIR\n"
    "\n"
    "Forgets the packages that failed to apply (kept in UPDATE_DIR/updater-client.state), so\n"
    "that check and download offer every package again (after a reinstall, say).\n";

const char kRecoverHelp[] =
    "usage: updatectl recover [--updater UPDATER] INSTALL_DIR\n"
    "\n"
    "Finishes an update of INSTALL_DIR that was cut short (the installation holds the updater's\n"
    "journal), without a package and without the application: runs the updater program UPDATER\n"
    "(default: INSTALL_DIR/updater) on an empty update directory of its own and waits for it.\n"
    "The installation is then exactly as before that update, or exactly as after it if it had\n"
    "committed. Prints what was done (or that nothing was to be done); fails when the journal\n"
    "stays, or an updater is at work.\n";

// Reports a misuse and returns the exit code, so that a caller can write "return Usage(...)". The
// problem is passed as an argument of "%s" and not as the format, so a percent sign in what the
// user typed is printed as it is.
int Usage(const std::string& problem, const char* help) {
  std::fprintf(stderr, "updatectl: %s\n%s", problem.c_str(), help);
  return kExitUsage;
}

// Turns a library error into a message and exit code 1. It releases nothing: a caller that holds
// an open feed has to free it itself, which is why Check and Download keep the result in a
// variable first.
int Failed(const updater_error& err) {
  std::fprintf(stderr, "updatectl: %s\n", err.message);
  return kExitFailed;
}

// Reads a command's arguments with the package tools' reader. Returns -1 when the command should
// run, else its exit code: 0 after help or the version, 2 on a bad option.
int Read(const std::vector<std::string>& args, const std::vector<tools::OptionSpec>& known,
         const char* help, tools::ReadLine* line, bool options_before_words = false) {
  *line = tools::ReadCommandLine(args, known, options_before_words);
  // The comma runs the print first and then yields the exit code. Help and version are looked at
  // before the problem, so a line that has both a help option and a mistake still prints the help
  // and ends with 0.
  if (line->help) return std::fputs(help, stdout), kExitOk;
  if (line->version) return tools::PrintVersion("updatectl"), kExitOk;
  // Only option mistakes are handled here. How many words a command takes is checked by the
  // command itself after this returns -1, because the numbers differ and apply takes an open-ended
  // list.
  switch (line->problem) {
    case tools::LineProblem::kNone: return -1;
    case tools::LineProblem::kUnknownOption: return Usage("unknown option " + line->option, help);
    case tools::LineProblem::kMissingValue: return Usage(line->option + " needs a value", help);
    case tools::LineProblem::kUnwantedValue: return Usage(line->option + " takes no value", help);
  }
  // Each case above returns, so this is reached only by a value outside the enumerators; it also
  // gives the function a return on its last path.
  return -1;
}

// The options of the commands that use the network.
const std::vector<tools::OptionSpec> kTlsOptions = {
    {"--cacert", "FILE|DIR"}, {"--pin", "PIN"}, {"--cacert-env", nullptr}};

// Takes the list by value and appends to that copy, so the shared kTlsOptions stays as it is and
// check and download accept the same TLS options.
std::vector<tools::OptionSpec> WithTlsOptions(std::vector<tools::OptionSpec> known) {
  known.insert(known.end(), kTlsOptions.begin(), kTlsOptions.end());
  return known;
}

// Sets the TLS trust that the options say. Returns -1 to go on, else the exit code: 2 for a pin
// that is no pin, 1 for a CA that cannot be used.
int SetTlsTrust(const tools::ReadLine& line, const char* help) {
  // Joins the repeated pins with ";", the separator that a single --pin value may already use:
  // "--pin A --pin B" and "--pin A;B" both give "A;B". No separator is put in while the result is
  // still empty.
  std::string pins;
  for (const std::string& pin : line.GetAll("--pin")) pins += (pins.empty() ? "" : ";") + pin;
  const std::string ca = line.Get("--cacert");
  // An empty value, as from an unset shell variable in --cacert "$CA", would become null below and
  // mean the system's certificates. It is refused so that a wish for a private CA does not
  // silently turn into the default trust.
  if (line.Has("--cacert") && ca.empty()) return Usage("--cacert needs a file or directory", help);
  // The same for pins: an empty list would be passed as null, and the connection would go ahead
  // without the pinning that the user asked for.
  if (line.Has("--pin") && pins.empty()) return Usage("--pin needs a pin", help);
  updater_error err = UPDATER_ERROR_INIT;
  const unsigned flags = line.Has("--cacert-env") ? UPDATER_TLS_ALLOW_ENVIRONMENT : 0;
  // The call takes no feed, so the trust has to be set before updater_feed_open_channel makes the
  // first connection. Check and Download both call this function ahead of it.
  int rc = updater_set_tls_trust(ca.empty() ? nullptr : ca.c_str(),
                                 pins.empty() ? nullptr : pins.c_str(), flags, &err);
  // A pin that is malformed is a mistake on the command line and ends with 2 and the help text; a
  // CA file that cannot be used is a failure of the run and ends with 1.
  if (rc == UPDATER_ERR_ARGUMENT) return Usage(err.message, help);
  if (rc != UPDATER_OK) return Failed(err);
  return -1;
}

// Prints one word for scripts on standard output and keeps the reason for a refusal on standard
// error, so that the word can be captured alone.
int CanApply(const std::vector<std::string>& args) {
  tools::ReadLine p;
  if (int done = Read(args, {}, kCanApplyHelp, &p); done >= 0) return done;
  if (p.words.size() != 2) return Usage("can-apply needs UPDATER INSTALL_DIR", kCanApplyHelp);
  updater_error err = UPDATER_ERROR_INIT;
  int access = UPDATER_ACCESS_NONE;
  if (updater_can_apply(p.words[0].c_str(), p.words[1].c_str(), &access, &err) !=
      UPDATER_OK) {
    // Flushed before Failed writes to standard error: when standard output is a file or pipe it is
    // buffered in full, and in a shared log the reason would otherwise come ahead of "cannot".
    std::printf("cannot\n");
    std::fflush(stdout);
    return Failed(err);
  }
  // Whatever access is not direct is reported as privileged. Another kind of access in the library
  // would need a branch of its own here, and a line in the help.
  if (access == UPDATER_ACCESS_DIRECT) {
    std::printf("direct\n");
  } else {
    std::printf("privileged\n");
  }
  return kExitOk;
}

// --channel and --rollout-number, checked. Returns -1 when they are good, else the exit code.
struct FeedChoice {
  std::string channel;
  // Tells a given number from none. The number alone cannot, since 0 is a valid rollout number.
  bool numbered = false;
  uint32_t number = 0;
};
// Fills `choice` from the options without touching the network, so a bad number is reported before
// a feed is fetched. The channel name is passed on as given; checking it is left to the call that
// opens the feed.
int ReadFeedChoice(const tools::ReadLine& p, const char* help, FeedChoice* choice) {
  choice->channel = p.Get("--channel");
  if (p.Has("--rollout-number")) {
    const std::string text = p.Get("--rollout-number");
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an error left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // The first character must be a digit because strtoull also takes spaces and signs, and
    // negates modulo 2^64: "-18446744073709551615" would read as 1. "12x" fails on *end, a number
    // too long for 64 bits on errno, and 4294967296 on the comparison with UINT32_MAX.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
        value > UINT32_MAX) {
      return Usage("--rollout-number needs a number from 0 to 4294967295, not " + text, help);
    }
    choice->numbered = true;
    choice->number = static_cast<uint32_t>(value);
  }
  return -1;
}

// The package for VERSION: with a given rollout number, or the update directory's, or none.
int FindPackage(const updater_feed* feed, const std::string& version,
                const std::string& update_dir, const FeedChoice& choice,
                const updater_package** package, updater_error* err) {
  // A number given on the command line takes the place of the one kept in the update directory.
  // The directory is still passed on when there is one, since the packages that failed there count
  // too.
  if (choice.numbered) {
    return updater_feed_find_with_number(feed, version.c_str(),
                                         update_dir.empty() ? nullptr : update_dir.c_str(),
                                         choice.number, package, err);
  }
  // With a directory the library can use the rollout number drawn there and what failed before;
  // without one the choice rests on the feed and the version alone. In each form a result of
  // UPDATER_OK with a null package means that there is nothing to install.
  return update_dir.empty()
             ? updater_feed_find(feed, version.c_str(), package, err)
             : updater_feed_find_for(feed, version.c_str(), update_dir.c_str(), package, err);
}

// The lines that are said of an update beyond its package (see check -h): nothing for a feed
// that says nothing more.
void PrintReleaseContent(const updater_feed* feed) {
  // Each item goes on a line of its own that starts with a fixed word, so a script can pick it out
  // and skip words it does not know.
  if (updater_feed_critical(feed)) std::printf("critical\n");
  // The dereference tests for an empty string: a feed without a URL prints no line at all.
  if (*updater_feed_notes_url(feed)) std::printf("notes-url %s\n", updater_feed_notes_url(feed));
  std::string notes = updater_feed_notes(feed);
  if (notes.empty()) return;
  // Drops one closing line break, so "a\nb\n" gives the two lines "a" and "b" and not a third,
  // empty one. Blank lines inside the notes are kept.
  if (notes.back() == '\n') notes.pop_back();
  std::string line;
  // Runs one step past the last character, so that the last line, which has no line break after
  // it, is printed by the same branch as the others. The end test comes first in the condition
  // below.
  for (size_t i = 0; i <= notes.size(); ++i) {
    if (i == notes.size() || notes[i] == '\n') {
      std::printf("notes %s\n", line.c_str());
      line.clear();
      continue;
    }
    // Where char is signed, the bytes of a UTF-8 character from 0x80 up would be negative, and the
    // test for values under 0x20 would turn each of them into "?".
    const unsigned char c = static_cast<unsigned char>(notes[i]);
    // The notes are UTF-8: a C1 control (U+0080 to U+009F) is 0xC2 and a second byte.
    const unsigned char next =
        i + 1 < notes.size() ? static_cast<unsigned char>(notes[i + 1]) : 0;
    // Both bytes become a single "?": 0xC2 0x9B (U+009B, which some terminals take as the start of
    // a control sequence) is replaced, while 0xC2 0xA0 (a no-break space) and 0xC3 0xA9 (an
    // accented e) pass unchanged. At the end of the text `next` is 0 and does not match.
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      line += '?';
      ++i;
      continue;
    }
    // The tab is the one control character let through. An escape (0x1B) becomes "?", so
    // "Fix\x1b[1m" prints as "Fix?[1m" and cannot change the terminal. The condition is the whole
    // "or" expression, as || binds tighter than ?:.
    line += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : notes[i];
  }
}

// An update that this installation does not get: up to date (exit 3), perhaps because a staged
// release does not reach it yet, or not reachable by an update (exit 4).
int NoUpdate(const updater_feed* feed, const std::string& app, const std::string& version,
             int rc, const updater_error& err) {
  // Check and Download call this both for UPDATER_ERR_UNREACHABLE and for success without a
  // package; `rc` tells the two apart. `err` is read only in the first case.
  if (rc == UPDATER_ERR_UNREACHABLE) {
    std::printf("unreachable %s %s %s %s\n", app.c_str(), version.c_str(),
                updater_feed_version(feed), updater_feed_minimum_version(feed));
    std::fflush(stdout);
    // Used for its message alone. Its return value of 1 is dropped, because this outcome has an
    // exit code of its own.
    Failed(err);
    return kExitUnreachable;
  }
  std::printf("up-to-date %s %s %s\n", app.c_str(), version.c_str(), updater_feed_version(feed));
  // The library's answer does not say here whether the version is current or the rollout holds it
  // back, so the hint appears for any feed under 100 percent and says "may". It goes to standard
  // error and leaves the result line as it is.
  if (updater_feed_rollout(feed) < 100) {
    std::fflush(stdout);
    std::fprintf(stderr, "updatectl: %s is rolled out to %d%% of the installations, which may "
                 "not include this one yet\n", updater_feed_version(feed),
                 updater_feed_rollout(feed));
  }
  return kExitNothingToDo;
}

// After the update line of a package that is the first link of a chain of deltas, the whole
// chain: "chain APP VERSION NEW LINKS SIZE BASE>V1 V1>V2 ...".
void PrintChain(const updater_feed* feed, const std::string& app, const std::string& version,
                const updater_package* package) {
  // Adds nothing for an ordinary update. It calls for VERSION's chain again instead of being told
  // of it, so the caller needs to pass the version it searched with.
  const size_t links = updater_feed_chain_length(feed, version.c_str());
  // The feed may list a chain although another package was chosen, such as the full one. Comparing
  // the pointers checks that the chosen package is the very entry the chain starts with.
  if (links == 0 || updater_feed_chain_link(feed, version.c_str(), 0) != package) return;
  std::printf("chain %s %s %s %zu %" PRIu64, app.c_str(), version.c_str(),
              updater_feed_version(feed), links, updater_feed_chain_size(feed, version.c_str()));
  // Links come in the order they are applied, each starting where the one before ended. Two links
  // of 100 and 200 bytes from 1.0 to 1.2 print "chain APP 1.0 1.2 2 300 1.0>1.1 1.1>1.2".
  for (size_t i = 0; i < links; ++i) {
    const updater_package* link = updater_feed_chain_link(feed, version.c_str(), i);
    std::printf(" %s>%s", link->base, link->version);
  }
  std::printf("\n");
}

// Checks the whole command line first, then sets the TLS trust, opens the feed and looks for a
// package. Nothing is downloaded beyond what opening the feed takes.
int Check(const std::vector<std::string>& args) {
  tools::ReadLine p;
  if (int done = Read(args,
                      WithTlsOptions({{"--update-dir", "DIR"}, {"--key", "PUBKEY"},
                                      {"--channel", "NAME"}, {"--rollout-number", "N"}}),
                      kCheckHelp, &p);
      done >= 0) {
    return done;
  }
  if (p.words.size() != 3) return Usage("check needs APP VERSION FEED", kCheckHelp);
  FeedChoice choice;
  if (int done = ReadFeedChoice(p, kCheckHelp, &choice); done >= 0) return done;
  // References into p.words, which stay valid because p lives to the end of the function and its
  // words are not changed.
  const std::string &app = p.words[0], &version = p.words[1], &location = p.words[2];
  const std::string update_dir = p.Get("--update-dir");
  const std::string key_path = p.Get("--key");
  // Whether a signed feed is older than one accepted before can be told only by comparing it with
  // a kept record, and the update directory is where that record lives.
  if (!key_path.empty() && update_dir.empty()) {
    return Usage("--key needs --update-dir, where the newest feed accepted is kept", kCheckHelp);
  }
  if (int done = SetTlsTrust(p, kCheckHelp); done >= 0) return done;
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  // The feed counts as not opened when this fails, so the early return frees nothing. From here on
  // each path has to reach updater_feed_free.
  if (updater_feed_open_channel(location.c_str(), app.c_str(), choice.channel.c_str(),
                                key_path.empty() ? nullptr : key_path.c_str(),
                                update_dir.c_str(), nullptr, nullptr, &feed,
                                &err) != UPDATER_OK) {
    return Failed(err);
  }
  const updater_package* package = nullptr;
  int rc = FindPackage(feed, version, update_dir, choice, &package, &err);
  int exit_code = kExitOk;
  // Success with a null package means up to date or not yet reached by the rollout. It must be
  // sorted out here, ahead of the last branch, which reads the package's fields.
  if (rc == UPDATER_ERR_UNREACHABLE || (rc == UPDATER_OK && !package)) {
    exit_code = NoUpdate(feed, app, version, rc, err);
  } else if (rc != UPDATER_OK) {
    exit_code = Failed(err);
  } else {
    // For a chain, package->version is the version of the first link, not the feed's. With 1.0>1.1
    // and 1.1>1.2 this line names 1.1, and the chain line after it names 1.2.
    std::printf("update %s %s %s %s %s %" PRIu64 "\n", app.c_str(), version.c_str(),
                package->version, package->kind == UPDATER_PACKAGE_FULL ? "full" : "delta",
                package->file, package->size);
    PrintChain(feed, app, version, package);
    PrintReleaseContent(feed);
  }
  // Comes after the printing, because the package was looked up in this feed and its strings are
  // used above.
  updater_feed_free(feed);
  return exit_code;
}

// Atomic because the signal handler writes it while the download reads it. It is not reset, which
// is enough for a process that runs one command.
std::atomic<bool> interrupted{false};
// Does no more than set the flag, since little else is allowed in a signal handler. The download
// notices at its next progress call.
void OnInterrupt(int) { interrupted = true; }

struct ProgressState {
  bool show = false;
  // A value that no percentage takes, so that the first call draws the line even at 0 percent.
  int last_percent = -1;
};

// Called by the library during the download with `user` pointing to the ProgressState in Download.
// Besides drawing progress it is the way to stop: a result other than 0 asks the library to end
// the download.
int OnProgress(void* user, uint64_t done, uint64_t total) {
  ProgressState* state = static_cast<ProgressState*>(user);
  if (state->show) {
    // A total of 0 counts as complete, which avoids a division by zero. Otherwise 512 of 2048
    // bytes gives 51200 / 2048 = 25.
    int percent = total ? static_cast<int>(done * 100 / total) : 100;
    // Redraws only when the whole number changes, so that a fast download does not flood the
    // terminal. The "\r" returns to the start of the same line, and Download ends that line with a
    // line break.
    if (percent != state->last_percent) {
      std::fprintf(stderr, "\rdownloading: %3d%% (%" PRIu64 " of %" PRIu64 " bytes)", percent, done,
                   total);
      state->last_percent = percent;
    }
  }
  // Outside the test of `show`, so that a quiet download can be interrupted as well.
  return interrupted ? 1 : 0;
}

// Follows the same steps as Check up to the choice of the package, then fetches it. The signals
// are taken over only for the fetch.
int Download(const std::vector<std::string>& args) {
  tools::ReadLine p;
  if (int done = Read(args,
                      WithTlsOptions({{"--quiet", nullptr}, {"--key", "PUBKEY"},
                                      {"--channel", "NAME"}, {"--rollout-number", "N"}}),
                      kDownloadHelp, &p);
      done >= 0) {
    return done;
  }
  if (p.words.size() != 4) {
    return Usage("download needs APP VERSION FEED UPDATE_DIR", kDownloadHelp);
  }
  FeedChoice choice;
  if (int done = ReadFeedChoice(p, kDownloadHelp, &choice); done >= 0) return done;
  if (int done = SetTlsTrust(p, kDownloadHelp); done >= 0) return done;
  const std::string &app = p.words[0], &version = p.words[1], &location = p.words[2],
                    &update_dir = p.words[3];
  const std::string key_path = p.Get("--key");
  // Null means that no signature is asked for. The same key is used for the feed and, further
  // down, for the package.
  const char* key = key_path.empty() ? nullptr : key_path.c_str();
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  if (updater_feed_open_channel(location.c_str(), app.c_str(), choice.channel.c_str(), key,
                                update_dir.c_str(), nullptr, nullptr, &feed,
                                &err) != UPDATER_OK) {
    return Failed(err);
  }
  const updater_package* package = nullptr;
  const int found = FindPackage(feed, version, update_dir, choice, &package, &err);
  // The same two cases as in Check. They leave before the signal handlers are set and before any
  // package is fetched.
  if (found == UPDATER_ERR_UNREACHABLE || (found == UPDATER_OK && !package)) {
    const int code = NoUpdate(feed, app, version, found, err);
    updater_feed_free(feed);
    return code;
  }
  if (found != UPDATER_OK) {
    updater_feed_free(feed);
    return Failed(err);
  }
  // Replaces the default action, which would kill the process, so that the library can stop in an
  // orderly way and the part already fetched can be resumed. SA_RESTART is not set, so a system
  // call that is waiting can return early and the flag is seen sooner. Until this point Ctrl-C
  // simply ends the program.
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ProgressState progress;
  // Drawn only when standard error is a terminal; in a log file the "\r" lines would pile up.
  progress.show = !p.Has("--quiet") && isatty(2);
  updater_download_result result = UPDATER_DOWNLOAD_RESULT_INIT;
  int rc = updater_download_with_result(feed, package, update_dir.c_str(), key, OnProgress,
                                        &progress, &result, &err);
  if (progress.show) std::fputc('\n', stderr);
  // After a fallback `package` still points to the delta that was chosen first; result.package is
  // the one that was fetched, so its file name is shown.
  if (result.fell_back) {
    std::fprintf(stderr, "updatectl: full package instead of the delta: %s\n", result.package->file);
  }
  int exit_code = kExitOk;
  if (rc != UPDATER_OK) {
    exit_code = Failed(err);
  } else {
    std::printf("downloaded %s %s %s\n", app.c_str(), version.c_str(), package->version);
  }
  updater_feed_free(feed);
  return exit_code;
}

int Apply(const std::vector<std::string>& args) {
  tools::ReadLine p;
  // The options end at the first word: the restart command's arguments are its own.
  if (int done = Read(args, {{"--pid", "PID"}, {"--trial", "SECONDS"}}, kApplyHelp, &p, true);
      done >= 0) {
    return done;
  }
  // Three words start an update without a restart, and five or more include RESTART_DIR and
  // COMMAND. Four would give a directory with nothing to start in it.
  if (p.words.size() < 3 || p.words.size() == 4) {
    return Usage("apply needs UPDATER UPDATE_DIR INSTALL_DIR [RESTART_DIR COMMAND [ARG...]]",
                 kApplyHelp);
  }
  // The parent is the script or application that ran this command, which is the process that must
  // be gone before files are replaced. updatectl itself ends at once, so waiting for its own id
  // would wait for nothing.
  pid_t pid = getppid();
  const std::string pid_text = p.Get("--pid");
  if (!pid_text.empty()) {
    char* end = nullptr;
    long value = std::strtol(pid_text.c_str(), &end, 10);
    // The comparison after the cast catches numbers that do not fit a pid_t: with 32 bits,
    // 4294967297 would become 1. It also catches the largest long, which strtol returns on
    // overflow, so errno need not be read. Text without digits leaves `end` at its first
    // character.
    if (*end != '\0' || value < 0 || value != static_cast<pid_t>(value)) {
      return Usage("--pid needs a process id, not " + pid_text, kApplyHelp);
    }
    pid = static_cast<pid_t>(value);
  }
  // Holds pointers into the strings of p.words, not copies, so p must outlive the launch and its
  // words must not change after this.
  std::vector<const char*> restart;
  const char* restart_dir = nullptr;
  if (p.words.size() > 4) {
    restart_dir = p.words[3].c_str();
    for (size_t i = 4; i < p.words.size(); ++i) restart.push_back(p.words[i].c_str());
    // The list ends with a null pointer, as an argv does. The words "U D I R cmd x" give {cmd, x,
    // null}.
    restart.push_back(nullptr);
  }
  updater_launch_options options = UPDATER_LAUNCH_OPTIONS_INIT;
  // The library's direct caller here is updatectl, not the application, so waiting for the caller
  // is turned off and the process id is given instead.
  options.wait_for_caller = 0;
  options.pid = pid;
  const std::string trial_text = p.Get("--trial");
  if (p.Has("--trial")) {
    char* end = nullptr;
    const long value = std::strtol(trial_text.c_str(), &end, 10);
    // Overflow needs no test of its own: strtol then returns the largest or smallest long, and
    // both lie outside 1 to 3600. An empty value is refused too, since the option was given.
    if (trial_text.empty() || *end != '\0' || value < 1 || value > 3600) {
      return Usage("--trial needs a number of seconds from 1 to 3600, not " + trial_text,
                   kApplyHelp);
    }
    // The list is empty only when no COMMAND was given, as otherwise it holds at least the command
    // and the closing null. A trial needs a program that can confirm.
    if (restart.empty()) return Usage("--trial needs a COMMAND to try", kApplyHelp);
    options.trial_seconds = static_cast<unsigned>(value);
  }
  updater_error err = UPDATER_ERROR_INIT;
  // Success means that the updater was started, not that the update went well; the outcome is read
  // later with status or state.
  if (updater_launch_with_options(&options, p.words[0].c_str(), p.words[1].c_str(),
                                  p.words[2].c_str(), restart_dir,
                                  restart.empty() ? nullptr : restart.data(), &err) != UPDATER_OK) {
    return Failed(err);
  }
  return kExitOk;
}

int Confirm(const std::vector<std::string>& args) {
  tools::ReadLine p;
  if (int done = Read(args, {}, kConfirmHelp, &p); done >= 0) return done;
  if (!p.words.empty()) return Usage("confirm takes no arguments", kConfirmHelp);
  updater_error err = UPDATER_ERROR_INIT;
  // Returns once the updater has answered, so the line below is printed only when the update has
  // really been kept.
  if (updater_confirm(&err) != UPDATER_OK) return Failed(err);
  std::printf("confirmed: the update is kept\n");
  return kExitOk;
}

// These words are what scripts compare, so they must stay as the help texts list them. A state
// without a case here reads as "none", so a state added to the library needs a case too.
const char* StateWord(int state) {
  switch (state) {
    case UPDATER_STATE_SUCCEEDED: return "succeeded";
    case UPDATER_STATE_FAILED: return "failed";
    case UPDATER_STATE_NOT_FINISHED: return "not-finished";
    case UPDATER_STATE_PENDING: return "pending";
    case UPDATER_STATE_INTERRUPTED: return "interrupted";
    case UPDATER_STATE_BUSY: return "busy";
    case UPDATER_STATE_WAITING: return "waiting";
    case UPDATER_STATE_STUCK: return "stuck";
    case UPDATER_STATE_NEEDS_REINSTALL: return "needs-reinstall";
    case UPDATER_STATE_UNREADABLE: return "unreadable";
    case UPDATER_STATE_TRIAL: return "trial";
    default: return "none";
  }
}

// status (the states of updater_read_outcome), state (`detailed`: those of updater_read_state)
// and clean.
int Status(const std::vector<std::string>& args, bool clean_only, bool detailed) {
  const char* help = clean_only ? kCleanHelp : detailed ? kStateHelp : kStatusHelp;
  tools::ReadLine p;
  std::vector<tools::OptionSpec> known;
  // clean takes no such option, so "clean --clean" is reported as an unknown option.
  if (!clean_only) known.push_back({"--clean", nullptr});
  if (int done = Read(args, known, help, &p); done >= 0) return done;
  if (p.words.size() != 2) return Usage("needs UPDATE_DIR INSTALL_DIR", help);
  const char* update_dir = p.words[0].c_str();
  const char* install_dir = p.words[1].c_str();
  updater_error err = UPDATER_ERROR_INIT;
  if (clean_only) {
    return updater_clean(update_dir, install_dir, &err) == UPDATER_OK ? kExitOk : Failed(err);
  }
  updater_outcome outcome = UPDATER_OUTCOME_INIT;
  // Both calls fill the same structure, so that printing and cleaning below are shared; they
  // differ in how fine the states are.
  int rc = detailed ? updater_read_state(update_dir, install_dir, &outcome, &err)
                    : updater_read_outcome(update_dir, install_dir, &outcome, &err);
  if (rc != UPDATER_OK) {
    return Failed(err);
  }
  // The code is printed where it says something: "failed 11", but a plain "stuck" when no failed
  // run is recorded (code 0). A script should therefore split the first line at the space.
  if (outcome.state == UPDATER_STATE_FAILED || outcome.state == UPDATER_STATE_NEEDS_REINSTALL ||
      (outcome.state == UPDATER_STATE_STUCK && outcome.code != 0)) {
    std::printf("%s %d\n%s\n", StateWord(outcome.state), outcome.code, outcome.message);
  } else {
    std::printf("%s\n%s\n", StateWord(outcome.state), outcome.message);
  }
  // Shows the outcome before cleaning starts, both because cleaning removes the files it was read
  // from and so that an error from cleaning follows it in a shared log.
  std::fflush(stdout);
  // Only these states are over. In any other, such as pending, busy or not-finished, --clean does
  // nothing and the command still ends with 0, so a waiting package or an unfinished update is not
  // dropped.
  bool final = outcome.state == UPDATER_STATE_SUCCEEDED || outcome.state == UPDATER_STATE_FAILED ||
               outcome.state == UPDATER_STATE_NEEDS_REINSTALL ||
               outcome.state == UPDATER_STATE_UNREADABLE;
  if (p.Has("--clean") && final && updater_clean(update_dir, install_dir, &err) != UPDATER_OK) {
    return Failed(err);
  }
  // Says that the outcome could be read, not that the update succeeded: a "failed" state ends with
  // 0 too, and the caller has to look at the first line.
  return kExitOk;
}

// Needs only the update directory, because the record of failed packages lives there and the
// installation is not looked at.
int Forget(const std::vector<std::string>& args) {
  tools::ReadLine p;
  if (int done = Read(args, {}, kForgetHelp, &p); done >= 0) return done;
  if (p.words.size() != 1) return Usage("forget needs UPDATE_DIR", kForgetHelp);
  updater_error err = UPDATER_ERROR_INIT;
  return updater_forget(p.words[0].c_str(), &err) == UPDATER_OK ? kExitOk : Failed(err);
}

int Recover(const std::vector<std::string>& args) {
  tools::ReadLine p;
  if (int done = Read(args, {{"--updater", "UPDATER"}}, kRecoverHelp, &p); done >= 0) return done;
  if (p.words.size() != 1) return Usage("recover needs INSTALL_DIR", kRecoverHelp);
  std::string updater = p.Get("--updater");
  // Falls back to the updater inside the installation: for /opt/app this is /opt/app/updater. An
  // empty --updater value is treated the same way.
  if (updater.empty()) updater = p.words[0] + "/updater";
  // Filled by updater_recover with the sentence to print; its size goes along so that the library
  // knows where to stop.
  char report[1024];
  updater_error err = UPDATER_ERROR_INIT;
  if (updater_recover(updater.c_str(), p.words[0].c_str(), report, sizeof report, &err) !=
      UPDATER_OK) {
    return Failed(err);
  }
  std::printf("%s\n", report);
  return kExitOk;
}

}  // namespace

// Picks the command by its first word and hands the rest to it. Each command returns its own exit
// code, which becomes that of the process.
int main(int argc, char** argv) {
  // Also guards the lines below: with fewer than two arguments argv[1] would be null and argv + 2
  // would lie past argv + argc.
  if (argc < 2) return Usage("no command given", kSynopsis);
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // These are recognised here only in place of a command. After a command name the same options
  // are handled by Read, with that command's own help.
  if (command == "--version") return tools::PrintVersion("updatectl"), kExitOk;
  if (command == "-h" || command == "--help") {
    std::fputs(kIntroduction, stdout);
    std::fputs(kSynopsis, stdout);
    return kExitOk;
  }
  if (command == "can-apply") return CanApply(args);
  if (command == "check") return Check(args);
  if (command == "download") return Download(args);
  if (command == "apply") return Apply(args);
  // The two flags are clean_only and detailed, in this order; swapping them would make state clean
  // the update directory instead of reading it.
  if (command == "status") return Status(args, false, false);
  if (command == "state") return Status(args, false, true);
  if (command == "clean") return Status(args, true, false);
  if (command == "forget") return Forget(args);
  if (command == "recover") return Recover(args);
  if (command == "confirm") return Confirm(args);
  return Usage("unknown command " + command, kSynopsis);
}
