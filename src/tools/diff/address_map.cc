#include "tools/diff/address_map.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "tools/diff/diff_generator.h"

namespace {

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Le64(const unsigned char* p) { return Le32(p) | (uint64_t{Le32(p + 4)} << 32); }
uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A loadable segment's bytes in the file: [offset, offset + size) loaded at `address`.
struct Segment {
  uint64_t offset;
  uint64_t size;
  uint64_t address;
};

// The PT_LOAD segments of an x86-64 ELF file that fit it; none for any other file.
std::vector<Segment> LoadSegments(const unsigned char* data, size_t size) {
  std::vector<Segment> out;
  if (size < 64 || std::memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2 || data[5] != 1 ||
      Le16(data + 18) != 62) {
    return out;
  }
  const uint64_t table = Le64(data + 32);
  const uint16_t entry_size = Le16(data + 54);
  const uint16_t count = Le16(data + 56);
  if (table == 0 || entry_size < 56 || table > size ||
      uint64_t{count} * entry_size > size - table) {
    return out;
  }
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* p = data + table + uint64_t{i} * entry_size;
    if (Le32(p) != 1) continue;
    const uint64_t offset = Le64(p + 8), filesz = Le64(p + 32);
    if (offset > size || filesz > size - offset || filesz == 0) continue;
    out.push_back({offset, filesz, Le64(p + 16)});
  }
  return out;
}

// The address of file offset `offset`, or false when no segment holds it.
bool AddressOf(const std::vector<Segment>& segments, uint64_t offset, uint64_t* address) {
  for (const Segment& s : segments) {
    if (offset >= s.offset && offset - s.offset < s.size) {
      *address = s.address + (offset - s.offset);
      return true;
    }
  }
  return false;
}

// Stretches shorter than this say little about where their bytes went.
constexpr uint32_t kShortestStretch = 32;

}  // namespace

void BuildX86AddressMap(const unsigned char* old_data, size_t old_size,
                        const unsigned char* new_data, size_t new_size, const DiffPatch& patch,
                        std::vector<X86AddressShift>* map) {
  map->clear();
  const std::vector<Segment> old_segments = LoadSegments(old_data, old_size);
  const std::vector<Segment> new_segments = LoadSegments(new_data, new_size);
  if (old_segments.empty() || new_segments.empty() || patch.size() < patch.prefix_size()) return;
  const unsigned char* control = patch.data() + patch.prefix_size();
  size_t control_length = patch.diff_offset() - patch.prefix_size();
  // A compact patch's triples are varints: read as KTDIFF10 has them.
  unsigned char* expanded = nullptr;
  MallocBuffer<unsigned char> owner;
  if (patch.compact()) {
    uint32_t fixed_length = 0;
    const int status = ExpandCompactControl(control, static_cast<uint32_t>(control_length),
                                            &expanded, &fixed_length);
    owner = MallocBuffer<unsigned char>(expanded);
    if (status != STATUS_OK) return;
    control = expanded;
    control_length = fixed_length;
  }
  // Each stretch: where it starts in the old file's addresses, its length and its move.
  struct Stretch {
    uint32_t from;
    uint32_t length;
    uint32_t delta;
  };
  std::vector<Stretch> stretches;
  uint64_t source = 0, target = 0;
  for (size_t k = 0; k + 12 <= control_length; k += 12) {
    const uint32_t add = Be32(control + k), copy = Be32(control + k + 4);
    const int32_t seek = static_cast<int32_t>(Be32(control + k + 8));
    uint64_t from, to;
    if (add >= kShortestStretch && AddressOf(old_segments, source, &from) &&
        AddressOf(new_segments, target, &to)) {
      stretches.push_back({static_cast<uint32_t>(from), add, static_cast<uint32_t>(to - from)});
    }
    source += add;
    target += uint64_t{add} + copy;
    source = static_cast<uint64_t>(static_cast<int64_t>(source) + seek);
  }
  // Where old bytes were used for more than one stretch of the new file, the longest stretch
  // tells where they went: the others are kept only where no longer one covers them.
  std::stable_sort(stretches.begin(), stretches.end(),
                   [](const Stretch& a, const Stretch& b) { return a.length > b.length; });
  std::map<uint32_t, Stretch> kept;  // by start; not overlapping
  for (const Stretch& s : stretches) {
    uint64_t start = s.from, end = uint64_t{s.from} + s.length;
    auto next = kept.lower_bound(s.from);
    if (next != kept.begin()) {
      auto before = std::prev(next);
      start = std::max<uint64_t>(start, uint64_t{before->second.from} + before->second.length);
    }
    // The pieces of [start, end) that lie between kept stretches.
    while (start < end) {
      uint64_t piece_end = end;
      if (next != kept.end() && next->second.from < end) piece_end = next->second.from;
      if (piece_end > start) {
        kept.emplace(static_cast<uint32_t>(start),
                     Stretch{static_cast<uint32_t>(start),
                             static_cast<uint32_t>(piece_end - start), s.delta});
      }
      if (next == kept.end() || next->second.from >= end) break;
      start = uint64_t{next->second.from} + next->second.length;
      ++next;
    }
  }
  for (const auto& entry : kept) {
    const Stretch& s = entry.second;
    if (map->empty() ? s.delta == 0 : map->back().delta == s.delta) continue;
    map->push_back({s.from, s.delta});
  }
}
