#!/usr/bin/env bash
# What checking a signature costs the updater, on the largest package of the benchmarks: a --full
# package of the git release pair (every file of the new tree), applied to a copy of the old tree
# by the updater with a trusted key beside it and without one. With a second updater binary
# (REFERENCE, for example one built from an earlier commit) the same runs are made with it, side
# by side. Wall time, best of REPS runs each, alternating.
#
#   bench/driver/signed_package_bench.sh BUILD_DIR [REFERENCE_UPDATER] [REPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: signed_package_bench.sh BUILD_DIR [REFERENCE_UPDATER] [REPS]}" && pwd)
reference=${2:-}
reps=${3:-5}

bash "$root/scripts/fetch-release-pairs.sh"
cache=$(bash "$root/scripts/fetch-release-pairs.sh" --dir)
read -r name old new < <(bash "$root/scripts/fetch-release-pairs.sh" --list | grep '^git ')
old_tree=$cache/$name/$old
new_tree=$cache/$name/$new

work=$(mktemp -d /tmp/signed-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/src/tools/tov/tov" package --full --no-proof "$old_tree" "$new_tree" "$work/update" >/dev/null
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/update/update.tov" -t "bench" >/dev/null
size=$(stat -c %s "$work/update/update.tov")

# Each updater is copied into a directory of its own, once with the key beside it.
setup() {  # setup NAME BINARY KEYED
  mkdir -p "$work/bin-$1"
  cp "$2" "$work/bin-$1/updater"
  if [ "$3" = yes ]; then cp "$work/key.pub" "$work/bin-$1/updater.pub"; fi
}
kinds=(current-key current-nokey)
setup current-key "$build/src/updater" yes
setup current-nokey "$build/src/updater" no
if [ -n "$reference" ]; then
  kinds+=(reference-key reference-nokey)
  setup reference-key "$reference" yes
  setup reference-nokey "$reference" no
fi

declare -A best
for kind in "${kinds[@]}"; do best[$kind]=999999; done
for ((r = 0; r < reps; r++)); do
  for kind in "${kinds[@]}"; do
    rm -rf "$work/install"
    cp -a "$old_tree" "$work/install"
    sync
    start=$(date +%s%N)
    (cd "$work/install" && "$work/bin-$kind/updater" "$work/update" 0)
    end=$(date +%s%N)
    status=$(cat "$work/update/update.status")
    [ "$status" = succeeded ] || { echo "signed_package_bench: $kind: $status" >&2; exit 1; }
    ms=$(((end - start) / 1000000))
    [ "$ms" -lt "${best[$kind]}" ] && best[$kind]=$ms
  done
done

echo "package: git $old -> $new, --full, $size bytes, signed (prehashed); best of $reps runs"
printf '%-18s %10s %12s\n' updater "wall (ms)" "key / no key"
printf '%-18s %10d %12.2f\n' current "${best[current-key]}" \
  "$(awk "BEGIN { print ${best[current-key]} / ${best[current-nokey]} }")"
printf '%-18s %10d\n' "current, no key" "${best[current-nokey]}"
if [ -n "$reference" ]; then
  printf '%-18s %10d %12.2f\n' reference "${best[reference-key]}" \
    "$(awk "BEGIN { print ${best[reference-key]} / ${best[reference-nokey]} }")"
  printf '%-18s %10d\n' "reference, no key" "${best[reference-nokey]}"
fi
