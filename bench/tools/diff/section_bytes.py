#!/usr/bin/env python3
"""Where the bytes of a patch between two ELF files go, by section of the new file.

  section_bytes.py PATCH NEW [PATCH2 NEW2 ...]

PATCH is a raw KTDIFF10 patch (ktdiff_gen --raw, or --raw-fields for a rewritten form). Every
target byte is either formed from a diff byte or taken from the extra block; this script gives
each section of NEW (by file offset; bytes outside any section count as "(other)") its diff bytes
and its extra bytes, and prints per section: its size, the diff bytes that are not zero, the
extra bytes, and the xz (-9e) size of its diff bytes and of its extra bytes compressed apart. The
compressed sizes of the sections sum to a little more than the whole patch's, but they show which
sections carry the patch. With several pairs the rows are summed by section name.
"""
import lzma
import struct
import sys
from collections import defaultdict


def sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return []
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    if shoff == 0 or shentsize < 64 or shoff + shnum * shentsize > len(data):
        return []
    heads = []
    for i in range(shnum):
        name, typ, flags, addr, off, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        heads.append((name, typ, off, size))
    stroff = heads[shstrndx][2] if shstrndx < shnum else 0
    out = []
    for name, typ, off, size in heads:
        if typ == 8 or size == 0 or off + size > len(data):  # SHT_NOBITS
            continue
        end = data.index(b"\0", stroff + name)
        out.append((off, off + size, data[stroff + name:end].decode("latin-1")))
    out.sort()
    return out


def attribute(patch, new, rows):
    if patch[:8] != b"KTDIFF10":
        sys.exit("section_bytes: %s is not a raw KTDIFF10 patch" % patch[:8])
    _, _, _, clen, dlen, elen = struct.unpack_from(">IIIIII", patch, 8)
    control = patch[32:32 + clen]
    diff = memoryview(patch)[32 + clen:32 + clen + dlen]
    extra = memoryview(patch)[32 + clen + dlen:]
    secs = sections(new)
    # The owner of each target offset: a list of (start, end, name) covering [0, len(new)).
    cover, pos = [], 0
    for start, end, name in secs:
        if start < pos:
            start = pos
        if start >= end:
            continue
        if start > pos:
            cover.append((pos, start, "(other)"))
        cover.append((start, end, name))
        pos = end
    if pos < len(new):
        cover.append((pos, len(new), "(other)"))
    bufs = defaultdict(lambda: [bytearray(), bytearray()])

    def put(kind, t, chunk):
        # chunk: bytes of target offsets [t, t + len(chunk)), split by owner.
        i = 0
        while i < len(chunk):
            for start, end, name in cover:
                if start <= t + i < end:
                    n = min(end - (t + i), len(chunk) - i)
                    bufs[name][kind] += chunk[i:i + n]
                    i += n
                    break
            else:
                bufs["(past end)"][kind] += chunk[i:]
                break

    t = d = e = 0
    for k in range(0, len(control), 12):
        add, copy, _ = struct.unpack_from(">IIi", control, k)
        put(0, t, diff[d:d + add])
        t += add
        d += add
        put(1, t, extra[e:e + copy])
        t += copy
        e += copy
    sizes = {name: 0 for _, _, name in cover}
    for start, end, name in cover:
        sizes[name] += end - start
    for name, (db, eb) in bufs.items():
        row = rows[name]
        row[0] += sizes.get(name, 0)
        row[1] += len(db) - db.count(0)
        row[2] += len(eb)
        row[3] += len(lzma.compress(bytes(db), preset=9 | lzma.PRESET_EXTREME))
        row[4] += len(lzma.compress(bytes(eb), preset=9 | lzma.PRESET_EXTREME)) if eb else 0
    return len(lzma.compress(patch, preset=9 | lzma.PRESET_EXTREME))


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit(__doc__)
    rows = defaultdict(lambda: [0, 0, 0, 0, 0])
    whole = 0
    for i in range(0, len(args), 2):
        with open(args[i], "rb") as f:
            patch = f.read()
        with open(args[i + 1], "rb") as f:
            new = f.read()
        whole += attribute(patch, new, rows)
    total = sum(r[3] + r[4] for r in rows.values())
    print("%-22s %10s %10s %10s %9s %9s %6s" % ("section", "size", "diff!=0", "extra", "xz diff",
                                                "xz extra", "share"))
    for name, r in sorted(rows.items(), key=lambda kv: -(kv[1][3] + kv[1][4])):
        print("%-22s %10d %10d %10d %9d %9d %5.1f%%" % (name, r[0], r[1], r[2], r[3], r[4],
                                                        100.0 * (r[3] + r[4]) / max(total, 1)))
    print("sections summed %d bytes; the whole patch in xz %d bytes" % (total, whole))


if __name__ == "__main__":
    main()
