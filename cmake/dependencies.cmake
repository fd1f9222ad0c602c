# Every library the project links, found here and nowhere else: GTK 2 and Xlib, bzip2, liblzma
# (xz), libzstd, libsodium, libdivsufsort and libcurl through pkg-config, threads, and for the
# tests GoogleTest and (optionally) libfuse3. Shared by the main project and the fuzz project.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0)
# Xlib itself: the updater answers the loss of its display on its own.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# Debian's libbz2-dev ships no pkg-config file; use one when present, else the plain library.
pkg_check_modules(BZIP2 IMPORTED_TARGET bzip2)
if(BZIP2_FOUND)
  add_library(updater_bzip2 ALIAS PkgConfig::BZIP2)
else()
  find_package(BZip2 REQUIRED)
  add_library(updater_bzip2 ALIAS BZip2::BZip2)
endif()
# The other codecs of archive items.
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(Threads REQUIRED)
# Minisign keys and signatures.
pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
# The patch generator's suffix arrays; Debian's package ships a pkg-config file, others may not.
pkg_check_modules(DIVSUFSORT IMPORTED_TARGET libdivsufsort)
if(DIVSUFSORT_FOUND)
  add_library(updater_divsufsort ALIAS PkgConfig::DIVSUFSORT)
else()
  find_path(DIVSUFSORT_INCLUDE_DIR divsufsort.h REQUIRED)
  find_library(DIVSUFSORT_LIBRARY divsufsort REQUIRED)
  add_library(updater_divsufsort INTERFACE)
  target_include_directories(updater_divsufsort INTERFACE ${DIVSUFSORT_INCLUDE_DIR})
  target_link_libraries(updater_divsufsort INTERFACE ${DIVSUFSORT_LIBRARY})
endif()
# The client library's transfers.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)

# The tests: GoogleTest, and libfuse3 for the power-cut file system (without it those tests say
# "NOT run").
if(UPDATER_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()
