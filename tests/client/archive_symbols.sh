#!/bin/sh
# archive_symbols.sh NM ARCHIVE: fails, naming them, when the static client library defines a
# global symbol other than the C API's (updater_*) and the standard library's weak template
# instantiations (std::, __gnu_cxx::), which an application's own symbols could clash with.
set -eu
nm=$1
archive=$2
symbols=$("$nm" -g --defined-only -C "$archive") || exit 2
offenders=$(printf '%s\n' "$symbols" | awk '
  NF < 3 { next }                                  # member names and blank lines
  {
    type = $2
    name = $0
    sub(/^[^ ]* [^ ]* /, "", name)
    if (name ~ /^updater_[A-Za-z0-9_]*$/) next
    if (type ~ /^[WVu]$/ &&
        name ~ /^((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?([A-Za-z_ ]+ )?(std|__gnu_cxx)::/)
      next
    print type " " name
  }')
api=$(printf '%s\n' "$symbols" | grep -c ' T updater_' || true)
if [ -n "$offenders" ]; then
  echo "$archive defines global symbols besides the C API:"
  printf '%s\n' "$offenders"
  exit 1
fi
if [ "$api" -eq 0 ]; then
  echo "$archive defines no updater_* function at all"
  exit 1
fi
echo "$archive: $api functions of the C API, and no other global symbol of its own"
