/*
 * Turns a release feed's JSON into an updater_feed and picks the package that an installed version
 * should take. OpenFeed fetches the text and ParseFeed checks it, stopping at the first bad field.
 * The strings live in the feed's entries and chain links; each updater_package only points into
 * them, so these must stay unchanged while a package is in use. FindUpdate makes the choice, then
 * ApplyLessons and ApplyChainLessons, in that order, may swap it for the full package or withdraw
 * it after earlier failures. Packages are recognised by address, not by content.
 */
#include "feed.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/release_comment.h"
#include "common/version.h"
#include "json.h"
#include "signature/signature.h"
#include "lessons.h"
#include "update_dir.h"

namespace updater_client {

namespace {

// Upper-case digits are refused because the download compares this text, character by character,
// with a lower-case digest of its own.
bool IsLowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads the fields of one entry of "packages"; `where` is "packages[N]".
bool ReadEntry(const JsonValue& value, const std::string& where, updater_feed::Entry* entry,
               std::string* why) {
  if (value.type != JsonValue::kObject) {
    *why = where + " is not an object";
    return false;
  }
  const JsonValue* kind = value.Find("kind");
  if (!kind || kind->type != JsonValue::kString ||
      (kind->string != "full" && kind->string != "delta")) {
    *why = where + ".kind is not \"full\" or \"delta\"";
    return false;
  }
  // Only the two accepted words get this far, so whatever is not "full" is a delta.
  entry->kind = kind->string == "full" ? UPDATER_PACKAGE_FULL : UPDATER_PACKAGE_DELTA;
  const JsonValue* base = value.Find("base");
  if (entry->kind == UPDATER_PACKAGE_FULL) {
    // The field must be present and null: a full package that leaves "base" out is refused as
    // well.
    if (!base || base->type != JsonValue::kNull) {
      *why = where + ".base must be null for the full package";
      return false;
    }
  } else {
    if (!base || base->type != JsonValue::kString) {
      *why = where + ".base must be a version for a delta";
      return false;
    }
    if (const char* problem = VersionProblem(base->string.c_str())) {
      *why = where + ".base \"" + base->string + "\" " + problem;
      return false;
    }
    entry->base = base->string;
  }
  const JsonValue* file = value.Find("file");
  // The name is later joined to the feed's location and appears in messages, so it is checked
  // before it is stored.
  if (!file || file->type != JsonValue::kString || !IsPlainFileName(file->string)) {
    *why = where + ".file is not a plain file name";
    return false;
  }
  entry->file = file->string;
  const JsonValue* size = value.Find("size");
  // The sign is checked before the cast below, which would turn -1 into a huge unsigned size. Zero
  // is accepted.
  if (!size || size->type != JsonValue::kNumber || !size->integer || size->integer_value < 0) {
    *why = where + ".size is not a number of bytes";
    return false;
  }
  entry->size = static_cast<uint64_t>(size->integer_value);
  if (entry->size > kMaxPackageSize) {
    *why = where + ".size " + std::to_string(entry->size) +
           " is beyond the 2 GiB that a package may have";
    return false;
  }
  const JsonValue* sha256 = value.Find("sha256");
  if (!sha256 || sha256->type != JsonValue::kString || !IsLowerHex(sha256->string, 64)) {
    *why = where + ".sha256 is not 64 lower-case hex digits";
    return false;
  }
  entry->sha256 = sha256->string;
  const JsonValue* signature = value.Find("signature");
  // A signature with the same name as its package fails this test and, being a string and not
  // null, ends in the error below. An absent or null field leaves entry->signature empty, which
  // the views show as a null pointer.
  if (signature && signature->type == JsonValue::kString &&
      IsPlainFileName(signature->string) && signature->string != entry->file) {
    entry->signature = signature->string;
  } else if (signature && signature->type != JsonValue::kNull) {
    *why = where + ".signature is neither null nor a plain file name";
    return false;
  }
  // A release signed by several keys lists each signature with the id of its key.
  const JsonValue* signatures = value.Find("signatures");
  // Optional, and null counts as absent: the entry's list then stays empty and the single
  // "signature" is what remains for the download to use.
  if (signatures && signatures->type != JsonValue::kNull) {
    if (signatures->type != JsonValue::kArray || signatures->array.size() > kMaxTrustedKeys) {
      *why = where + ".signatures is not an array of at most " + std::to_string(kMaxTrustedKeys) +
             " signatures";
      return false;
    }
    for (size_t i = 0; i < signatures->array.size(); ++i) {
      const JsonValue& item = signatures->array[i];
      const std::string at = where + ".signatures[" + std::to_string(i) + "]";
      // Find is called only on an object; for any other type both pointers stay null and the
      // checks below refuse the item.
      const JsonValue* key_id = item.type == JsonValue::kObject ? item.Find("key_id") : nullptr;
      const JsonValue* name = item.type == JsonValue::kObject ? item.Find("file") : nullptr;
      unsigned char id[kMinisignKeyIdSize];
      if (!key_id || key_id->type != JsonValue::kString ||
          !ParseKeyIdFixed(key_id->string.data(), key_id->string.size(), id)) {
        *why = at + ".key_id is not 16 hex digits";
        return false;
      }
      if (!name || name->type != JsonValue::kString || !IsPlainFileName(name->string) ||
          name->string == entry->file) {
        *why = at + ".file is not a plain file name";
        return false;
      }
      // The id is kept as raw bytes, not as hex. The explicit length matters because a zero byte
      // within the id would otherwise cut the string short.
      entry->signatures.push_back(
          {std::string(reinterpret_cast<const char*>(id), sizeof id), name->string});
    }
  }
  return true;
}

// Reads the optional "chains" of the feed (whose "packages" are read already) into feed->chains:
// each chain for a base that no delta of the feed serves, its links joined version to version
// from the base to the feed's version, each link newer than its base, its "size" their sum.
bool ReadChains(const JsonValue& root, updater_feed* feed, std::string* why) {
  // Emptied before the early return, so that a feed without chains does not keep those of an
  // earlier parse into the same object.
  feed->chains.clear();
  const JsonValue* chains = root.Find("chains");
  if (!chains || chains->type == JsonValue::kNull) return true;
  if (chains->type != JsonValue::kArray || chains->array.size() > kMaxChains) {
    *why = "\"chains\" is not an array of at most " + std::to_string(kMaxChains) + " chains";
    return false;
  }
  for (size_t c = 0; c < chains->array.size(); ++c) {
    const JsonValue& item = chains->array[c];
    const std::string where = "chains[" + std::to_string(c) + "]";
    const JsonValue* base = item.type == JsonValue::kObject ? item.Find("base") : nullptr;
    const JsonValue* links = item.type == JsonValue::kObject ? item.Find("links") : nullptr;
    const JsonValue* size = item.type == JsonValue::kObject ? item.Find("size") : nullptr;
    if (!base || base->type != JsonValue::kString || VersionProblem(base->string.c_str())) {
      *why = where + ".base is not a version";
      return false;
    }
    // One link would be a plain delta, which belongs in "packages". The lower bound also ensures
    // that each stored chain has a packages[0], which FindUpdate and IsFirstChainLink use without
    // a check.
    if (!links || links->type != JsonValue::kArray || links->array.size() < 2 ||
        links->array.size() > kMaxChainLinks) {
      *why = where + ".links is not an array of 2 to " + std::to_string(kMaxChainLinks) +
             " links";
      return false;
    }
    // Together with the rule that each link is newer than its base, this makes the versions climb
    // strictly from the chain's base to the feed's version.
    if (CompareVersions(base->string.c_str(), feed->version.c_str()) >= 0) {
      *why = where + ".base " + base->string + " is not older than the feed's version " +
             feed->version;
      return false;
    }
    // A direct delta and a chain for the same base are never both accepted, so FindUpdate has no
    // choice to make between them.
    for (const updater_feed::Entry& entry : feed->entries) {
      if (entry.kind == UPDATER_PACKAGE_DELTA &&
          CompareVersions(entry.base.c_str(), base->string.c_str()) == 0) {
        *why = where + " is for " + base->string + ", which a delta of the feed serves";
        return false;
      }
    }
    // Compared as versions, not as text, as FindChain does; one base therefore leads to one chain
    // at most.
    for (const updater_feed::Chain& other : feed->chains) {
      if (CompareVersions(other.base.c_str(), base->string.c_str()) == 0) {
        *why = where + " is a second chain for " + base->string;
        return false;
      }
    }
    updater_feed::Chain chain;
    chain.base = base->string;
    // The version reached so far: the chain's base at first, then the version of each link once it
    // has been accepted.
    std::string from = base->string;
    for (size_t l = 0; l < links->array.size(); ++l) {
      const JsonValue& value = links->array[l];
      const std::string at = where + ".links[" + std::to_string(l) + "]";
      updater_feed::Entry link;
      // A link has the same fields as an entry of "packages" and passes the same checks; "version"
      // is extra and is read here. ReadEntry also accepts a full package, hence the test of the
      // kind that follows.
      if (!ReadEntry(value, at, &link, why)) return false;
      const JsonValue* version = value.Find("version");
      if (link.kind != UPDATER_PACKAGE_DELTA) {
        *why = at + " is not a delta";
        return false;
      }
      if (!version || version->type != JsonValue::kString ||
          VersionProblem(version->string.c_str())) {
        *why = at + ".version is not a version";
        return false;
      }
      // With links from A to B and from B to C, `from` is A for the first and B for the second; a
      // second link based on A would leave a gap and is refused.
      if (CompareVersions(link.base.c_str(), from.c_str()) != 0) {
        *why = at + ".base " + link.base + " is not " + from + ", where the chain stands then";
        return false;
      }
      if (CompareVersions(version->string.c_str(), link.base.c_str()) <= 0) {
        *why = at + ".version " + version->string + " is not newer than its base " + link.base;
        return false;
      }
      const bool last = l + 1 == links->array.size();
      // One comparison covers two mistakes: a last link that stops short of the feed's version,
      // and an earlier link that reaches it too soon. The message tells them apart by `last`.
      if ((CompareVersions(version->string.c_str(), feed->version.c_str()) == 0) != last) {
        *why = at + ".version " + version->string +
               (last ? " is not the feed's version " + feed->version
                     : " is the feed's version before the last link");
        return false;
      }
      from = version->string;
      // Must come before the move below, which leaves `link` without dependable contents.
      chain.size += link.size;
      chain.links.push_back(std::move(link));
      chain.versions.push_back(version->string);
    }
    // The sum has to be exact: links of 300 and 200 bytes need a "size" of 500. The negative test
    // comes before the cast, so that no negative number can pass as a large unsigned one.
    if (!size || size->type != JsonValue::kNumber || !size->integer ||
        size->integer_value < 0 || static_cast<uint64_t>(size->integer_value) != chain.size) {
      *why = where + ".size is not the sum of its links' sizes, " + std::to_string(chain.size);
      return false;
    }
    feed->chains.push_back(std::move(chain));
  }
  // The views, once no chain moves any more.
  for (updater_feed::Chain& chain : feed->chains) {
    // The views are built in the order of the links, so packages[l] belongs to links[l] and
    // versions[l]; EntryOf relies on that.
    chain.packages.clear();
    for (size_t l = 0; l < chain.links.size(); ++l) {
      const updater_feed::Entry& link = chain.links[l];
      updater_package package;
      package.kind = UPDATER_PACKAGE_DELTA;
      package.version = chain.versions[l].c_str();
      package.base = link.base.c_str();
      package.file = link.file.c_str();
      package.size = link.size;
      package.sha256 = link.sha256.c_str();
      package.signature = link.signature.empty() ? nullptr : link.signature.c_str();
      chain.packages.push_back(package);
    }
  }
  return true;
}

}  // namespace

// Accepts a single path component of 1 to 255 characters. Neither '/' nor '%' nor '?' is in the
// set, so the name cannot lead to another directory or change its meaning inside a URL; refusing a
// leading dot rules out "." and ".." as well as hidden files.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Fills `feed` as it goes, so after an error the object may be partly filled and its packages must
// not be used. The location is not set here: OpenFeed does that before it calls this.
Error ParseFeed(const std::string& text, const std::string& shown_as, const std::string& app,
                updater_feed* feed) {
  auto bad = [&](const std::string& why) {
    return Fail(UPDATER_ERR_FEED, shown_as + " is not a usable release feed: " + why);
  };
  JsonValue root;
  std::string why;
  if (!ParseJson(text, &root, &why)) return bad("not JSON: " + why);
  if (root.type != JsonValue::kObject) return bad("not a JSON object");
  const JsonValue* format = root.Find("format");
  if (!format || format->type != JsonValue::kString || format->string != "tov-release-feed") {
    return bad("its \"format\" is not \"tov-release-feed\"");
  }
  const JsonValue* format_version = root.Find("format_version");
  // The format and its version are checked before any other field, so that a later format is
  // reported as such and not as a damaged feed.
  if (!format_version || format_version->type != JsonValue::kNumber || !format_version->integer ||
      format_version->integer_value != 1) {
    return bad("its \"format_version\" is not 1 (a newer format needs a newer client)");
  }
  const JsonValue* feed_app = root.Find("app");
  if (!feed_app || feed_app->type != JsonValue::kString) return bad("it names no \"app\"");
  // Not reported through `bad`: the feed may be well formed, but it belongs to another
  // application.
  if (feed_app->string != app) {
    return Fail(UPDATER_ERR_FEED, shown_as + " is the release feed of \"" + feed_app->string +
                                      "\", not of \"" + app + "\"");
  }
  const JsonValue* version = root.Find("version");
  if (!version || version->type != JsonValue::kString) return bad("it names no \"version\"");
  if (const char* problem = VersionProblem(version->string.c_str())) {
    return bad("its version \"" + version->string + "\" " + problem);
  }
  const JsonValue* packages = root.Find("packages");
  if (!packages || packages->type != JsonValue::kArray || packages->array.empty()) {
    return bad("it has no \"packages\"");
  }
  if (!ReadFeedContent(root, version->string, &feed->content, &why)) return bad(why);
  feed->app = app;
  feed->version = version->string;
  // Cleared so that parsing twice into one object does not add up the entries of both feeds.
  feed->entries.clear();
  for (size_t i = 0; i < packages->array.size(); ++i) {
    updater_feed::Entry entry;
    if (!ReadEntry(packages->array[i], "packages[" + std::to_string(i) + "]", &entry, &why)) {
      return bad(why);
    }
    feed->entries.push_back(std::move(entry));
  }
  feed->packages.clear();
  // A second pass, made only when `entries` is complete: a growing vector moves its strings, and
  // pointers taken from c_str() earlier could dangle. It keeps the order, so packages[i] is the
  // view of entries[i].
  for (const updater_feed::Entry& entry : feed->entries) {
    updater_package package;
    package.kind = entry.kind;
    package.version = feed->version.c_str();
    package.base = entry.kind == UPDATER_PACKAGE_DELTA ? entry.base.c_str() : nullptr;
    package.file = entry.file.c_str();
    package.size = entry.size;
    package.sha256 = entry.sha256.c_str();
    package.signature = entry.signature.empty() ? nullptr : entry.signature.c_str();
    feed->packages.push_back(package);
  }
  // Comes last because the chains are checked against feed->version and the deltas in
  // feed->entries, both of which must be filled by now.
  if (!ReadChains(root, feed, &why)) return bad(why);
  return Error();
}

Error OpenFeed(const std::string& location_text, const std::string& app, updater_feed* feed,
               const Progress& progress, const std::string& channel) {
  // Checked before anything is fetched, so that a bad argument costs no transfer and is not blamed
  // on the feed.
  if (const char* problem = AppNameProblem(app.c_str())) {
    return Fail(UPDATER_ERR_ARGUMENT, "the application name \"" + app + "\" " + problem);
  }
  Error error = ParseLocation(location_text, &feed->location);
  if (!error.ok()) return error;
  std::string text;
  error = FetchSmall(feed->location, kMaxFeedSize, &text, progress);
  if (!error.ok()) return error;
  // Messages name the location as ParseLocation stored it, not the text the caller passed.
  error = ParseFeed(text, feed->location.text, app, feed);
  if (!error.ok()) return error;
  return CheckFeedChannel(*feed, channel);
}

// Returns the first full package in the feed's order, or null when it lists none; callers must
// handle the null.
const updater_package* FullPackage(const updater_feed& feed) {
  for (const updater_package& package : feed.packages) {
    if (package.kind == UPDATER_PACKAGE_FULL) return &package;
  }
  return nullptr;
}

const updater_feed::Chain* FindChain(const updater_feed& feed, const std::string& installed) {
  for (const updater_feed::Chain& chain : feed.chains) {
    if (CompareVersions(chain.base.c_str(), installed.c_str()) == 0) return &chain;
  }
  return nullptr;
}

// Compares addresses, so a copy of the package does not count. Later links are left out on
// purpose: each applies to the version its predecessor installs, not to the one installed now.
// Download uses this to refuse them.
bool IsFirstChainLink(const updater_feed& feed, const updater_package* package) {
  for (const updater_feed::Chain& chain : feed.chains) {
    if (package == &chain.packages[0]) return true;
  }
  return false;
}

// Leads from the C view back to the entry that owns its strings and holds what the view lacks,
// such as the list of signatures. Returns null for a package that is not stored in this very feed.
const updater_feed::Entry* EntryOf(const updater_feed& feed, const updater_package* package) {
  for (size_t i = 0; i < feed.packages.size(); ++i) {
    if (package == &feed.packages[i]) return &feed.entries[i];
  }
  for (const updater_feed::Chain& chain : feed.chains) {
    for (size_t i = 0; i < chain.packages.size(); ++i) {
      if (package == &chain.packages[i]) return &chain.links[i];
    }
  }
  return nullptr;
}

// Success with a null package means that there is nothing to install. Otherwise the order of
// preference is a delta from the installed version, then the first link of a chain, then the full
// package.
Error FindUpdate(const updater_feed& feed, const std::string& installed,
                 const updater_package** package) {
  *package = nullptr;
  if (const char* problem = VersionProblem(installed.c_str())) {
    return Fail(UPDATER_ERR_ARGUMENT, "the installed version \"" + installed + "\" " + problem);
  }
  // An installation newer than the feed counts as up to date too, so no downgrade is ever offered.
  if (CompareVersions(feed.version.c_str(), installed.c_str()) <= 0) return Error();
  if (Error unreachable = CheckReachable(feed, installed); !unreachable.ok()) return unreachable;
  for (const updater_package& candidate : feed.packages) {
    // The kind must be tested first: a full package has a null base, which must not reach the
    // comparison.
    if (candidate.kind == UPDATER_PACKAGE_DELTA &&
        CompareVersions(candidate.base, installed.c_str()) == 0) {
      *package = &candidate;
      return Error();
    }
  }
  // This package leads to the chain's first intermediate version, not to the feed's version, so
  // package->version differs from feed.version here.
  if (const updater_feed::Chain* chain = FindChain(feed, installed)) {
    *package = &chain->packages[0];
    return Error();
  }
  *package = FullPackage(feed);
  if (!*package) {
    return Fail(UPDATER_ERR_FEED, feed.location.text + " has no full package and no delta for " +
                                      installed + " (version " + feed.version + ")");
  }
  return Error();
}

}  // namespace updater_client

namespace updater_client {

// Rules on what is known about the feed's own version, from the broadest lesson to the narrowest.
// On an error *package is null; on success it is unchanged or the full package. `fell_back` may be
// null and is otherwise reset first, so this must run before ApplyChainLessons.
Error ApplyLessons(const updater_feed& feed, const Lessons& lessons,
                   const updater_package** package, bool* fell_back) {
  if (fell_back) *fell_back = false;
  if (!*package) return Error();
  // Looks at the feed's version and not at the package's, so even a chain link to an intermediate
  // version is withheld once the chain's end was undone here.
  if (lessons.Undone(feed.version)) {
    *package = nullptr;
    return Fail(UPDATER_ERR_UNDONE,
                "version " + feed.version + " was tried on this installation and undone: the new "
                "version did not start here; it is not offered again until a newer version is "
                "released");
  }
  // Applies when a delta was chosen as well: with the full package known to fail, no fallback is
  // left if the delta fails too.
  if (const Lessons::Failure* full = lessons.Failed(feed.version, UPDATER_PACKAGE_FULL)) {
    *package = nullptr;
    return Fail(UPDATER_ERR_REINSTALL,
                "this installation cannot be updated to " + feed.version +
                    ": reinstall (its full package failed to apply with code " +
                    std::to_string(full->code) + ")");
  }
  // For example, when the delta to the feed's version failed and the full package did not, the
  // choice becomes the full package and *fell_back true. Failures of a chain's intermediate
  // version are looked up under that version, in ApplyChainLessons.
  if ((*package)->kind == UPDATER_PACKAGE_DELTA &&
      lessons.Failed(feed.version, UPDATER_PACKAGE_DELTA)) {
    const updater_package* full = FullPackage(feed);
    if (!full) {
      *package = nullptr;
      return Fail(UPDATER_ERR_REINSTALL,
                  "this installation cannot be updated to " + feed.version +
                      ": reinstall (its delta failed to apply, and " + feed.location.text +
                      " has no full package)");
    }
    *package = full;
    if (fell_back) *fell_back = true;
  }
  return Error();
}

// FindUpdate followed by what this installation has learned. The lessons are only consulted: this
// function does not call SaveLessons, which Download does under its lock on the directory.
Error FindUpdateFor(const updater_feed& feed, const std::string& installed,
                    const std::string& update_dir, const updater_package** package) {
  Error error = FindUpdate(feed, installed, package);
  // With no update to offer there is nothing to rule on, so the update directory is not even
  // opened.
  if (!error.ok() || !*package) return error;
  // A directory that cannot be opened is no error here, as it may not exist before the first
  // download; the outcome of a last run is then skipped.
  UniqueFd dir_fd(open(update_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Lessons lessons;
  LoadLessons(dir_fd.get(), &lessons);
  if (dir_fd.valid()) {
    // The outcome of a run that was not cleaned yet teaches as well.
    UpdateState state;
    if (ReadState(dir_fd.get(), update_dir, -1, &state).ok()) {
      LearnFromRun(dir_fd.get(), update_dir, state.state, state.code, &lessons);
    }
  }
  // If this swaps a chain's link for the full package, ApplyChainLessons finds no link and leaves
  // the choice alone.
  error = ApplyLessons(feed, lessons, package, nullptr);
  if (!error.ok()) return error;
  return ApplyChainLessons(feed, lessons, package, nullptr);
}

// Expects ApplyLessons to have succeeded first: it has already stopped on a failed full package,
// so the fallback here does not check that again. It also leaves *fell_back alone unless it falls
// back itself, which preserves a true set by ApplyLessons.
Error ApplyChainLessons(const updater_feed& feed, const Lessons& lessons,
                        const updater_package** package, bool* fell_back) {
  if (!*package || !IsFirstChainLink(feed, *package)) return Error();
  // A link's version that failed to apply, or that was tried here and undone, is not offered
  // again: the full package is another way to the feed's version (and, undone too, ends it).
  const std::string link_version = (*package)->version;
  // Either lesson rejects the link; which of the two it was matters only for the error code when
  // there is no full package to turn to.
  const bool undone = lessons.Undone(link_version) != nullptr;
  if (!undone && !lessons.Failed(link_version, UPDATER_PACKAGE_DELTA)) return Error();
  const updater_package* full = FullPackage(feed);
  if (!full && undone) {
    *package = nullptr;
    return Fail(UPDATER_ERR_UNDONE,
                "version " + link_version + ", the first link of the chain of deltas to " +
                    feed.version + ", was tried on this installation and undone: the new "
                    "version did not start here, and " + feed.location.text +
                    " has no full package");
  }
  // Reached only when the link failed to apply and was not undone, since the branch above has
  // returned for the other case.
  if (!full) {
    *package = nullptr;
    return Fail(UPDATER_ERR_REINSTALL,
                "this installation cannot be updated to " + feed.version +
                    ": reinstall (the first link of its chain of deltas failed to apply, and " +
                    feed.location.text + " has no full package)");
  }
  *package = full;
  if (fell_back) *fell_back = true;
  return Error();
}

}  // namespace updater_client
