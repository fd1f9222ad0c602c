#!/usr/bin/env bash
# Fetches pairs of released versions of Debian packages and unpacks each version into a cache, for
# tests and benchmarks that patch real binaries from one version to the next.
#
# Usage: scripts/fetch-release-pairs.sh                  fetch every version of PAIRS and
#                                                        EXTRA_VERSIONS (quiet on success)
#        scripts/fetch-release-pairs.sh --list           print the pairs, one "NAME OLD NEW" a line
#        scripts/fetch-release-pairs.sh --versions NAME  print every version of NAME, one a line:
#                                                        its further versions, then its pair
#        scripts/fetch-release-pairs.sh --bench          fetch those and BENCH_PAIRS too
#        scripts/fetch-release-pairs.sh --bench-list     print BENCH_PAIRS, one
#                                                        "OLD_NAME OLD NEW_NAME NEW" a line
#        scripts/fetch-release-pairs.sh --dir            print the cache directory
#
# Each version lands in $UPDATER_RELEASE_CACHE/<name>/<version>/ (by default .cache/releases below
# the repository root), unpacked with dpkg-deb -x. What is already there is not fetched again.
# Every version must still be downloadable with "apt-get download NAME=VERSION": when the archive
# drops one, move its row to versions it still serves (apt-cache madison NAME lists them).
set -euo pipefail

# name        old version             new version
PAIRS=(
  "libssl3    3.0.20-1~deb12u2        3.0.22-1~deb12u2"
  "libcurl4   7.88.1-10+deb12u5       7.88.1-10+deb12u15"
  "libc6      2.36-9+deb12u14         2.36-9+deb12u15"
  "git        1:2.39.5-0+deb12u2      1:2.39.5-0+deb12u3"
)

# Further versions of packages above, for tests that release from several earlier versions.
# name        version
EXTRA_VERSIONS=(
  "libssl3    3.0.17-1~deb12u2"
)

# Larger pairs that only the benchmarks use (several hundred MB unpacked): two updates of big
# programs and two major-version jumps, where the new version is another package.
# old name        old version           new name          new version
BENCH_PAIRS=(
  "postgresql-15    15.18-0+deb12u1       postgresql-15     15.20-0+deb12u1"
  "libreoffice-core 4:7.4.7-1+deb12u13    libreoffice-core  4:7.4.7-1+deb12u14"
  "cpp-11           11.3.0-12             cpp-12            12.2.0-14+deb12u1"
  "libllvm14        1:14.0.6-12           libllvm15         1:15.0.6-4+b1"
)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${UPDATER_RELEASE_CACHE:-$root/.cache/releases}
bench=0

case "${1:-}" in
  --list)
    for row in "${PAIRS[@]}"; do
      read -r name old new <<<"$row"
      echo "$name $old $new"
    done
    exit 0
    ;;
  --versions)
    [ $# -eq 2 ] || { echo "usage: $0 --versions NAME" >&2; exit 2; }
    for row in "${EXTRA_VERSIONS[@]}"; do
      read -r name version <<<"$row"
      [ "$name" = "$2" ] && echo "$version"
    done
    for row in "${PAIRS[@]}"; do
      read -r name old new <<<"$row"
      [ "$name" = "$2" ] && printf '%s\n%s\n' "$old" "$new"
    done
    exit 0
    ;;
  --bench-list)
    for row in "${BENCH_PAIRS[@]}"; do
      read -r old_name old new_name new <<<"$row"
      echo "$old_name $old $new_name $new"
    done
    exit 0
    ;;
  --bench) bench=1 ;;
  --dir)
    echo "$cache"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: $0 [--list | --versions NAME | --bench | --bench-list | --dir]" >&2
    exit 2
    ;;
esac

die() {
  echo "fetch-release-pairs: $*" >&2
  exit 1
}

for tool in apt-get dpkg-deb flock; do
  command -v "$tool" >/dev/null || die "$tool not found (install dpkg-dev and util-linux)"
done
mkdir -p "$cache" || die "can't create cache directory $cache"

# One fetcher at a time per cache: parallel test runs share it.
exec 9>"$cache/.lock"
flock 9
# Leftovers of a run that was killed half-way.
rm -rf "$cache"/.work.* "$cache"/*/.unpack.*

work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
updated=0

# fetch NAME VERSION: download and unpack one version unless it is cached.
fetch() {
  local name=$1 version=$2
  local dest="$cache/$name/$version"
  [ -d "$dest" ] && return 0

  local dl="$work/download"
  rm -rf "$dl" && mkdir -p "$dl"
  # apt-get download writes into the current directory.
  if ! (cd "$dl" && apt-get download -q "$name=$version") >"$work/log" 2>&1; then
    # The package lists may be missing or stale; refresh them once and try again.
    if [ "$updated" -eq 0 ]; then
      updated=1
      apt-get update -qq >>"$work/log" 2>&1 || true
    fi
    if ! (cd "$dl" && apt-get download -q "$name=$version") >>"$work/log" 2>&1; then
      cat "$work/log" >&2
      die "can't download $name=$version"
    fi
  fi
  local debs=("$dl"/*.deb)
  [ -f "${debs[0]}" ] || die "apt-get download $name=$version left no .deb"
  local deb=${debs[0]}

  # Unpack beside the destination and move it into place, so a cached directory is always whole.
  mkdir -p "$cache/$name"
  local tmp
  tmp=$(mktemp -d "$cache/$name/.unpack.XXXXXX")
  if ! dpkg-deb -x "$deb" "$tmp" 2>"$work/log"; then
    cat "$work/log" >&2
    rm -rf "$tmp"
    die "can't unpack $deb"
  fi
  chmod 755 "$tmp"
  mv -T "$tmp" "$dest" || die "can't move $name $version into $dest"
}

for row in "${PAIRS[@]}"; do
  read -r name old new <<<"$row"
  fetch "$name" "$old"
  fetch "$name" "$new"
done
for row in "${EXTRA_VERSIONS[@]}"; do
  read -r name version <<<"$row"
  fetch "$name" "$version"
done
if [ "$bench" -eq 1 ]; then
  for row in "${BENCH_PAIRS[@]}"; do
    read -r old_name old new_name new <<<"$row"
    fetch "$old_name" "$old"
    fetch "$new_name" "$new"
  done
fi
