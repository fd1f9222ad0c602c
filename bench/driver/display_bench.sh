#!/usr/bin/env bash
# What a display costs a short update: the git release pair's delta package, applied to a copy of
# the old tree by the updater with a display (a private Xvfb) and without one. An update this
# short shows no window; it should take no longer with a display than the display's own start.
# With a second updater binary (REFERENCE, for example one built from an earlier commit) the same
# runs are made with it, side by side. Wall time, best of REPS runs each, alternating.
#
#   bench/driver/display_bench.sh BUILD_DIR [REFERENCE_UPDATER] [REPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: display_bench.sh BUILD_DIR [REFERENCE_UPDATER] [REPS]}" && pwd)
reference=${2:-}
reps=${3:-5}
command -v Xvfb >/dev/null || { echo "display_bench: Xvfb is not installed" >&2; exit 1; }

bash "$root/scripts/fetch-release-pairs.sh"
cache=$(bash "$root/scripts/fetch-release-pairs.sh" --dir)
read -r name old new < <(bash "$root/scripts/fetch-release-pairs.sh" --list | grep '^git ')
old_tree=$cache/$name/$old
new_tree=$cache/$name/$new

work=$(mktemp -d /tmp/display-bench-XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$build/src/tools/tov/tov" package --no-proof "$old_tree" "$new_tree" "$work/update" >/dev/null

# Xvfb writes the number of the display it took to the descriptor it is given.
Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp >"$work/display" 2>/dev/null &
xvfb_pid=$!
for ((i = 0; i < 100; i++)); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "display_bench: Xvfb did not start" >&2; exit 1; }
display=:$(head -n 1 "$work/display")

# Each updater is copied into a directory of its own, with the strings file a window would need.
setup() {  # setup NAME BINARY
  mkdir -p "$work/bin-$1"
  cp "$2" "$work/bin-$1/updater"
  cp "$root/src/ui/updater.ini" "$work/bin-$1/updater.ini"
}
setup current "$build/src/updater"
binaries=(current)
if [ -n "$reference" ]; then
  setup reference "$reference"
  binaries+=(reference)
fi

declare -A best
for binary in "${binaries[@]}"; do best[$binary-display]=999999; best[$binary-none]=999999; done
for ((r = 0; r < reps; r++)); do
  for binary in "${binaries[@]}"; do
    for with in display none; do
      rm -rf "$work/install"
      cp -a "$old_tree" "$work/install"
      sync
      shown=$([ "$with" = display ] && echo "$display" || echo "")
      start=$(date +%s%N)
      (cd "$work/install" && env DISPLAY="$shown" "$work/bin-$binary/updater" "$work/update" 0)
      end=$(date +%s%N)
      status=$(cat "$work/update/update.status")
      [ "$status" = succeeded ] || { echo "display_bench: $binary, $with: $status" >&2; exit 1; }
      ms=$(((end - start) / 1000000))
      [ "$ms" -lt "${best[$binary-$with]}" ] && best[$binary-$with]=$ms
    done
  done
done

echo "package: git $old -> $new, delta; best of $reps runs; display $display (Xvfb)"
printf '%-12s %16s %16s\n' updater "display (ms)" "no display (ms)"
for binary in "${binaries[@]}"; do
  printf '%-12s %16d %16d\n' "$binary" "${best[$binary-display]}" "${best[$binary-none]}"
done
