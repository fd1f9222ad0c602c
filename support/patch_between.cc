/*
 * Builds the patch without searching for matches: bytes are compared at equal positions only, so
 * an insertion near the start makes nearly all later differences nonzero.
 */
#include "patch_between.h"

#include <algorithm>
#include <cstdint>

#include "patch/patch_format.h"

std::string PatchBetween(const std::string& source, const std::string& target) {
  const size_t shared = std::min(source.size(), target.size());
  std::string diff(shared, '\0');
  // Differences wrap modulo 256: from 0xf0 to 0x10 gives 0x20.
  for (size_t i = 0; i < shared; ++i) diff[i] = static_cast<char>(target[i] - source[i]);
  const std::string extra = target.substr(shared);

  unsigned char triple[kControlTripleSize];
  WriteControlTriple({static_cast<uint32_t>(shared), static_cast<uint32_t>(extra.size()), 0},
                     triple);
  const uint32_t length = static_cast<uint32_t>(source.size());
  return AssemblePatch(length, ComputeCrc32(source.data(), length),
                       static_cast<uint32_t>(target.size()),
                       std::string(reinterpret_cast<char*>(triple), sizeof triple), diff, extra);
}
