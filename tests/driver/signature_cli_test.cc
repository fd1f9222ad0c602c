// Signed packages through the real updater binary, copied into a scratch directory so that a
// trusted key can be installed beside it, and through "tov verify-signature"; keys and
// signatures come from the real minisign tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/tov_archive.h"
#include "minisign_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace minisign_support;

const char kComment[] = "release 2.0";
const char kManifest[] = "add a.txt\nadd sub/new.txt\nremove gone.txt\n";
const char kGlobalMismatch[] =
    "the global signature does not verify: the signature or its trusted comment was altered";
const char kPackageMismatch[] = "the package does not match its signature";

// Calls `done` every millisecond until it returns true or `seconds` have passed.
template <typename Done>
bool WaitUntil(Done done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

// Public, as the table cases below edit the fixture's files through a pointer to it.
class SignedUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    updater_ = bin_ / "updater";
    WriteFile(updater_, ReadFile(UpdaterBinary()), 0755);
    keys_ = MakeKeyPair(keys_dir_.path(), "release");
    other_keys_ = MakeKeyPair(keys_dir_.path(), "other");
  }

  std::string TrustedKeyPath() const { return updater_ + ".pub"; }
  void InstallKey() { WriteFile(TrustedKeyPath(), ReadFile(keys_.public_key)); }

  // A fresh installation, and a fresh update directory holding the package signed by the
  // release key (legacy form with `legacy`).
  void Prepare(const TempDir& install, const TempDir& update, bool legacy = false) {
    WriteFile(install / "a.txt", "old a\n");
    WriteFile(install / "gone.txt", "to be removed\n");
    WriteFile(install / "keep.txt", "kept\n");
    WritePackage(update.path(), kManifest,
                 {{"a.txt", "new a\n"}, {"sub/new.txt", "new file\n"}});
    Sign(keys_, update / "update.tov", kComment, legacy);
  }

  RunResult Run(const TempDir& install, const TempDir& update) {
    RunOptions options;
    options.cwd = install.path();
    return RunProgram({updater_, update.path(), "0", install.path()}, options);
  }

  // Every file below `root` with its content, to compare before and after a run.
  static std::vector<std::string> Snapshot(const std::string& root) {
    std::vector<std::string> files;
    for (const std::string& f : ListFiles(root)) {
      files.push_back(f + "=" + ReadFile(root + "/" + f));
    }
    return files;
  }

  static std::vector<std::string> Updated() {
    return {"a.txt=new a\n", "keep.txt=kept\n", "sub/new.txt=new file\n"};
  }

  std::string SignatureLine() const {
    return "signature verified: key " + KeyIdOf(keys_) + ", trusted comment: " + kComment + "\n";
  }

  TempDir bin_, keys_dir_;
  std::string updater_;
  KeyPair keys_, other_keys_;
};

// With a trusted key installed, a package validly signed by it applies, in either form, and
// whatever the unsigned comments say.
TEST_F(SignedUpdateTest, ValidSignatureApplies) {
  InstallKey();
  struct Case {
    const char* name;
    bool legacy;
    std::function<void(SignedUpdateTest*, const TempDir& update)> edit;
  };
  const Case cases[] = {
      {"prehashed", false, nullptr},
      {"legacy", true, nullptr},
      {"signature's untrusted comment edited", false,
       [](SignedUpdateTest*, const TempDir& update) {
         std::string sig = update / "update.tov.minisig";
         WriteFile(sig, ReplaceLine(ReadFile(sig), 0, "untrusted comment: from a mirror"));
       }},
      {"key's untrusted comment edited", true,
       [](SignedUpdateTest* t, const TempDir&) {
         WriteFile(t->TrustedKeyPath(),
                   ReplaceLine(ReadFile(t->TrustedKeyPath()), 0, "untrusted comment: ours"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install, update;
    Prepare(install, update, c.legacy);
    if (c.edit) c.edit(this, update);
    RunResult r = Run(install, update);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
    std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(log.substr(0, SignatureLine().size()), SignatureLine()) << log;
    EXPECT_NE(log.find("\nsucceeded\ncalling QuitProgressUI\n"), std::string::npos) << log;
    EXPECT_EQ(Snapshot(install.path()), Updated());
  }
}

// Each refusal ends the update before the archive is read: status 9, one line that says why,
// no change in the installation and nothing extracted into the update directory.
TEST_F(SignedUpdateTest, InvalidSignatureIsRefusedAndChangesNothing) {
  InstallKey();
  using Edit = std::function<void(SignedUpdateTest*, const TempDir& update)>;
  auto edit_signature = [](std::function<std::string(const std::string&)> change) -> Edit {
    return [change](SignedUpdateTest*, const TempDir& update) {
      std::string sig = update / "update.tov.minisig";
      WriteFile(sig, change(ReadFile(sig)));
    };
  };
  auto flip_package_byte = [](size_t at) -> Edit {
    return [at](SignedUpdateTest*, const TempDir& update) {
      std::string package = ReadFile(update / "update.tov");
      package.at(at) = static_cast<char>(package.at(at) ^ 0x10);
      WriteFile(update / "update.tov", package);
    };
  };
  const std::string other_id = KeyIdOf(other_keys_), trusted_id = KeyIdOf(keys_);
  struct Case {
    const char* name;
    bool legacy;
    Edit edit;
    std::string reason;  // after "signature check failed: "; "%s" stands for the update dir
  };
  const Case cases[] = {
      {"missing signature", false,
       [](SignedUpdateTest*, const TempDir& update) {
         ASSERT_EQ(unlink((update / "update.tov.minisig").c_str()), 0);
       },
       "can't read signature %s/update.tov.minisig: No such file or directory"},
      {"signature of another file", false,
       [](SignedUpdateTest* t, const TempDir& update) {
         WriteFile(update / "other.tov", "another release\n");
         Sign(t->keys_, update / "other.tov", kComment, false, update / "update.tov.minisig");
         ASSERT_EQ(unlink((update / "other.tov").c_str()), 0);
       },
       kPackageMismatch},
      {"flipped bit in the archive's data", false, flip_package_byte(40), kPackageMismatch},
      {"flipped bit in the archive's magic, legacy form", true, flip_package_byte(0),
       kPackageMismatch},
      {"flipped bit in the signature", false,
       edit_signature([](const std::string& s) { return FlipDecodedBit(s, 1, 8 * 40 + 3); }),
       kGlobalMismatch},
      {"flipped bit in the global signature", false,
       edit_signature([](const std::string& s) { return FlipDecodedBit(s, 3, 8 * 7); }),
       kGlobalMismatch},
      {"trusted comment edited", false,
       edit_signature([](const std::string& s) {
         return ReplaceLine(s, 2, "trusted comment: release 2.1");
       }),
       kGlobalMismatch},
      {"signature cut after line 3", false,
       edit_signature([](const std::string& s) {
         std::vector<std::string> lines = SplitLines(s);
         return JoinLines({lines[0], lines[1], lines[2]});
       }),
       "signature %s/update.tov.minisig ends after line 3"},
      {"signature cut in half", false,
       edit_signature([](const std::string& s) { return s.substr(0, s.size() / 2); }),
       "signature %s/update.tov.minisig line 2 is not the base64 of 74 bytes"},
      {"empty signature file", false, edit_signature([](const std::string&) { return ""; }),
       "signature %s/update.tov.minisig is empty"},
      {"signed by another key", false,
       [](SignedUpdateTest* t, const TempDir& update) {
         Sign(t->other_keys_, update / "update.tov", kComment);
       },
       "signed by key " + other_id + ", not by the trusted key " + trusted_id},
      {"trusted key file malformed", false,
       [](SignedUpdateTest* t, const TempDir&) {
         WriteFile(t->TrustedKeyPath(), "untrusted comment: x\n");
       },
       "trusted key " + TrustedKeyPath() + " ends after line 1"},
      {"trusted key file unreadable (a directory)", false,
       [](SignedUpdateTest* t, const TempDir&) {
         ASSERT_EQ(unlink(t->TrustedKeyPath().c_str()), 0);
         ASSERT_EQ(mkdir(t->TrustedKeyPath().c_str(), 0755), 0);
       },
       "trusted key " + TrustedKeyPath() + " is not a regular file"},
      {"trusted key file is a FIFO", false,
       [](SignedUpdateTest* t, const TempDir&) {
         ASSERT_EQ(unlink(t->TrustedKeyPath().c_str()), 0);
         ASSERT_EQ(mkfifo(t->TrustedKeyPath().c_str(), 0644), 0);
       },
       "trusted key " + TrustedKeyPath() + " is not a regular file"},
      {"signature is a FIFO", false,
       [](SignedUpdateTest*, const TempDir& update) {
         ASSERT_EQ(unlink((update / "update.tov.minisig").c_str()), 0);
         ASSERT_EQ(mkfifo((update / "update.tov.minisig").c_str(), 0644), 0);
       },
       "signature %s/update.tov.minisig is not a regular file"},
      // Nothing in the update directory is followed through a link.
      {"signature is a link to the valid signature", false,
       [](SignedUpdateTest*, const TempDir& update) {
         ASSERT_EQ(rename((update / "update.tov.minisig").c_str(), (update / "real").c_str()), 0);
         ASSERT_EQ(symlink("real", (update / "update.tov.minisig").c_str()), 0);
       },
       "can't read signature %s/update.tov.minisig: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install, update;
    InstallKey();  // restores a key that an earlier case replaced
    Prepare(install, update, c.legacy);
    c.edit(this, update);
    const std::vector<std::string> before = Snapshot(install.path());
    std::string reason = c.reason;
    if (reason.find("%s") != std::string::npos) reason.replace(reason.find("%s"), 2, update.path());

    RunResult r = Run(install, update);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(update / "update.status"), "failed: 9\n");
    EXPECT_EQ(ReadFile(update / "update.log"),
              "signature check failed: " + reason + "\nfailed: 9\ncalling QuitProgressUI\n");
    EXPECT_EQ(Snapshot(install.path()), before);
    EXPECT_FALSE(FileExists(update / "update.manifest"));

    struct stat st;
    if (lstat(TrustedKeyPath().c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        ASSERT_EQ(rmdir(TrustedKeyPath().c_str()), 0);
      } else if (S_ISFIFO(st.st_mode)) {
        ASSERT_EQ(unlink(TrustedKeyPath().c_str()), 0);
      }
    }
  }
}

// Without a key beside the updater nothing is checked: an unsigned package applies, and a
// signature file, even a broken one, is not looked at.
TEST_F(SignedUpdateTest, WithoutTrustedKeyNothingIsChecked) {
  for (const char* signature : {"", "not a signature\n"}) {
    SCOPED_TRACE(signature);
    TempDir install, update;
    Prepare(install, update);
    ASSERT_EQ(unlink((update / "update.tov.minisig").c_str()), 0);
    if (*signature) WriteFile(update / "update.tov.minisig", signature);
    RunResult r = Run(install, update);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
    std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(log.find("signature"), std::string::npos) << log;
    EXPECT_EQ(log.substr(0, 16), "PREPARE ADD a.tx") << log;
    EXPECT_EQ(Snapshot(install.path()), Updated());
  }
}

// Without a key, a program path whose key path cannot exist (a file where a directory should be, or
// a path too long to form) is no reason to refuse: the run is exactly the unsigned one.
TEST_F(SignedUpdateTest, ProgramPathsWhereNoKeyCanBeAreNoRefusal) {
  std::string long_name = "/" + std::string(240, 'd');
  std::string long_path;
  while (long_path.size() + long_name.size() < 4090) long_path += long_name;
  long_path += "/updater";
  const std::vector<std::string> program_names = {"/etc/hostname/updater", long_path};
  for (const std::string& name : program_names) {
    SCOPED_TRACE(name.substr(0, 40));
    TempDir install, update;
    Prepare(install, update);
    ASSERT_EQ(unlink((update / "update.tov.minisig").c_str()), 0);
    RunOptions options;
    options.cwd = install.path();
    // The application names the program as it likes (argv[0]); bash's exec -a passes it on.
    RunResult r = RunProgram({"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", name, updater_,
                              update.path(), "0"},
                             options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << log;
    EXPECT_EQ(log.find("signature"), std::string::npos) << log;
    EXPECT_EQ(Snapshot(install.path()), Updated());
  }
}

// The key is looked for beside the executable itself, so an updater started through PATH or a
// symbolic link elsewhere still insists on a signature.
TEST_F(SignedUpdateTest, KeyBesideTheExecutableIsFoundWhateverTheProgramPath) {
  InstallKey();
  TempDir links;
  ASSERT_EQ(symlink(updater_.c_str(), (links / "app-updater").c_str()), 0);
  const struct {
    const char* name;
    std::vector<std::string> argv_prefix;
    std::vector<std::string> env;
  } cases[] = {
      {"bare name found in PATH", {"updater"}, {"PATH=" + bin_.path() + ":/usr/bin:/bin"}},
      {"symbolic link", {links / "app-updater"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install, update;
    Prepare(install, update);
    ASSERT_EQ(unlink((update / "update.tov.minisig").c_str()), 0);
    std::vector<std::string> before = Snapshot(install.path());
    RunOptions options;
    options.cwd = install.path();
    options.env = c.env;
    // A bare name reaches the program through a shell's PATH lookup, as an application's
    // system() or execvp() call would.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\"", c.argv_prefix[0],
                                     update.path(), "0"};
    RunResult r = RunProgram(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(update / "update.status"), "failed: 9\n") << ReadFile(update / "update.log");
    EXPECT_EQ(Snapshot(install.path()), before);
  }
}

// With a key but no package there is nothing to check: the same read error as without a key.
TEST_F(SignedUpdateTest, MissingPackageWithTrustedKeyIsAReadError) {
  InstallKey();
  TempDir install, update;
  RunResult r = Run(install, update);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(update / "update.status"), "failed: 6\n");
  EXPECT_EQ(ReadFile(update / "update.log"), "failed: 6\ncalling QuitProgressUI\n");
}

testing_support::RunResult Tov(std::vector<std::string> args) {
  args.insert(args.begin(), TOV_BINARY);
  return RunProgram(args);
}

TEST_F(SignedUpdateTest, TovVerifySignature) {
  TempDir install, update;
  Prepare(install, update);
  const std::string package = update / "update.tov";
  const std::string key_id = KeyIdOf(keys_);

  RunResult r = Tov({"verify-signature", keys_.public_key, update.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "signature ok: " + package + ", prehashed form, key " + key_id +
                       "\ntrusted comment: " + kComment + "\n");
  EXPECT_EQ(r.err, "");

  // A package file beside its ".minisig", in the legacy form.
  const std::string copy = update / "copy.tov";
  WriteFile(copy, ReadFile(package));
  Sign(keys_, copy, kComment, true);
  r = Tov({"verify-signature", keys_.public_key, copy});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "signature ok: " + copy + ", legacy form, key " + key_id +
                       "\ntrusted comment: " + kComment + "\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"another key", {"verify-signature", other_keys_.public_key, package}, 1,
       "tov: signature check failed: signed by key " + key_id + ", not by the trusted key " +
           KeyIdOf(other_keys_) + "\n"},
      {"no key file", {"verify-signature", keys_dir_ / "none.pub", package}, 1,
       "tov: can't open " + (keys_dir_ / "none.pub") + ": No such file or directory\n"},
      {"no package", {"verify-signature", keys_.public_key, update / "none.tov"}, 1,
       "tov: can't open " + (update / "none.tov") + ": No such file or directory\n"},
      {"a key that is not one", {"verify-signature", package + ".minisig", package}, 1,
       "tov: trusted key " + package + ".minisig line 2 is not the base64 of 42 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Tov(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // The package changed after signing.
  WriteFile(copy, ReadFile(copy) + "x");
  r = Tov({"verify-signature", keys_.public_key, copy});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("tov: signature check failed: ") + kPackageMismatch + "\n");

  r = Tov({"verify-signature", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("usage: tov verify-signature PUBKEY PACKAGE_OR_UPDATE_DIR\n", 0), 0u);
  r = Tov({"verify-signature", keys_.public_key});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("tov: verify-signature needs more arguments (1 given)\nusage:", 0), 0u);
}

// The owner of the package writes another item over the signed one in the same file (same inode,
// same length) once the check has passed and the update runs. Only signed bytes may be applied:
// the update either stops with 9 and rolls back, or applies the bytes that were checked.
TEST_F(SignedUpdateTest, PackageRewrittenInPlaceAfterTheCheckIsNeverApplied) {
  InstallKey();
  const std::string big = Bzip2Compress(RandomBytes(6 << 20, 5));  // slow to decompress
  const std::string good = RandomBytes(3000, 11);
  const std::string good_stored = Bzip2Compress(good);
  std::string evil, evil_stored;
  for (unsigned k = 0; evil_stored.size() != good_stored.size() && k < 100000; ++k) {
    evil = RandomBytes(3000, 1000 + k);
    evil_stored = Bzip2Compress(evil);
  }
  ASSERT_EQ(evil_stored.size(), good_stored.size()) << "no other stream of the same length";
  int refused = 0, applied_signed = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir install, update;
    WriteFile(install / "target", "old target\n");
    WritePackage(update.path(), "add \"big.bin\"\nadd \"target\"\n",
                 {{"big.bin", big, 0644, true}, {"target", good_stored, 0644, true}});
    Sign(keys_, update / "update.tov", kComment);
    TovArchive* archive = archive_open((update / "update.tov").c_str());
    ASSERT_NE(archive, nullptr);
    const uint32_t offset = archive_lookup(archive, "target")->offset;
    archive_close(archive);
    WriteFile(update / "evil", evil_stored);
    OpenUpForOthers(update.path());
    if (geteuid() == 0) {
      ASSERT_EQ(chown((update / "update.tov").c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod((update / "evil").c_str(), 0644), 0);
    }

    RunResult result;
    std::thread updater([&] { result = Run(install, update); });
    const bool started = WaitUntil([&] { return FileExists(install / ".updater-journal"); }, 30);
    std::vector<std::string> write = UnprivilegedPrefix();
    const std::vector<std::string> dd = {"dd",       "if=" + (update / "evil"),
                                         "of=" + (update / "update.tov"),
                                         "bs=1",     "seek=" + std::to_string(offset),
                                         "conv=notrunc", "status=none"};
    write.insert(write.end(), dd.begin(), dd.end());
    RunResult attack = RunProgram(write);
    updater.join();
    EXPECT_TRUE(started) << "the update never began";
    EXPECT_EQ(attack.exit_code, 0) << attack.err;
    const std::string status = ReadFile(update / "update.status");
    const std::string log = ReadFile(update / "update.log");
    EXPECT_NE(ReadFile(install / "target"), evil) << "an unsigned item was installed";
    if (status == "failed: 9\n") {
      ++refused;
      EXPECT_NE(log.find("the package changed after its signature was checked"), std::string::npos)
          << log;
      EXPECT_EQ(ReadFile(install / "target"), "old target\n");
      EXPECT_FALSE(FileExists(install / "big.bin"));
    } else {
      ++applied_signed;
      EXPECT_EQ(status, "succeeded\n") << log;
      EXPECT_TRUE(ReadFile(install / "target") == good);
    }
  }
  std::printf("[ signature ] package rewritten in place: %d refused, %d applied as signed\n",
              refused, applied_signed);
}

// "update.manifest" planted as a link to a FIFO that the package's owner writes another manifest
// into: the updater never reads its manifest back by name, so the signed manifest is the one that
// runs, and the link is replaced by an ordinary copy.
TEST_F(SignedUpdateTest, ManifestLinkInTheUpdateDirectoryIsNeverFollowed) {
  InstallKey();
  TempDir install, update, elsewhere;
  Prepare(install, update);
  const std::string fifo = elsewhere / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (update / "update.manifest").c_str()), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> fed{false};
  std::thread attacker([&] {
    while (!done) {
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only while someone reads
      if (fd >= 0) {
        const char evil[] = "remove \"keep.txt\"\n";
        fed = write(fd, evil, sizeof evil - 1) > 0;
        close(fd);
      }
      usleep(1000);
    }
  });
  RunResult r = Run(install, update);
  done = true;
  attacker.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
  EXPECT_EQ(Snapshot(install.path()), Updated());
  EXPECT_FALSE(fed) << "the FIFO was read";
  struct stat st;
  ASSERT_EQ(lstat((update / "update.manifest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(update / "update.manifest"), kManifest);
}

// The versions in the signed trusted comment bind a package to the installation: forward from the
// recorded version only, a delta only onto its base, only for the same application. A refusal
// changes nothing (status 10); a package of the installed version is already applied when the
// installation holds its files, and applied again when it does not.
TEST_F(SignedUpdateTest, VersionsInTheSignatureBindThePackageToTheInstallation) {
  InstallKey();
  const std::string full_2_0 = "tov-release 1 app=app version=2.0 kind=full";
  struct Case {
    const char* name;
    const char* record;   // the installed version's record before, "" for none
    std::string comment;  // the signed trusted comment
    const char* status;
    const char* record_after;  // nullptr: as before
    const char* log;           // a line the log must hold
    bool applied;
    bool holds_release = false;  // the installation holds the package's files already
  };
  const Case cases[] = {
      {"no record yet", "", full_2_0, "succeeded\n", "app=app version=2.0\n", "", true},
      {"an upgrade", "app=app version=1.0\n", full_2_0, "succeeded\n", "app=app version=2.0\n", "",
       true},
      {"1.10 is newer than 1.9", "app=app version=1.9\n",
       "tov-release 1 app=app version=1.10 kind=full", "succeeded\n", "app=app version=1.10\n", "",
       true},
      {"a delta onto its base", "app=app version=1.0\n",
       "tov-release 1 app=app version=2.0 base=1.0 kind=delta", "succeeded\n",
       "app=app version=2.0\n", "", true},
      {"already applied", "app=app version=2.0\n", full_2_0, "succeeded\n", nullptr,
       "the installation is at version 2.0 already: the package is applied\n", false, true},
      {"the record names the version, the files are older", "app=app version=2.0\n", full_2_0,
       "succeeded\n", nullptr,
       "the installation's record says version 2.0, but it does not hold that release: "
       "sub/new.txt is missing; applying the package\n",
       true},
      {"a downgrade", "app=app version=3.0\n", full_2_0, "failed: 10\n", nullptr,
       "version check failed: the package installs 2.0, older than the installed 3.0\n", false},
      {"a delta from another base", "app=app version=1.0\n",
       "tov-release 1 app=app version=2.0 base=1.5 kind=delta", "failed: 10\n", nullptr,
       "version check failed: the package applies to 1.5, the installation is at 1.0\n", false},
      {"another application", "app=other version=1.0\n", full_2_0, "failed: 10\n", nullptr,
       "version check failed: the package is for app, the installation is other\n", false},
      {"no versions in the signature of a versioned installation", "app=app version=1.0\n",
       kComment, "failed: 10\n", nullptr, "version check failed: the package's signature", false},
      {"no versions on either side", "", kComment, "succeeded\n", nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install, update;
    Prepare(install, update);
    Sign(keys_, update / "update.tov", c.comment);
    if (*c.record) WriteFile(install / ".updater-version", c.record);
    if (c.holds_release) {
      WriteFile(install / "a.txt", "new a\n");
      WriteFile(install / "sub/new.txt", "new file\n");
      ASSERT_EQ(std::remove((install / "gone.txt").c_str()), 0);
    }
    const std::vector<std::string> before = Snapshot(install.path());
    RunResult r = Run(install, update);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(ReadFile(update / "update.status"), c.status) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(ReadFile(install / ".updater-version"), c.record_after ? c.record_after : c.record);
    std::vector<std::string> after = Snapshot(install.path());
    if (c.applied) {
      after.erase(std::remove_if(after.begin(), after.end(),
                                 [](const std::string& f) { return f.rfind(".updater-version", 0) == 0; }),
                  after.end());
      EXPECT_EQ(after, Updated());
    } else {
      EXPECT_EQ(after, before) << "a refused or applied package changed the installation";
    }
  }
}

// A version record that is there but cannot be read is no "no record": a signed package is then
// refused before anything changes, whatever versions it names, so that damage never lets a
// downgrade through.
TEST_F(SignedUpdateTest, ADamagedVersionRecordRefusesSignedPackages) {
  InstallKey();
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> make;
    const char* cause;
  };
  auto text = [](std::string content) {
    return [content](const std::string& record) { WriteFile(record, content); };
  };
  const Case cases[] = {
      {"no line end", text("app=app version=1.0"), "it is not one line"},
      {"CRLF", text("app=app version=1.0\r\n"), "it is not one line"},
      {"a NUL byte", text(std::string("app=app\0version=1.0\n", 20)), "it is not one line"},
      {"two lines", text("app=app version=1.0\napp=app version=0.1\n"), "it is not one line"},
      {"too long", text("app=app version=" + std::string(300, '1') + "\n"), "longer than a record"},
      {"no version", text("app=app\n"), "it is no record of a version"},
      {"empty", text(""), "it is not one line"},
      {"a directory", [](const std::string& r) { mkdir(r.c_str(), 0755); },
       "cannot be opened as a regular file"},
      {"a link to a record", [](const std::string& r) {
         WriteFile(r + ".real", "app=app version=1.0\n");
         ASSERT_EQ(symlink(".updater-version.real", r.c_str()), 0);
       }, "cannot be opened as a regular file"},
  };
  for (const std::string& comment : {std::string("tov-release 1 app=app version=2.0 kind=full"),
                                     std::string(kComment)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", signed with " + comment);
      TempDir install, update;
      Prepare(install, update);
      Sign(keys_, update / "update.tov", comment);
      c.make(install / ".updater-version");
      const std::vector<std::string> before = Snapshot(install.path());
      RunResult r = Run(install, update);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::string log = ReadFile(update / "update.log");
      EXPECT_EQ(ReadFile(update / "update.status"), "failed: 10\n") << log;
      EXPECT_NE(log.find("version check failed: the installation's version record "
                         ".updater-version is damaged ("),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.cause), std::string::npos) << log;
      EXPECT_EQ(Snapshot(install.path()), before) << "a refused package changed the installation";
    }
  }
}

// The version record is the update's last change: a failed update leaves the old one, and without
// a key it is neither read nor written.
TEST_F(SignedUpdateTest, VersionRecordFollowsTheUpdate) {
  {
    SCOPED_TRACE("rolled back");
    InstallKey();
    TempDir install, update;
    WriteFile(install / "a.txt", "old a\n");
    WritePackage(update.path(), "add \"a.txt\"\nadd \"broken\"\n",
                 {{"a.txt", "new a\n"}, {"broken", "not bzip2", 0644, true}});
    Sign(keys_, update / "update.tov", "tov-release 1 app=app version=2.0 kind=full");
    WriteFile(install / ".updater-version", "app=app version=1.0\n");
    Run(install, update);
    EXPECT_EQ(ReadFile(update / "update.status"), "failed: 8\n");
    EXPECT_EQ(ReadFile(install / ".updater-version"), "app=app version=1.0\n");
    EXPECT_EQ(ReadFile(install / "a.txt"), "old a\n");
    ASSERT_EQ(unlink(TrustedKeyPath().c_str()), 0);
  }
  {
    SCOPED_TRACE("no key");
    TempDir install, update;
    Prepare(install, update);
    Sign(keys_, update / "update.tov", "tov-release 1 app=app version=2.0 kind=full");
    WriteFile(install / ".updater-version", "app=app version=3.0\n");
    Run(install, update);
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n");
    EXPECT_EQ(ReadFile(install / ".updater-version"), "app=app version=3.0\n");
  }
}

}  // namespace
