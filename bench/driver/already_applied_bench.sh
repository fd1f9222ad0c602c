#!/usr/bin/env bash
# What it costs the updater to find that a signed package of the installed version is applied
# already: it compares the installation with every line of the package (each item decompressed
# and compared with its file) before it says so. Measured on a --full package (the package whose
# check reads the most), side by side with applying that package to the old release.
#
#   bench/driver/already_applied_bench.sh BUILD_DIR [OLD_TREE NEW_TREE] [REPS]
#
# Without trees, the largest pair of the benchmarks (libreoffice-core, fetched by
# scripts/fetch-release-pairs.sh --bench). Wall, user and system time, best of REPS runs each (the
# file cache warm, as for an application that just downloaded the package), and the bytes that
# the updater read through read(2) and friends (one extra run under strace).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: already_applied_bench.sh BUILD_DIR [OLD_TREE NEW_TREE] [REPS]}" && pwd)
if [ $# -ge 3 ]; then
  old_tree=$(cd "$2" && pwd)
  new_tree=$(cd "$3" && pwd)
  reps=${4:-3}
else
  reps=${2:-3}
  bash "$root/scripts/fetch-release-pairs.sh" --bench
  cache=$(bash "$root/scripts/fetch-release-pairs.sh" --dir)
  read -r old_name old new_name new < <(bash "$root/scripts/fetch-release-pairs.sh" --bench-list |
                                        grep '^libreoffice-core ')
  old_tree=$cache/$old_name/$old
  new_tree=$cache/$new_name/$new
fi

work=$(mktemp -d /tmp/already-applied-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/src/tools/tov/tov" package --full --no-proof "$old_tree" "$new_tree" "$work/update" >/dev/null
mkdir -p "$work/bin"
minisign -G -W -f -p "$work/bin/updater.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/update/update.tov" \
  -t "tov-release 1 app=bench version=2.0 kind=full" >/dev/null
cp "$build/src/updater" "$work/bin/updater"
size=$(stat -c %s "$work/update/update.tov")

# A fresh copy of the old release, recorded at 1.0.
reset_old() {
  rm -rf "$work/install"
  cp -a "$old_tree" "$work/install"
  echo "app=bench version=1.0" >"$work/install/.updater-version"
  sync
}

expect_log() {
  grep -qF "$1" "$work/update/update.log" ||
    { echo "already_applied_bench: the log lacks \"$1\"" >&2; cat "$work/update/update.log" >&2; exit 1; }
  [ "$(cat "$work/update/update.status")" = succeeded ] ||
    { echo "already_applied_bench: $(cat "$work/update/update.status")" >&2; exit 1; }
}

# One run of the updater under /usr/bin/time; prints "WALL USER SYS" in seconds.
timed() {
  local out
  out=$(cd "$work/install" && /usr/bin/time -f "%e %U %S" "$work/bin/updater" "$work/update" 0 2>&1 >/dev/null | tail -1)
  echo "$out"
}

best_apply="" best_check=""
for ((r = 0; r < reps; r++)); do
  reset_old
  a=$(timed)
  expect_log "FINISH"
  c=$(timed)
  expect_log "the installation is at version 2.0 already: the package is applied"
  if [ -z "$best_apply" ] || awk "BEGIN{exit !(${a%% *} < ${best_apply%% *})}"; then best_apply=$a; fi
  if [ -z "$best_check" ] || awk "BEGIN{exit !(${c%% *} < ${best_check%% *})}"; then best_check=$c; fi
done

# Bytes read, from one traced run of each.
read_bytes() {
  local trace=$work/trace
  (cd "$work/install" && strace -f -qq -e trace=read,pread64,readv,preadv -e signal=none \
     -o "$trace" "$work/bin/updater" "$work/update" 0) >/dev/null 2>&1
  awk '/= [0-9]+$/ { sum += $NF } END { print sum + 0 }' "$trace"
}
reset_old
apply_bytes=$(read_bytes)
check_bytes=$(read_bytes)
expect_log "the installation is at version 2.0 already: the package is applied"

files=$(find "$new_tree" -type f | wc -l)
tree_bytes=$(du -sb "$new_tree" | cut -f1)
echo "package: --full, $size bytes; new release: $files files, $tree_bytes bytes; best of $reps runs"
printf '%-28s %8s %8s %8s %14s\n' run "wall s" "user s" "sys s" "bytes read"
printf '%-28s %8s %8s %8s %14s\n' "apply (1.0 -> 2.0)" $best_apply "$apply_bytes"
printf '%-28s %8s %8s %8s %14s\n' "already applied (check)" $best_check "$check_bytes"
