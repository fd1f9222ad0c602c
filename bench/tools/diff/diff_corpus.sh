#!/usr/bin/env bash
# Prints the patch generator's benchmark corpus, one "LABEL OLD NEW" a line, after making sure
# every file is cached:
#   - every regular file that differs between the two versions of each pair that
#     scripts/fetch-release-pairs.sh fetches;
#   - the reference pair libcrypto.so.3 3.0.17 -> 3.0.20 (3.0.17 is fetched here, beside the
#     script's cache, while Debian's archive still serves it);
#   - a big pair: a tar of each of the two git versions' trees (about 45 MB each).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
fetch="$root/scripts/fetch-release-pairs.sh"

bash "$fetch" >&2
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
lib=usr/lib/x86_64-linux-gnu/libcrypto.so.3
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
