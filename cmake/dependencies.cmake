# The libraries that the updater's own libraries link: GTK 2, bzip2, liblzma (xz) and libzstd
# through pkg-config, and threads. Shared by the main project and the fuzz project.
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
