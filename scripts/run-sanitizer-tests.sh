#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer (UPDATER_SANITIZE)
# in ./build-asan and runs the whole test suite there, leak checks included. The programs that the
# tests start (the updater, tov) are sanitized too and inherit the options below. Extra arguments
# go to ctest (for example -R Archive).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=$root/build-asan
# The benchmarks register no tests; they are left out of this build. -O1 with line tables only
# compiles in less than half the time of -O2 -g and still gives reports with file and line.
# GCC's maybe-uninitialized analysis gives false alarms on instrumented code (in std::function,
# std::regex); the normal build keeps that warning as an error.
cmake -S . -B "$build" -DUPDATER_SANITIZE=ON -DUPDATER_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null || cmake --build "$build" -j1

# Leaks that GTK, GLib and fontconfig keep on purpose until the process ends are not ours.
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan-suppressions.txt:print_suppressions=0
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
