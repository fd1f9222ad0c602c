// verify-signature: checks a package's minisign signature as the updater does.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/guards.h"
#include "common/status.h"
#include "signature/signature.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

const char kVerifySignatureUsage[] =
    "usage: tov verify-signature PUBKEY PACKAGE_OR_UPDATE_DIR\n"
    "  Checks the package's minisign signature, PACKAGE.minisig (or update.tov.minisig in an\n"
    "  update directory), against the public key file PUBKEY, as the updater does when that key\n"
    "  is installed beside it: the key id, the signature of the trusted comment and the\n"
    "  signature of the package, prehashed (minisign's default) or legacy. Prints the key id and\n"
    "  the trusted comment, or the reason, and exits 1 when the updater would refuse the\n"
    "  package. PUBKEY may hold several keys (cat old.pub new.pub > updater.pub): the signature\n"
    "  is checked with the one whose key id it names. When PACKAGE.minisig is missing or made by\n"
    "  another key, PACKAGE.KEYID.minisig of a trusted key (tov release --sign K1 --sign K2) is\n"
    "  checked instead.\n";

}  // namespace

// The signature beside the package is tried first, then one named after a trusted key. Either way
// the result goes through the same VerifySignedStream call, and a failure on the way returns 1
// with its reason.
int VerifySignatureCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kVerifySignatureUsage, {}, 2, 2, &line);
  // ParseCommandLine gives -1 to go on, so 0 already ends the command: it is the exit code after
  // help.
  if (done >= 0) return done;
  const std::string& key_path = line.words[0];
  const std::string package = PackagePath(line.words[1]);
  const std::string signature_path = package + ".minisig";

  char reason[kSignatureReasonSize];
  bool present = false;
  MinisignKeyRing keys;
  if (LoadTrustedKeys(key_path.c_str(), &present, &keys, reason) != STATUS_OK) return Fail(reason);
  // A missing key file can come back as STATUS_OK with present false, so it needs a check of its
  // own.
  if (!present) return Fail(Cant("open", key_path));

  // Opened before a signature is looked for, so that a missing package is reported as such and not
  // as a signature failure.
  UniqueFile stream(std::fopen(package.c_str(), "rb"));
  if (!stream) return Fail(Cant("open", package));
  MinisignSignature signature;
  int status = LoadSignature(signature_path.c_str(), &signature, reason);
  const MinisignPublicKey* key = nullptr;
  if (status == STATUS_OK) status = FindSigningKey(keys, signature, &key, reason);
  if (status != STATUS_OK) {
    // A release signed by several keys: PACKAGE.KEYID.minisig by a trusted key stands beside it.
    for (size_t i = 0; i < keys.count; ++i) {
      char id[kKeyIdTextSize];
      FormatKeyIdFixed(keys.keys[i].key_id, id);
      const std::string other = package + "." + id + ".minisig";
      // When no key has such a file, status and reason still hold the failure of PACKAGE.minisig,
      // and that is what gets reported.
      if (access(other.c_str(), F_OK) != 0) continue;
      status = LoadSignature(other.c_str(), &signature, reason);
      if (status == STATUS_OK) status = FindSigningKey(keys, signature, &key, reason);
      // The first file found decides, in key ring order, even if it fails to load or match; later
      // keys are not tried.
      break;
    }
  }
  // key is null until FindSigningKey succeeds, so it is dereferenced only under STATUS_OK.
  if (status == STATUS_OK) status = VerifySignedStream(*key, signature, stream.get(), reason);
  if (status != STATUS_OK) return Fail(std::string("signature check failed: ") + reason);

  char key_id[kKeyIdTextSize];
  FormatKeyId(key->key_id, key_id);
  std::printf("signature ok: %s, %s form, key %s\ntrusted comment: %s\n", package.c_str(),
              signature.prehashed ? "prehashed" : "legacy", key_id, signature.trusted_comment);
  return 0;
}

}  // namespace tov
