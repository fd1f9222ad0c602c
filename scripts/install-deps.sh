#!/usr/bin/env bash
# Installs what building and testing the updater needs, from Debian packages, when it is missing.
# Quiet when everything is present. Run as root (or with sudo available).
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake pkg-config
  # libraries the updater and the package tool link
  libbz2-dev liblzma-dev libzstd-dev libgtk2.0-dev libdivsufsort-dev libsodium-dev
  # the client library's downloads
  libcurl4-openssl-dev
  # tests: GoogleTest, the bzip2, xz and zstd tools, a virtual X server and X inspection tools
  libgtest-dev libgmock-dev bzip2 xz-utils zstd xvfb xauth x11-utils x11-apps xdotool imagemagick
  # real patches from another implementation of the classic format, for cross-checks
  bsdiff
  # signing packages in the tests; reading release feeds in the tests
  minisign jq
  # the client tests' HTTP server on 127.0.0.1
  python3
  # fetching and unpacking real Debian releases for the patch tests
  dpkg-dev ca-certificates
  # tracing the order of sync calls in the durability tests; file capabilities in the tests
  strace libcap2-bin
  # the power-cut tests: a FUSE file system that loses what was not synced
  libfuse3-dev fuse3
  # fuzzing with libFuzzer
  clang libclang-rt-14-dev llvm
  # peak memory of whole processes in the benchmarks
  time
  # the system-wide entry point's test: the real pkexec, polkitd and a system bus of its own
  pkexec polkitd dbus-daemon dbus-bin util-linux
  # tov publish to HOST:DIR
  rsync
  # the client's TLS tests: an HTTPS server on 127.0.0.1 and a private CA made at test time
  nginx openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
# The tests start their own servers (nginx, a D-Bus daemon) with their own configurations: the
# packages' services are not to be started by the installation, where one that cannot start (its
# port taken) would fail the whole install. Debian's policy-rc.d hook says so for the while, unless
# the machine has a policy of its own.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  own_policy=$policy
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
  trap '$sudo rm -f "$own_policy"' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
