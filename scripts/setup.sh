#!/usr/bin/env bash
# Installs everything the launcher, its tools and its tests need on Debian 12.
# Idempotent and quiet: only missing packages are installed, and npm packages only
# when the lock file changed since the last install.
#   scripts/setup.sh             the Linux build, its tests and tools
#   scripts/setup.sh --windows   also the Windows cross build: MinGW-w64, Wine, Debian's
#                                source packages, and the static Windows libraries built
#                                from them (scripts/windows-deps.sh, cached per machine)
set -euo pipefail
cd "$(dirname "$0")/.."
windows=false
[ "${1:-}" = "--windows" ] && windows=true

packages=(
  # build
  g++ cmake ninja-build pkg-config git clang-format
  # libraries
  libcurl4-openssl-dev libssl-dev libre2-dev nlohmann-json3-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl xvfb xdotool x11-utils imagemagick chromium
  # page tools and tests
  python3 python3-pil python3-fonttools python3-numpy python3-scipy python3-brotli
)
if $windows; then
  packages+=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev wine wine64 icoutils
    # the release script's check of WebView2Loader.dll's signature
    osslsigncode
    # building the libraries from Debian's sources
    dpkg-dev perl make python3-six unicode-data
  )
fi
# The machine's own Node.js (with npm) is used when there is one; Debian's otherwise.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The Windows libraries are built from Debian's source packages, which apt serves only with
# a deb-src entry.
src_list=/etc/apt/sources.list.d/ashfen-debian-src.sources
need_update=false
if $windows && ! grep -rqs "^Types:.*deb-src" /etc/apt/sources.list.d/ &&
  ! grep -qs "^deb-src" /etc/apt/sources.list; then
  $sudo tee "$src_list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  need_update=true
fi
if $need_update && ! ((${#missing[@]})); then
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# nginx from the package starts a system service; the project runs its own instances.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  systemctl stop nginx >/dev/null 2>&1 || true
fi

if [ -f package-lock.json ] && command -v npm >/dev/null 2>&1; then
  stamp=node_modules/.setup-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --silent --no-audit --no-fund >/dev/null
    cp package-lock.json "$stamp"
  fi
fi

# The Windows libraries, built once per machine and cached outside the work tree.
if $windows; then
  scripts/windows-deps.sh >/dev/null
fi
