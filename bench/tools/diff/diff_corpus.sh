#!/usr/bin/env bash
# Prints the patch generator's benchmark corpus, one "LABEL OLD NEW" a line, after making sure
# every file is cached:
#   - every regular file that differs between the two versions of each pair that
#     scripts/fetch-release-pairs.sh fetches;
#   - the reference pair libcrypto.so.3 3.0.17 -> 3.0.20 (3.0.17 is fetched here, beside the
#     script's cache, while Debian's archive still serves it);
#   - a big pair: a tar of each of the two git versions' trees (about 45 MB each);
#   - the larger pairs that only benchmarks use (fetch-release-pairs.sh --bench): every changed
#     file of the updates of one package, and for a jump to the next major version, which is
#     another package, the main file that the two packages share under different names.
# The label of each line starts with the pair's name and a colon, by which diff_bench sums per
# pair.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
fetch="$root/scripts/fetch-release-pairs.sh"
# The machine's multiarch directory (x86_64-linux-gnu on amd64): the packages fetched are its own.
multiarch=$(gcc -print-multiarch)

bash "$fetch" --bench >&2
cache=$(bash "$fetch" --dir)
mkdir -p "$cache/diff-bench"
exec 9>"$cache/diff-bench/.lock"
flock 9

# fetch_version NAME VERSION: unpack one more version into the cache's layout.
fetch_version() {
  local name=$1 version=$2 dest="$cache/$1/$2"
  [ -d "$dest" ] && return 0
  local work
  work=$(mktemp -d "$cache/diff-bench/.work.XXXXXX")
  if (cd "$work" && apt-get download -q "$name=$version") >"$work/log" 2>&1; then
    mkdir -p "$work/tree"
    dpkg-deb -x "$work"/*.deb "$work/tree" && chmod 755 "$work/tree" && mv -T "$work/tree" "$dest"
  else
    echo "diff_corpus: $name=$version is no longer served; the reference pair is left out" >&2
  fi
  rm -rf "$work"
}

# changed_files LABEL OLD_DIR NEW_DIR: every regular file of OLD_DIR that NEW_DIR holds changed.
changed_files() {
  local label=$1 old=$2 new=$3
  (cd "$old" && find . -type f | LC_ALL=C sort) | while read -r f; do
    f=${f#./}
    if [ -f "$new/$f" ] && ! cmp -s "$old/$f" "$new/$f"; then
      echo "$label:$f $old/$f $new/$f"
    fi
  done
}

fetch_version libssl3 3.0.17-1~deb12u2
lib=usr/lib/$multiarch/libcrypto.so.3
if [ -f "$cache/libssl3/3.0.17-1~deb12u2/$lib" ] && [ -f "$cache/libssl3/3.0.20-1~deb12u2/$lib" ]; then
  echo "reference:libcrypto.so.3-3.0.17-3.0.20 $cache/libssl3/3.0.17-1~deb12u2/$lib" \
       "$cache/libssl3/3.0.20-1~deb12u2/$lib"
fi

while read -r name old new; do
  changed_files "$name" "$cache/$name/$old" "$cache/$name/$new"
  if [ "$name" = git ]; then
    for v in "$old" "$new"; do
      tarball="$cache/diff-bench/git-$v.tar"
      if [ ! -f "$tarball" ]; then
        tar --sort=name --owner=0 --group=0 --numeric-owner -C "$cache/git/$v" -cf "$tarball.tmp" .
        mv -f "$tarball.tmp" "$tarball"
      fi
    done
    echo "git-tree.tar $cache/diff-bench/git-$old.tar $cache/diff-bench/git-$new.tar"
  fi
done < <(bash "$fetch" --list)

# The major-version jumps: the file of the old package that became the new package's file.
declare -A RENAMED=(
  ["cpp-11 cpp-12"]="usr/lib/gcc/$multiarch/11/cc1 usr/lib/gcc/$multiarch/12/cc1"
  ["libllvm14 libllvm15"]="usr/lib/$multiarch/libLLVM-14.so.1 usr/lib/$multiarch/libLLVM-15.so.1"
)
while read -r old_name old new_name new; do
  if [ "$old_name" = "$new_name" ]; then
    changed_files "$old_name" "$cache/$old_name/$old" "$cache/$new_name/$new"
  else
    read -r old_file new_file <<<"${RENAMED["$old_name $new_name"]}"
    echo "$old_name-$new_name:${new_file##*/} $cache/$old_name/$old/$old_file" \
         "$cache/$new_name/$new/$new_file"
  fi
done < <(bash "$fetch" --bench-list)
