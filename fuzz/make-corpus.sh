#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/, from the example
# releases and the default strings file: real archives, manifests, KTDIFF10 patches and strings
# files, a few kilobytes per target. Run it once when the formats change and commit the result;
# neither the build nor CI regenerates the corpora.
#
#   fuzz/make-corpus.sh [TOV_BINARY]
#
# Needs the package tool (built in ./build, target tov, when no binary is given), the updater
# (./build/src/updater, or $UPDATER), bzip2, xz, zstd, minisign and strace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tov=${1:-$root/build/src/tools/tov/tov}
if [ ! -x "$tov" ]; then
  cmake -S "$root" -B "$root/build" >/dev/null
  cmake --build "$root/build" --target tov -j"$(nproc)" >/dev/null
fi
tov=$(realpath "$tov")
updater=${UPDATER:-$root/build/src/updater}
if [ ! -x "$updater" ]; then
  cmake -S "$root" -B "$root/build" >/dev/null
  cmake --build "$root/build" --target updater -j"$(nproc)" >/dev/null
fi
old=$root/examples/releases/1.0
new=$root/examples/releases/2.0
corpus=$root/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for t in archive_reader manifest_parser patch strings_file prepare_phase signature release_comment \
  journal_reader feed; do
  rm -rf "${corpus:?}/$t"
  mkdir -p "$corpus/$t"
done

# patch: each seed is a patch followed by the file it applies to (see patch_fuzzer.cc). Every
# patch is checked by applying it with the tool first.
diff_pair() {  # OLD NEW NAME [OPTION]: OPTION --compact makes the compact form (KTDIFC), --zstd
  # a KTDIFZ patch
  "$tov" diff ${4:-} "$1" "$2" "$work/$3.ktdiff"
  "$tov" patch "$1" "$work/$3.ktdiff" "$work/$3.new"
  cmp -s "$work/$3.new" "$2" || { echo "make-corpus: the patch $3 does not rebuild $2" >&2; exit 1; }
  cat "$work/$3.ktdiff" "$1" >"$corpus/patch/$3"
}
: >"$work/empty"
printf 'a line that is new\n' >"$work/one-line"
diff_pair "$old/bin/greeter" "$new/bin/greeter" greeter
diff_pair "$old/share/doc/CHANGES" "$new/share/doc/CHANGES" changes
diff_pair "$old/conf/settings" "$new/conf/settings" unchanged
diff_pair "$work/empty" "$work/one-line" from-empty
diff_pair "$work/one-line" "$work/empty" to-empty
diff_pair "$old/bin/greeter" "$new/bin/greeter" greeter-compact --compact
diff_pair "$old/share/doc/CHANGES" "$new/share/doc/CHANGES" changes-compact --compact
diff_pair "$old/share/doc/CHANGES" "$new/share/doc/CHANGES" changes-zstd --zstd
diff_pair "$old/bin/greeter" "$new/bin/greeter" greeter-zstd --zstd
diff_pair "$work/empty" "$work/one-line" from-empty-zstd --zstd

# Archives are written here rather than with "tov create" so that their items are bzip2 streams
# of 100 kB blocks (level 1): a stream of 900 kB blocks makes the decompressor allocate 3.6 MB,
# which under AddressSanitizer costs more than everything else an input does; for the same
# reason xz items get a dictionary of 64 KiB and zstd items level 1. The tool lists each archive
# afterwards, which checks it.
be32() {
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 8 & 255)) $(($1 & 255)))"
}
write_archive() {  # ARCHIVE DIR NAME...: items DIR/NAME, named NAME, stored as bzip2 -1 streams
  write_archive_with "bzip2 -1 -c" "$@"
}
write_archive_with() {  # COMPRESSOR ARCHIVE DIR NAME...: each item the output of COMPRESSOR (a
  # command reading the file named after it), or with "bzip2+xz+zstd" of each of them in turn
  local compressors=$1 out=$2 dir=$3 name offset=8 size mode k=0
  shift 3
  : >"$work/index"
  : >"$work/data"
  for name in "$@"; do
    case "$compressors" in
      bzip2+xz+zstd)
        case $((k % 3)) in
          0) bzip2 -1 -c "$dir/$name" >"$work/item" ;;
          1) xz --lzma2=preset=6,dict=64KiB -c "$dir/$name" >"$work/item" ;;
          2) zstd -q -1 -c "$dir/$name" >"$work/item" ;;
        esac
        k=$((k + 1))
        ;;
      *) $compressors "$dir/$name" >"$work/item" ;;
    esac
    size=$(stat -c %s "$work/item")
    mode=$((8#$(stat -c %a "$dir/$name")))
    cat "$work/item" >>"$work/data"
    { be32 "$offset"; be32 "$size"; be32 "$mode"; printf '%s\0' "$name"; } >>"$work/index"
    offset=$((offset + size))
  done
  {
    printf 'TOV1'
    be32 "$offset"
    cat "$work/data"
    be32 "$(stat -c %s "$work/index")"
    cat "$work/index"
  } >"$out"
  "$tov" list "$out" >/dev/null
}

# prepare_phase: packages for the installation that the target copies, release 1.0. "full" goes
# from 1.0 towards 2.0 with every kind of line; "conditional" has add-if and patch-if lines whose
# test files are missing or present, with CR LF line ends. The tool's dry run must accept both.
pkg=$work/pkg-full
mkdir -p "$pkg/bin" "$pkg/share/doc" "$pkg/share/tools" "$pkg/conf"
cp "$work/greeter.ktdiff" "$pkg/bin/greeter.ktdiff"
cp "$work/changes.ktdiff" "$pkg/share/doc/CHANGES.ktdiff"
cp "$work/unchanged.ktdiff" "$pkg/conf/settings.ktdiff"
cp "$new/share/new-feature.txt" "$pkg/share/new-feature.txt"
cp -p "$new/share/tools/cleanup.sh" "$pkg/share/tools/cleanup.sh"
printf '%s\n' '# release 1.0 to 2.0' \
  'remove "share/legacy.txt"' \
  'patch "bin/greeter.ktdiff" "bin/greeter"' \
  'patch "share/doc/CHANGES.ktdiff" "share/doc/CHANGES"' \
  'add "share/new-feature.txt"' \
  'add-if "share/tools/cleanup.sh" "share/tools/cleanup.sh"' \
  'patch-if "conf/settings" "conf/settings.ktdiff" "conf/settings"' >"$pkg/update.manifest"
write_archive "$work/full.tov" "$pkg" update.manifest bin/greeter.ktdiff \
  share/doc/CHANGES.ktdiff conf/settings.ktdiff share/new-feature.txt share/tools/cleanup.sh

pkg=$work/pkg-conditional
mkdir -p "$pkg/conf"
cp "$work/unchanged.ktdiff" "$pkg/settings.ktdiff"
printf 'key=value\n' >"$pkg/conf/extra"
printf '%s\r\n' '#conditional lines' \
  'add-if "conf/settings" "conf/extra"' \
  'add-if "conf/missing" "conf/extra"' \
  'patch-if "conf/missing" "settings.ktdiff" "conf/settings"' \
  'patch-if	"conf/settings" "settings.ktdiff" "conf/settings"' \
  'remove "share/no such file"' >"$pkg/update.manifest"
write_archive "$work/conditional.tov" "$pkg" update.manifest settings.ktdiff conf/extra

for p in full conditional; do
  mkdir -p "$work/verify-$p"
  cp "$work/$p.tov" "$work/verify-$p/update.tov"
  "$tov" verify "$work/verify-$p" "$old" >/dev/null
  cp "$work/$p.tov" "$corpus/prepare_phase/$p"
done

# manifest_parser: the packages' manifests and the odd forms that parse all the same.
cp "$work/pkg-full/update.manifest" "$corpus/manifest_parser/full"
cp "$work/pkg-conditional/update.manifest" "$corpus/manifest_parser/conditional"
printf '%s\n' '# odd forms' 'remove share/a path with blanks' 'add	"tab/separated"' \
  'patch "item" and "x/y"' 'add-if "t"  "two blanks"' '' 'remove "r"   trailing' \
  >"$corpus/manifest_parser/odd-forms"
printf 'remove "a"\rremove "b"\r\nremove "c"' >"$corpus/manifest_parser/line-ends"
printf '%s\n' 'remove-over "old/dir"' 'add-over "share/sounds"' 'link-over "lib/x.so" "x.so.1"' \
  'dir-over "share/empty"' >"$corpus/manifest_parser/over-lines"
printf '%s\n' 'patch-from "lib/libx.so.2.ktdiff" "lib/libx.so.1" "lib/libx.so.2"' \
  'remove "lib/libx.so.1"' 'patch-from "p" "a"' >"$corpus/manifest_parser/patch-from"

# archive_reader: the packages, an archive of plain files, and one whose items are in turn bzip2,
# xz and zstd streams.
cp "$work/full.tov" "$corpus/archive_reader/full"
cp "$work/conditional.tov" "$corpus/archive_reader/conditional"
write_archive "$corpus/archive_reader/files" "$old" conf/settings share/doc/CHANGES \
  share/tools/cleanup.sh
write_archive_with bzip2+xz+zstd "$corpus/archive_reader/codecs" "$new" conf/settings \
  share/doc/CHANGES lib/greetings.txt share/new-feature.txt bin/greeter share/icon.bin

# strings_file: the default file and variants of its line ends and line lengths.
ini=$root/src/ui/updater.ini
cp "$ini" "$corpus/strings_file/default"
sed 's/$/\r/' "$ini" >"$corpus/strings_file/crlf"
printf '\n\ntitle=Update = done\ninfo=no final newline' >"$corpus/strings_file/no-final-newline"
{
  printf '%0250d\n' 0
  printf 'skipped\ntitle=\ninfo=%0190d\n' 0
} >"$corpus/strings_file/long-lines"

# signature: a public key and signatures of a package in both of minisign's forms, made with a
# fresh key pair (the key is thrown away: the parsers check form, not trust).
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/full.tov" -x "$work/prehashed.minisig" \
  -t "package 2.0, signed for the fuzz corpus" >/dev/null
minisign -S -l -s "$work/key.sec" -m "$work/full.tov" -x "$work/legacy.minisig" >/dev/null
minisign -V -p "$work/key.pub" -m "$work/full.tov" -x "$work/prehashed.minisig" -q
cp "$work/key.pub" "$corpus/signature/public-key"
cp "$work/prehashed.minisig" "$corpus/signature/prehashed"
sed 's/$/\r/' "$work/legacy.minisig" >"$corpus/signature/legacy-crlf"

# release_comment: the trusted comments tov release writes (of packages and of the feed), one with
# keys in another order and one it ignores, and version pairs on the edges of dpkg's order.
printf 'tov-release 1 app=greeter version=2.0 kind=full' >"$corpus/release_comment/full"
printf 'tov-release 1 app=greeter version=1:2.0~rc1 base=1.9-3+deb12u1 kind=delta' \
  >"$corpus/release_comment/delta"
printf 'tov-release 1 kind=delta channel=beta base=1.0 version=2.0 app=x' \
  >"$corpus/release_comment/reordered"
printf 'tov-feed 1 app=greeter version=2.0 issued=1765756800 expires=1768348800' \
  >"$corpus/release_comment/feed"
printf 'tov-feed 1 app=greeter version=2.0 channel=beta issued=1765756800 expires=1768348800' \
  >"$corpus/release_comment/feed-channel"
printf '2.0~rc1\n2.0' >"$corpus/release_comment/tilde"
printf '1.10\n1.9' >"$corpus/release_comment/numbers"
printf '0:1.00-0\n1.0' >"$corpus/release_comment/same-version"

# feed: the feeds that tov release writes, signed with deltas and unsigned with the full package
# only, and one with keys the client passes over, escapes, and numbers of every form.
mkdir -p "$work/rel-signed" "$work/rel-full"
"$tov" release --sign "$work/key.sec" --name greeter 2.0 "$new" "$work/rel-signed" 1.0 "$old" \
  >/dev/null
"$tov" release --name greeter 2.0 "$new" "$work/rel-full" >/dev/null
cp "$work/rel-signed/release.json" "$corpus/feed/signed"
cp "$work/rel-full/release.json" "$corpus/feed/full-only"
sed 's/"app": "greeter",/"app": "gr\\u0065eter", "note": {"text": "\\u00e9\\ud83d\\ude00\\n\\t\\\/", "list": [1, -0, 2.5e3, 1E-2, 9007199254740993, true, false, null, [], {}]},/' \
  "$work/rel-signed/release.json" >"$corpus/feed/extras"
grep -q 'gr\\u0065eter' "$corpus/feed/extras"
# and one with every key of what a feed says beyond its packages: channel, notes, critical...
mkdir -p "$work/rel-content"
printf 'Fixes:\n- the greeting in Gr\303\274\303\237e\n' >"$work/notes"
"$tov" release --sign "$work/key.sec" --name greeter --channel beta --notes-file "$work/notes" \
  --notes-url https://example.com/greeter/2.0.html --critical --minimum-version 1.0 \
  --rollout 10 2.0 "$new" "$work/rel-content" 1.0 "$old" >/dev/null
cp "$work/rel-content/release.json" "$corpus/feed/content"
# and one with a chain of deltas: 1.0 to 3.0 through 2.0, from the release directories of 1.0
# and 2.0 (2.1 changes one file of 2.0).
mkdir -p "$work/rel-1.0" "$work/rel-2.0" "$work/rel-2.1" "$work/tree-2.1"
cp -a "$new/." "$work/tree-2.1"
echo "2.1" >>"$work/tree-2.1/lib/greetings.txt"
"$tov" release --name greeter 1.0 "$old" "$work/rel-1.0" >/dev/null
"$tov" release --name greeter 2.0 "$new" "$work/rel-2.0" 1.0 "$old" >/dev/null
"$tov" release --name greeter --previous "$work/rel-1.0" --previous "$work/rel-2.0" \
  2.1 "$work/tree-2.1" "$work/rel-2.1" 2.0 "$new" >/dev/null
grep -q '"chains"' "$work/rel-2.1/release.json"
cp "$work/rel-2.1/release.json" "$corpus/feed/chains"

# journal_reader: the journals that the real updater leaves when it is killed (by strace) at each
# sync of its journal while it applies the package full.tov to a copy of release 1.0: records
# written, changes under way, the commit.
run=$work/journal-run
syncs=0
while [ "$syncs" -lt 100 ]; do
  syncs=$((syncs + 1))
  rm -rf "$run"
  mkdir -p "$run/update"
  cp -a "$old" "$run/install"
  cp "$work/full.tov" "$run/update/update.tov"
  (cd "$run/install" && env -u DISPLAY -u WAYLAND_DISPLAY strace -f -qq -o /dev/null \
    -e trace=fdatasync -e inject=fdatasync:signal=SIGKILL:when=$syncs \
    "$updater" "$run/update" 0 >/dev/null 2>&1) 2>/dev/null || true
  if [ -f "$run/install/.updater-journal" ]; then
    cp "$run/install/.updater-journal" "$corpus/journal_reader/killed-at-sync-$syncs"
  elif [ -f "$run/update/update.status" ]; then
    break  # the run was not killed: its last sync has passed
  fi
done
grep -q succeeded "$run/update/update.status"
ls "$corpus/journal_reader" | grep -q killed || { echo "make-corpus: no journal was left" >&2; exit 1; }
digest=$(sed -n 2p "$(ls "$corpus"/journal_reader/killed-* | head -1)")
printf 'updater journal 1\n%s\nbackup 0 12 bin/greeter\ncopy 1 conf/settings\nnew share/new\ndir share/tools\nrmdir 2 34 share/old\nnew .updater-version\ncommit\n' \
  "$digest" >"$corpus/journal_reader/every-kind"
printf 'updater journal 1\n%s\nnew share/new\nbackup 0 1' "$digest" >"$corpus/journal_reader/cut-last-line"
# What the target makes since each journal (see journal_reader_fuzzer.cc), undone and completed.
fresh='new n\ndir m\nnew k\ncopy 2 z\nrmdir 0 1 y\nbackup 0 2 y/q\n'
printf "updater journal 1\n%s\n$fresh" "$digest" >"$corpus/journal_reader/made-since"
printf "updater journal 1\n%s\n${fresh}commit\n" "$digest" >"$corpus/journal_reader/made-since-committed"
# An update on trial, never confirmed (undone) and confirmed (completed).
printf "updater journal 1\n%s\n${fresh}trial\n" "$digest" >"$corpus/journal_reader/made-since-on-trial"
printf "updater journal 1\n%s\n${fresh}trial\ncommit\n" "$digest" \
  >"$corpus/journal_reader/made-since-trial-confirmed"

du -sh "$corpus"/*
