#include "download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/guards.h"
#include "common/io.h"
#include "common/release_comment.h"
#include "common/status.h"
#include "common/version.h"
#include "lessons.h"
#include "signature/signature.h"
#include "update_dir.h"

namespace updater_client {

namespace {

constexpr size_t kHashChunk = 1 << 20;

std::string PartialName(const updater_package& package) {
  return std::string(kPartialPrefix) + package.sha256 + kPartialSuffix;
}

// Removes downloads of other packages that stopped half-way: they will not be resumed.
void RemoveOtherPartials(int dir_fd, const std::string& keep) {
  UniqueFd listing(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  DIR* dir = fdopendir(listing.get());
  if (!dir) return;
  listing.release();
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (IsPartialName(name) && name != keep && name != kPartialSignatureName) {
      stale.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : stale) unlinkat(dir_fd, name.c_str(), 0);
}

Error Sha256OfFile(int fd, const std::string& shown_as, std::string* hex) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kHashChunk]);
  if (!buffer) return Fail(UPDATER_ERR_NO_MEMORY, "out of memory hashing " + shown_as);
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer.get(), kHashChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(UPDATER_ERR_FILE, Cant("read", shown_as));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.get(), static_cast<unsigned long long>(n));
    offset += n;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned char b : digest) {
    hex->push_back(kHex[b >> 4]);
    hex->push_back(kHex[b & 15]);
  }
  return Error();
}

const char* KindName(int kind) { return kind == UPDATER_PACKAGE_FULL ? "full" : "delta"; }

// Checks what the signature text `signature_text` (from `shown_as`) says before a byte of the
// package is fetched: made by one of `keys` (*key: the one its key id names; the global signature
// over the trusted comment), and
// its signed comment names the feed's application and the versions and kind of `package`.
Error CheckSigner(const MinisignKeyRing& keys, const std::string& signature_text,
                  const std::string& shown_as, const updater_feed& feed,
                  const updater_package& package, MinisignSignature* signature,
                  const MinisignPublicKey** key) {
  auto refuse = [&](const std::string& why) {
    return Fail(UPDATER_ERR_SIGNATURE, shown_as + ": " + why);
  };
  char reason[kSignatureReasonSize];
  if (ParseMinisignSignature(signature_text.data(), signature_text.size(), signature,
                             reason) != STATUS_OK ||
      FindSigningKey(keys, *signature, key, reason) != STATUS_OK ||
      CheckSignatureSigner(**key, *signature, reason) != STATUS_OK) {
    return refuse(reason);
  }
  ReleaseComment comment;
  const char* why = nullptr;
  if (!ParseReleaseComment(signature->trusted_comment, signature->trusted_comment_size, &comment,
                           &why)) {
    return refuse(std::string("the signed comment \"") + signature->trusted_comment +
                  "\" is not a release comment: it " + why);
  }
  const std::string signed_text = std::string("the signed comment \"") +
                                  signature->trusted_comment + "\"";
  if (feed.app != comment.app) {
    return refuse(signed_text + " is for \"" + comment.app + "\", not \"" + feed.app + "\"");
  }
  if (CompareVersions(comment.version, package.version) != 0) {
    return refuse(signed_text + " installs version " + comment.version + ", but the feed offers " +
                  package.version);
  }
  int kind = comment.kind == ReleaseKind::kFull ? UPDATER_PACKAGE_FULL : UPDATER_PACKAGE_DELTA;
  if (kind != package.kind) {
    return refuse(signed_text + " is for a " + KindName(kind) + " package, but the feed lists a " +
                  KindName(package.kind) + " package");
  }
  if (kind == UPDATER_PACKAGE_DELTA && CompareVersions(comment.base, package.base) != 0) {
    return refuse(signed_text + " applies to version " + comment.base + ", but the feed's delta to " +
                  package.base);
  }
  return Error();
}

// Checks the package bytes in `fd` against the signature that CheckSigner accepted.
Error CheckSignature(const MinisignPublicKey& key, const MinisignSignature& signature,
                     const std::string& shown_as, int fd) {
  UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid() || lseek(copy.get(), 0, SEEK_SET) != 0) {
    return Fail(UPDATER_ERR_FILE, Cant("read the package of", shown_as));
  }
  UniqueFile stream(fdopen(copy.get(), "rb"));
  if (!stream) return Fail(UPDATER_ERR_FILE, Cant("read the package of", shown_as));
  copy.release();
  char reason[kSignatureReasonSize];
  int status = VerifySignedStream(key, signature, stream.get(), reason);
  if (status == STATUS_READ_ERROR) return Fail(UPDATER_ERR_FILE, shown_as + ": " + reason);
  if (status != STATUS_OK) return Fail(UPDATER_ERR_SIGNATURE, shown_as + ": " + reason);
  return Error();
}

// The free space that a download needs beyond the package's own bytes.
uint64_t SpaceMargin(uint64_t size) { return (uint64_t(1) << 20) + size / 20; }

// Refuses a download of `missing` more bytes of `package` into `dir_fd` that would not fit, with
// the margin, in its file system's free space.
Error CheckSpace(int dir_fd, const std::string& update_dir, const updater_package& package,
                 uint64_t missing) {
  struct statvfs vfs;
  if (fstatvfs(dir_fd, &vfs) != 0) return Error();  // nothing to learn: the writes will tell
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t needed = missing + SpaceMargin(package.size);
  if (needed <= free_bytes) return Error();
  return Fail(UPDATER_ERR_SPACE,
              "not enough free space in " + update_dir + " for " + package.file + ": " +
                  std::to_string(needed) + " bytes are needed (" + std::to_string(missing) +
                  " bytes of the package and a margin of " +
                  std::to_string(SpaceMargin(package.size)) + "), " +
                  std::to_string(free_bytes) + " are free");
}

// Puts the checked package (and its signature) in place: the signature first, so that a
// package never stands beside a signature it was not made for; an earlier status goes first of
// all, so that the new package is seen as waiting, not as done.
Error Place(int dir_fd, const std::string& update_dir, const std::string& partial,
            const std::string* signature_text) {
  auto cant = [&](const char* what, const char* name) {
    return Fail(UPDATER_ERR_FILE, Cant(what, update_dir + "/" + name));
  };
  if (signature_text) {
    UniqueFd fd(CreateFresh(dir_fd, kPartialSignatureName, 0644));
    if (!fd.valid()) return cant("create", kPartialSignatureName);
    if (!WriteAll(fd.get(), signature_text->data(), signature_text->size()) ||
        fsync(fd.get()) != 0 || fd.reset() != 0) {
      Error error = cant("write", kPartialSignatureName);
      if (errno == ENOSPC || errno == EDQUOT) {
        // A full disk: neither the signature nor the package stays, so that the space is free.
        error.code = UPDATER_ERR_SPACE;
        error.message += "; the partial download was removed";
        unlinkat(dir_fd, kPartialSignatureName, 0);
        unlinkat(dir_fd, partial.c_str(), 0);
      }
      return error;
    }
  }
  for (const char* name : {kStatusName, kPackageName, kSignatureName, kRefusalName}) {
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return cant("remove", name);
  }
  if (signature_text && renameat(dir_fd, kPartialSignatureName, dir_fd, kSignatureName) != 0) {
    return cant("rename the signature to", kSignatureName);
  }
  if (renameat(dir_fd, partial.c_str(), dir_fd, kPackageName) != 0) {
    return cant("rename the package to", kPackageName);
  }
  if (!SyncDirectory(dir_fd)) return Fail(UPDATER_ERR_FILE, Cant("sync", update_dir));
  return Error();
}

// Fetches and checks one package: its signature first (with a key, one by another key or for
// other versions is refused before a byte of the package is fetched), then the package, when it
// fits in the free space. On a failed check the download is deleted.
// The file name of the signature of `package` to fetch: with trusted keys, the first one the
// feed lists by a key among them (a release signed by several keys during a change of keys),
// else the package's "signature", the first key's.
const char* SignatureFile(const updater_feed& feed, const updater_package& package,
                          const MinisignKeyRing* keys) {
  const updater_feed::Entry* entry = EntryOf(feed, &package);
  if (keys && entry) {
    for (const updater_feed::Entry::Signature& s : entry->signatures) {
      if (keys->Find(reinterpret_cast<const unsigned char*>(s.key_id.data()))) {
        return s.file.c_str();
      }
    }
  }
  return package.signature;
}

Error DownloadOne(const updater_feed& feed, const updater_package& package, int dir_fd,
                  const std::string& update_dir, const MinisignKeyRing* keys,
                  const Progress& progress) {
  const std::string partial = PartialName(package);
  const std::string partial_path = update_dir + "/" + partial;
  const Location from = Beside(feed.location, package.file);
  RemoveOtherPartials(dir_fd, partial);

  std::string signature_text;
  std::unique_ptr<MinisignSignature> signature;
  const MinisignPublicKey* key = nullptr;
  Location signature_from;
  const char* signature_file = SignatureFile(feed, package, keys);
  const bool signed_package = signature_file != nullptr;
  if (signed_package) {
    signature_from = Beside(feed.location, signature_file);
    Error error = FetchSmall(signature_from, kMaxSignatureFileSize, &signature_text);
    if (!error.ok()) return error;
    if (keys) {
      signature.reset(new (std::nothrow) MinisignSignature);
      if (!signature) return Fail(UPDATER_ERR_NO_MEMORY, "out of memory reading a signature");
      error = CheckSigner(*keys, signature_text, signature_from.text, feed, package,
                          signature.get(), &key);
      if (!error.ok()) {
        unlinkat(dir_fd, partial.c_str(), 0);
        return error;
      }
    }
  } else if (keys) {
    return Fail(UPDATER_ERR_SIGNATURE, "the feed lists no signature for " +
                                           std::string(package.file) +
                                           ", and a trusted key requires one");
  }

  UniqueFd fd(openat(dir_fd, partial.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return Fail(UPDATER_ERR_FILE, Cant("open", partial_path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(UPDATER_ERR_FILE, partial_path + " is not a regular file");
  }
  auto discard = [&](Error error) {
    unlinkat(dir_fd, partial.c_str(), 0);
    return error;
  };
  uint64_t have = static_cast<uint64_t>(st.st_size);
  if (have > package.size) {
    if (ftruncate(fd.get(), 0) != 0) return Fail(UPDATER_ERR_FILE, Cant("truncate", partial_path));
    have = 0;
  }
  if (have < package.size || package.size == 0) {
    Error error = CheckSpace(dir_fd, update_dir, package, package.size - have);
    if (!error.ok()) return error;
    error = FetchRest(from, fd.get(), package.size, &have, progress);
    if (error.code == UPDATER_ERR_SIZE) return discard(error);
    if (error.code == UPDATER_ERR_SPACE) {
      // A full disk: the partial download goes, so that the space is free again.
      error.message += "; the partial download (" + std::to_string(have) + " bytes) was removed";
      return discard(error);
    }
    if (!error.ok()) return error;
  }

  std::string sha256;
  Error error = Sha256OfFile(fd.get(), partial_path, &sha256);
  if (!error.ok()) return error;
  if (sha256 != package.sha256) {
    return discard(Fail(UPDATER_ERR_HASH, from.text + ": its SHA-256 is " + sha256 +
                                              ", but the feed lists " + package.sha256));
  }
  if (signature) {
    error = CheckSignature(*key, *signature, signature_from.text, fd.get());
    if (!error.ok()) return error.code == UPDATER_ERR_SIGNATURE ? discard(error) : error;
  }
  if (fsync(fd.get()) != 0) return Fail(UPDATER_ERR_FILE, Cant("sync", partial_path));
  return Place(dir_fd, update_dir, partial, signed_package ? &signature_text : nullptr);
}

// A download that failed before its first byte arrived leaves no file behind.
void RemoveIfEmpty(int dir_fd, const updater_package& package) {
  struct stat st;
  const std::string name = PartialName(package);
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == 0) {
    unlinkat(dir_fd, name.c_str(), 0);
  }
}

// Records which package now waits as update.tov, so that its outcome can be told later.
Error Record(int dir_fd, const std::string& update_dir, const updater_package& package,
             Lessons* lessons) {
  struct stat st;
  if (fstatat(dir_fd, kPackageName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(UPDATER_ERR_FILE, Cant("find", update_dir + "/" + kPackageName));
  }
  lessons->placed = true;
  lessons->placed_version = package.version;
  lessons->placed_kind = package.kind;
  lessons->placed_ino = static_cast<uint64_t>(st.st_ino);
  return SaveLessons(dir_fd, update_dir, *lessons);
}

// Drops the lessons of versions older than the feed's, but those of a version that one of its
// chains still reaches by a link: that link is offered for as long as the feed lists it, and a
// download of the full package in its place that does not come through must not bring it back.
bool ForgetOutdated(const updater_feed& feed, Lessons* lessons) {
  auto linked = [&](const std::string& failed) {
    for (const updater_feed::Chain& chain : feed.chains) {
      for (const std::string& version : chain.versions) {
        if (CompareVersions(failed.c_str(), version.c_str()) == 0) return true;
      }
    }
    return false;
  };
  const size_t before = lessons->failures.size();
  std::vector<Lessons::Failure> kept;
  for (const Lessons::Failure& failure : lessons->failures) {
    if (CompareVersions(failure.version.c_str(), feed.version.c_str()) >= 0 ||
        linked(failure.version)) {
      kept.push_back(failure);
    }
  }
  lessons->failures.swap(kept);
  return lessons->failures.size() != before;
}

bool IsFeedPackage(const updater_feed& feed, const updater_package* package) {
  for (const updater_package& p : feed.packages) {
    if (&p == package) return true;
  }
  return IsFirstChainLink(feed, package);
}

}  // namespace

Error Download(const updater_feed& feed, const updater_package& asked,
               const std::string& update_dir, const char* trusted_key_file,
               const Progress& progress, DownloadResult* result) {
  *result = DownloadResult();
  if (!IsFeedPackage(feed, &asked)) {
    return Fail(UPDATER_ERR_ARGUMENT, "the package is not one of the feed's");
  }
  std::unique_ptr<MinisignKeyRing> key;
  if (trusted_key_file) {
    key.reset(new (std::nothrow) MinisignKeyRing);
    if (!key) return Fail(UPDATER_ERR_NO_MEMORY, "out of memory");
    bool present = false;
    char reason[kSignatureReasonSize];
    if (LoadTrustedKeys(trusted_key_file, &present, key.get(), reason) != STATUS_OK) {
      return Fail(UPDATER_ERR_KEY, std::string("the trusted key: ") + reason);
    }
    if (!present) {
      return Fail(UPDATER_ERR_KEY, std::string("the trusted key ") + trusted_key_file +
                                       " does not exist");
    }
  }
  UniqueFd dir_fd;
  Error error = OpenDirectory(update_dir, true, &dir_fd);
  if (!error.ok()) return error;
  error = LockDirectory(dir_fd.get(), update_dir, true);
  if (!error.ok()) return error;

  // What earlier outcomes taught: the last run's, before its status goes, and the lessons of
  // versions older than the feed's are dropped (a newer release is offered).
  Lessons lessons;
  LoadLessons(dir_fd.get(), &lessons);
  UpdateState state;
  bool changed = false;
  if (ReadState(dir_fd.get(), update_dir, -1, &state, false).ok()) {
    changed = LearnFromRun(dir_fd.get(), update_dir, state.state, state.code, &lessons);
  }
  // The lessons of a chain's link are of a version older than the feed's, which goes next.
  const Lessons learned = lessons;
  changed |= ForgetOutdated(feed, &lessons);
  if (changed) {
    error = SaveLessons(dir_fd.get(), update_dir, lessons);
    if (!error.ok()) return error;
  }
  const updater_package* chosen = &asked;
  bool fell_back = false;
  error = ApplyLessons(feed, lessons, &chosen, &fell_back);
  if (!error.ok()) return error;
  error = ApplyChainLessons(feed, learned, &chosen, &fell_back);
  if (!error.ok()) return error;
  result->package = chosen;
  result->fell_back = fell_back;

  const updater_package& package = *chosen;
  error = DownloadOne(feed, package, dir_fd.get(), update_dir, key.get(), progress);
  if (!error.ok()) RemoveIfEmpty(dir_fd.get(), package);
  const bool check_failed = error.code == UPDATER_ERR_SIZE || error.code == UPDATER_ERR_HASH ||
                            error.code == UPDATER_ERR_SIGNATURE;
  const updater_package* full = FullPackage(feed);
  if (check_failed && package.kind == UPDATER_PACKAGE_DELTA && full) {
    result->package = full;
    result->fell_back = true;
    Error full_error = DownloadOne(feed, *full, dir_fd.get(), update_dir, key.get(), progress);
    if (full_error.ok()) return Record(dir_fd.get(), update_dir, *full, &lessons);
    RemoveIfEmpty(dir_fd.get(), *full);
    full_error.message += " (the delta failed as well: " + error.message + ")";
    return full_error;
  }
  if (!error.ok()) return error;
  return Record(dir_fd.get(), update_dir, package, &lessons);
}

}  // namespace updater_client
