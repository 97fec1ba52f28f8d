#!/usr/bin/env bash
# The release script: it refuses a loader that is not an x86-64 DLL, and one whose signature
# does not verify unless told this is a test; in test mode, with the stand-in loader, the
# zip holds exactly the release's files, the programs as built, and the setup program beside
# it installs and uninstalls them under Wine (setup_test.sh).
#   package_test.sh BUILD_DIR   (the windows preset's, already built)
# Needs WINEPREFIX and a running wineserver (scripts/windows-test.sh provides both).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
standin="$build/tests/shell_windows/WebView2Loader.dll"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
package() { "$root/scripts/package-windows.sh" --out "$work/out" "$@"; }

# Refused loaders, each with the reason the script gives.
python3 - "$standin" "$work/x86.dll" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
struct.pack_into("<H", data, pe + 4, 0x14C)  # i386
open(sys.argv[2], "wb").write(data)
PY
refused() { # expected text, package arguments...
  local want=$1 out
  shift
  if out=$(package "$@" 2>&1); then fail "accepted: $*"; fi
  grep -qF -- "$want" <<<"$out" || fail "for $*: expected \"$want\", got: $out"
}
refused "is not an x86-64 DLL" --loader "$build/src/launcher/ashfen-rook-launcher.exe" \
  --unsigned-loader-for-tests
refused "is not an x86-64 DLL" --loader "$work/x86.dll" --unsigned-loader-for-tests
refused "signature does not verify" --loader "$standin" --ca /etc/ssl/certs/ca-certificates.crt
refused "--ca FILE is required" --loader "$standin"
[ ! -e "$work/out" ] || fail "a refused loader left a release behind"

made=$(package --loader "$standin" --unsigned-loader-for-tests 2>/dev/null)
zip=$(tail -n1 <<<"$made")
[ -f "$zip" ] || fail "no zip"
name=$(basename "$zip" .zip)
setup=$(tail -n2 <<<"$made" | head -n1)
[ "$setup" = "$work/out/$name-setup.exe" ] && [ -f "$setup" ] || fail "no setup program: $made"
[[ $name =~ ^ashfen-rook-launcher-[0-9]+\.[0-9]+\.[0-9]+-windows-x64$ ]] || fail "zip name $name"
listing=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
want=$(printf '%s\n' ashfen-rook-launcher.exe ashfen.exe WebView2Loader.dll \
  licenses/OFL-CormorantSC.txt licenses/OFL-Nunito.txt licenses/README.txt licenses/curl.txt \
  licenses/fmt.txt licenses/gcc-runtime.txt licenses/mingw-w64-runtime.txt \
  licenses/nlohmann-json.txt licenses/openssl-Apache-2.0.txt licenses/openssl.txt \
  licenses/re2.txt | sed "s|^|$name/|" | sort)
[ "$listing" = "$want" ] || fail "zip contents:"$'\n'"$(diff <(echo "$want") <(echo "$listing"))"
mkdir "$work/unzipped"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/unzipped"
cmp -s "$work/unzipped/$name/ashfen-rook-launcher.exe" "$build/src/launcher/ashfen-rook-launcher.exe" ||
  fail "the launcher in the zip is not the one built"
cmp -s "$work/unzipped/$name/ashfen.exe" "$build/src/tools/ashfen.exe" || fail "ashfen.exe differs"
cmp -s "$work/unzipped/$name/WebView2Loader.dll" "$standin" || fail "the loader differs"
for f in "$work/unzipped/$name/licenses/"*; do [ -s "$f" ] || fail "empty licence $f"; done

# The setup program carries the same files: the release folder beside the zip. Like the
# stage's Wine tests, one more run when Wine fails to start one of its many programs.
setup_test() { "$root/tests/windows/setup_test.sh" "$setup" "$work/out/$name"; }
setup_test || { echo "setup test: once more" >&2; setup_test; }
echo ok
