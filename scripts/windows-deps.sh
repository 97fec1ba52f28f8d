#!/usr/bin/env bash
# Builds the static Windows (x86-64, MinGW-w64) libraries the launcher links: OpenSSL,
# libcurl, RE2, fmt and GoogleTest, from Debian's own source packages at pinned versions,
# plus nlohmann-json's headers. The result is cached per machine outside the work tree,
# keyed by the pins, so only the first run pays (about 15 minutes on two cores).
#
# Prints the prefix on its last line. Needs the packages that `setup.sh --windows` installs.
set -euo pipefail

pins=(
  "openssl=3.0.20-1~deb12u2"
  "curl=7.88.1-10+deb12u15"
  "re2=20220601+dfsg-1"
  "fmtlib=9.1.0+ds1-2"
  "googletest=1.12.1-0.2"
)
recipe_version=1 # bump when the build steps below change

root="${ASHFEN_WINDEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ashfen-windeps}"
key=$(printf '%s\n' "${pins[@]}" "$recipe_version" | sha256sum | cut -c1-12)
prefix="$root/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc)
work="$root/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
log="$work/build.log"
step() { echo "windows-deps: $*" >&2; }
trap 'echo "windows-deps: failed; see $log" >&2' ERR

fetch() { # pin -> extracted source folder
  local dir="$work/src-${1%%=*}"
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq --only-source "$1" >>"$log" 2>&1)
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

cmake_cross() { # source build-folder extra-args...
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres" \
    -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" \
    >>"$log" 2>&1
  cmake --build "$bld" -j "$jobs" >>"$log" 2>&1
  cmake --install "$bld" >>"$log" 2>&1
}

step "openssl"
src=$(fetch "${pins[0]}")
(cd "$src" && ./Configure mingw64 no-shared no-tests no-module \
  --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib CC=gcc-posix CXX=g++-posix \
  >>"$log" 2>&1 && make -j "$jobs" build_libs >>"$log" 2>&1 && make install_dev >>"$log" 2>&1)

step "curl"
src=$(fetch "${pins[1]}")
cmake_cross "$src" "$work/curl-build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DHTTP_ONLY=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DENABLE_UNICODE=OFF \
  -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF

step "re2"
src=$(fetch "${pins[2]}")
# The Debian source leaves out the generated Unicode and Perl tables; make them from the
# system's Unicode data, as the package itself does.
(cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
  /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
  /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) >>"$log" 2>&1
cmake_cross "$src" "$work/re2-build" -DRE2_BUILD_TESTING=OFF

step "fmt"
src=$(fetch "${pins[3]}")
cmake_cross "$src" "$work/fmt-build" -DFMT_TEST=OFF -DFMT_DOC=OFF

step "googletest"
src=$(fetch "${pins[4]}")
cmake_cross "$src" "$work/gtest-build" -Dgtest_disable_pthreads=OFF

step "nlohmann-json headers"
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
