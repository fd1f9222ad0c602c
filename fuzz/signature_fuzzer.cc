// Fuzz target: the parsers of minisign public key files and signature files, which lie beside
// the updater and beside the downloaded package. The input is parsed as both.
//
// Every result is STATUS_OK or STATUS_BAD_SIGNATURE with a NUL-terminated reason; a parsed
// signature's trusted comment is NUL-terminated, has the size given with it, and is the text of
// the input's third line after "trusted comment: ".
#include <cstdint>
#include <cstring>
#include <string>

#include "common/status.h"
#include "signature/signature.h"
#include "fuzz_support.h"

namespace {

void CheckReason(int status, const char* reason) {
  FUZZ_CHECK(status == STATUS_OK || status == STATUS_BAD_SIGNATURE);
  if (status != STATUS_OK) {
    FUZZ_CHECK(std::memchr(reason, '\0', kSignatureReasonSize) != nullptr && reason[0] != '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  char reason[kSignatureReasonSize];

  std::memset(reason, 0x5a, sizeof reason);
  MinisignPublicKey key;
  CheckReason(ParseMinisignPublicKey(text, size, &key, reason), reason);

  std::memset(reason, 0x5a, sizeof reason);
  static MinisignSignature sig;
  const int status = ParseMinisignSignature(text, size, &sig, reason);
  CheckReason(status, reason);
  if (status == STATUS_OK) {
    FUZZ_CHECK(sig.trusted_comment_size < sizeof sig.trusted_comment);
    FUZZ_CHECK(sig.trusted_comment[sig.trusted_comment_size] == '\0');
    FUZZ_CHECK(std::strlen(sig.trusted_comment) == sig.trusted_comment_size);
    const std::string input(text, size);
    const std::string line3 = "\ntrusted comment: " + std::string(sig.trusted_comment);
    const size_t at = input.find(line3);
    FUZZ_CHECK(at != std::string::npos);
    const size_t after = at + line3.size();
    FUZZ_CHECK(input.compare(after, 1, "\n") == 0 || input.compare(after, 2, "\r\n") == 0);
  }
  return 0;
}
