#!/bin/sh
# archive_symbols.sh NM ARCHIVE: fails, naming them, when the static client library defines a
# global symbol other than the C API's (updater_*) and the standard library's weak template
# instantiations (std::, __gnu_cxx::), which an application's own symbols could clash with.
set -eu
nm=$1
archive=$2
symbols=$("$nm" -g --defined-only "$archive") || exit 2
# Mangled names of the standard library's entities: in std (St, or one of its abbreviations Sa,
# Sb, Ss, Si, So, Sd) or __gnu_cxx, perhaps const (K), nested (N), a local static (Z), a guard
# (GV), a vtable, typeinfo or its name (TV, TI, TS).
offenders=$(printf '%s\n' "$symbols" | awk '
  NF < 3 { next }                                  # member names and blank lines
  $3 ~ /^updater_[A-Za-z0-9_]*$/ { next }
  $2 ~ /^[WVu]$/ && $3 ~ /^_Z(Z|GV|TV|TI|TS)?N?K?(St|S[absiod]|9__gnu_cxx)/ { next }
  { print $2 " " $3 }')
if [ -n "$offenders" ] && command -v c++filt >/dev/null; then
  offenders=$(printf '%s\n' "$offenders" | c++filt)
fi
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
