#!/usr/bin/env bash
# Installs everything the launcher, its tools and its tests need on Debian 12.
# Idempotent and quiet: only missing packages are installed, and npm packages only
# when the lock file changed since the last install.
#   scripts/setup.sh             the Linux build, its tests and tools
#   scripts/setup.sh --windows   also the Windows cross build: MinGW-w64, Wine, Debian's
#                                source packages, and the static Windows libraries built
#                                from them (scripts/windows-deps.sh, cached per machine)
#   scripts/setup.sh --play      also what Play in the demo needs: Wine, which starts the
#                                game, and the MinGW-w64 compiler for the demo's game
set -euo pipefail
cd "$(dirname "$0")/.."
windows=false play=false
[ "${1:-}" = "--windows" ] && windows=true
[ "${1:-}" = "--play" ] && play=true

packages=(
  # build
  g++ cmake ninja-build pkg-config git clang-format
  # libraries
  libcurl4-openssl-dev libssl-dev libre2-dev nlohmann-json3-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks; clang 16 with libFuzzer for scripts/fuzz.sh
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
  nginx-light curl openssl xvfb xdotool x11-utils imagemagick chromium
  # the peers of bench/delta_bench.cpp and bench/mirror_bench.cpp
  zsync aria2
  # page tools and tests
  python3 python3-pil python3-fonttools python3-numpy python3-scipy python3-brotli
)
if $windows; then
  packages+=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev wine wine64 icoutils
    # the release script's check of WebView2Loader.dll's signature
    osslsigncode
    # the release script's setup program
    nsis
    # building the libraries from Debian's sources
    dpkg-dev perl make python3-six unicode-data
  )
fi
if $play; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64)
fi
# The machine's own Node.js (with npm) is used when there is one; Debian's otherwise.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The deb-src entries matching the machine's own Debian deb entries (same addresses, the
# release's suites, component main), in deb822 form. Entries of other archives are left
# out: most serve no sources, and apt-get update would fail on them. Reads both the one-line
# lists and the deb822 files of $apt_dir.
debian_src_entries() {
  local apt_dir=$1 codename=$2
  local lists=() sources=() f
  [ -f "$apt_dir/sources.list" ] && lists+=("$apt_dir/sources.list")
  for f in "$apt_dir"/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in "$apt_dir"/sources.list.d/*.sources; do [ -f "$f" ] && sources+=("$f"); done
  {
    # One-line entries: deb [options] URI SUITE COMPONENT...
    if ((${#lists[@]})); then awk '
      $1 == "deb" {
        i = 2; key = ""
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        main = 0
        for (c = i + 2; c <= NF; c++) if ($c == "main") main = 1
        if (main) print $(i) "\t" $(i + 1) "\t" key
      }' "${lists[@]}"; fi
    # deb822 stanzas: Types, URIs, Suites, Components, Signed-By, Enabled.
    if ((${#sources[@]})); then awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && enabled != "no") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print u[a] "\t" s[b] "\t" key
        }
        types = uris = suites = comps = key = enabled = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }
      {
        field = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types:") types = value
        else if (field == "uris:") uris = value
        else if (field == "suites:") suites = value
        else if (field == "components:") comps = value
        else if (field == "signed-by:") key = value
        else if (field == "enabled:") enabled = tolower(value)
      }
      END { flush() }' "${sources[@]}"; fi
  } | awk -F '\t' -v rel="$codename" '
    ($2 == rel || index($2, rel "-") == 1) && !seen[$1 "\t" $2]++ {
      printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n", (n++ ? "\n" : ""), $1, $2
      if ($3 != "") printf "Signed-By: %s\n", $3
    }'
}

# The Windows libraries are built from Debian's source packages, which apt serves only with
# a deb-src entry; it follows whatever mirror the machine is set up with.
src_list=/etc/apt/sources.list.d/ashfen-debian-src.sources
need_update=false
if $windows && ! grep -rqs "^Types:.*deb-src" /etc/apt/sources.list.d/ &&
  ! grep -rqs "^deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  entries=$(debian_src_entries /etc/apt "$codename")
  if [ -z "$entries" ]; then
    echo "setup: no Debian $codename entry with component main in the apt sources," \
      "so no deb-src entry can be derived for the Windows libraries" >&2
    exit 1
  fi
  printf '%s\n' "$entries" | $sudo tee "$src_list" >/dev/null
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
