#!/usr/bin/env bash
# Builds the static Windows (x86-64, MinGW-w64) libraries the launcher links: OpenSSL,
# nghttp2 (libcurl's HTTP/2), libcurl, RE2, fmt and GoogleTest, from Debian's own source
# packages at pinned versions, plus nlohmann-json's headers. The result is cached per machine
# outside the work tree in a folder named by a hash of the pins and the recipe, so a checkout
# with other pins builds a set of its own beside this one and never changes it (about 15
# minutes on two cores, once).
#
# Prints the prefix on its last line. Needs the packages that `setup.sh --windows` installs.
set -euo pipefail

pins=(
  "openssl=3.0.20-1~deb12u2"
  "nghttp2=1.52.0-1+deb12u3"
  "curl=7.88.1-10+deb12u15"
  "re2=20220601+dfsg-1"
  "fmtlib=9.1.0+ds1-2"
  "googletest=1.12.1-0.2"
)
recipe_version=3 # bump when the build steps below change

root="${ASHFEN_WINDEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ashfen-windeps}"
key=$(printf '%s\n' "${pins[@]}" "$recipe_version" | sha256sum | cut -c1-12)
prefix="$root/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Two runs of the same pins at once (two work trees) would build into one folder: the second
# waits for the first and then finds its result.
mkdir -p "$root"
exec 9>"$root/$key.lock"
flock 9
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

step "nghttp2"
src=$(fetch "${pins[1]}")
# MinGW has both clock_gettime and GetTickCount64; with both, this version's clock falls back
# on a function it left out. The system's own monotonic clock is the one to use anyway.
cmake_cross "$src" "$work/nghttp2-build" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
  -DHAVE_CLOCK_GETTIME=OFF

step "curl"
src=$(fetch "${pins[2]}")
# A static nghttp2 is declared without dllimport only when NGHTTP2_STATICLIB is set.
cmake_cross "$src" "$work/curl-build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
  -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DHTTP_ONLY=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DENABLE_UNICODE=OFF \
  -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF

step "re2"
src=$(fetch "${pins[3]}")
# The Debian source leaves out the generated Unicode and Perl tables; make them from the
# system's Unicode data, as the package itself does.
(cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
  /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
  /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) >>"$log" 2>&1
cmake_cross "$src" "$work/re2-build" -DRE2_BUILD_TESTING=OFF

step "fmt"
src=$(fetch "${pins[4]}")
cmake_cross "$src" "$work/fmt-build" -DFMT_TEST=OFF -DFMT_DOC=OFF

step "googletest"
src=$(fetch "${pins[5]}")
cmake_cross "$src" "$work/gtest-build" -Dgtest_disable_pthreads=OFF

step "nlohmann-json headers"
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
