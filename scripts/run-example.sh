#!/usr/bin/env bash
# Sets everything up and runs the main job on the bundled example: builds the updater and the
# package tool, makes the update package that turns examples/releases/1.0 into 2.0, checks it
# against a scratch installation of 1.0, and applies it there with the updater, which then starts
# the updated application as its callback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target updater tov updater_strings_file >/dev/null

tov=build/src/tools/tov/tov
work=build/example
rm -rf "$work"
mkdir -p "$work"
cp -a examples/releases/1.0 "$work/installation"

echo "== tov package examples/releases/1.0 examples/releases/2.0 $work/update"
"$tov" package examples/releases/1.0 examples/releases/2.0 "$work/update"
echo "== tov list $work/update/update.tov"
"$tov" list "$work/update/update.tov"
echo "== tov verify $work/update $work/installation"
"$tov" verify "$work/update" "$work/installation"

echo "== updater $work/update 0 $work/installation ./bin/greeter"
# The application would start the updater like this and exit; the updater waits for the given
# process id (0: none), applies the package in its working directory, and starts the callback.
(cd "$work/installation" && "$root/build/src/updater" "$root/$work/update" 0 . ./bin/greeter)
echo "== update.status: $(cat "$work/update/update.status")"
echo "== update.log"
cat "$work/update/update.log"
if diff -r "$work/installation" examples/releases/2.0 >/dev/null; then
  echo "== the installation now equals examples/releases/2.0"
else
  echo "== the installation differs from examples/releases/2.0" >&2
  exit 1
fi
