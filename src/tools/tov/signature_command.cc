// verify-signature: checks a package's minisign signature as the updater does.
#include <sys/stat.h>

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
    "  package.\n";

}  // namespace

int VerifySignatureCommand(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    return std::fputs(kVerifySignatureUsage, stdout), 0;
  }
  if (argc != 3) {
    return std::fprintf(stderr, "tov: verify-signature needs PUBKEY PACKAGE_OR_UPDATE_DIR\n%s",
                        kVerifySignatureUsage),
           2;
  }
  const std::string key_path = argv[1];
  std::string package = argv[2];
  struct stat st;
  if (stat(package.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) package += "/update.tov";
  const std::string signature_path = package + ".minisig";

  char reason[kSignatureReasonSize];
  bool present = false;
  MinisignPublicKey key;
  if (LoadTrustedKey(key_path.c_str(), &present, &key, reason) != STATUS_OK) return Fail(reason);
  if (!present) return Fail(Cant("open", key_path));

  UniqueFile stream(std::fopen(package.c_str(), "rb"));
  if (!stream) return Fail(Cant("open", package));
  MinisignSignature signature;
  int status = LoadSignature(signature_path.c_str(), &signature, reason);
  if (status == STATUS_OK) status = VerifySignedStream(key, signature, stream.get(), reason);
  if (status != STATUS_OK) return Fail(std::string("signature check failed: ") + reason);

  char key_id[kKeyIdTextSize];
  FormatKeyId(key.key_id, key_id);
  std::printf("signature ok: %s, %s form, key %s\ntrusted comment: %s\n", package.c_str(),
              signature.prehashed ? "prehashed" : "legacy", key_id, signature.trusted_comment);
  return 0;
}

}  // namespace tov
