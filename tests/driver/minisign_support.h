// Keys and signatures made by the real minisign tool, and editors for the signature files it
// writes, for the signature tests.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace minisign_support {

// The minisign program, found in PATH; fails the test when it is not installed.
inline std::string MinisignProgram() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/minisign";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  ADD_FAILURE() << "minisign is not installed (Debian package minisign)";
  return "/usr/bin/minisign";
}

inline testing_support::RunResult Minisign(std::vector<std::string> args) {
  args.insert(args.begin(), MinisignProgram());
  testing_support::RunResult r = testing_support::RunProgram(args);
  EXPECT_EQ(r.exit_code, 0) << "minisign failed: " << r.err << r.out;
  return r;
}

struct KeyPair {
  std::string public_key;  // path of the public key file
  std::string secret_key;  // path of the secret key file (no password)
};

// Generates a key pair without a password: "<dir>/<name>.pub" and "<dir>/<name>.sec".
inline KeyPair MakeKeyPair(const std::string& dir, const std::string& name) {
  KeyPair keys{dir + "/" + name + ".pub", dir + "/" + name + ".sec"};
  Minisign({"-G", "-W", "-f", "-p", keys.public_key, "-s", keys.secret_key});
  return keys;
}

// Signs `file` into `signature` (default "<file>.minisig"): prehashed, or legacy with `legacy`.
inline void Sign(const KeyPair& keys, const std::string& file, const std::string& trusted_comment,
                 bool legacy = false, std::string signature = "") {
  if (signature.empty()) signature = file + ".minisig";
  std::vector<std::string> args = {"-S", "-s", keys.secret_key, "-m", file, "-x", signature,
                                   "-t", trusted_comment};
  if (legacy) args.insert(args.begin() + 1, "-l");
  Minisign(args);
}

// The key id in minisign's own spelling, from the public key file's untrusted comment
// ("untrusted comment: minisign public key <ID>").
inline std::string KeyIdOf(const KeyPair& keys) {
  std::string text = testing_support::ReadFile(keys.public_key);
  const std::string marker = "minisign public key ";
  size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return "";
  at += marker.size();
  return text.substr(at, text.find('\n', at) - at);
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

inline std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(&out[0]), out.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not base64: " << text;
  }
  out.resize(size);
  return out;
}

inline std::string Base64Encode(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&out[0], out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the NUL
  return out;
}

// Applies `edit` to the decoded bytes of the base64 line `line` (0-based) of a key or signature
// file and encodes them again.
template <typename Edit>
std::string EditDecodedLine(const std::string& text, size_t line, Edit edit) {
  std::vector<std::string> lines = SplitLines(text);
  std::string bytes = Base64Decode(lines.at(line));
  edit(&bytes);
  lines.at(line) = Base64Encode(bytes);
  return JoinLines(lines);
}

// Flips bit `bit` (0 = lowest of the first byte) of the decoded bytes of line `line`.
inline std::string FlipDecodedBit(const std::string& text, size_t line, size_t bit) {
  return EditDecodedLine(text, line, [bit](std::string* bytes) {
    (*bytes)[bit / 8] = static_cast<char>((*bytes)[bit / 8] ^ (1 << (bit % 8)));
  });
}

// Replaces line `line` (0-based) of a text.
inline std::string ReplaceLine(const std::string& text, size_t line, const std::string& with) {
  std::vector<std::string> lines = SplitLines(text);
  lines.at(line) = with;
  return JoinLines(lines);
}

}  // namespace minisign_support
