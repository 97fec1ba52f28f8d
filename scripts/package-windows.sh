#!/usr/bin/env bash
# Makes the Windows release: builds the launcher and the command-line tool (preset windows),
# then puts them, Microsoft's WebView2Loader.dll and the licences into a release folder, a
# zip of it and a per-user setup program with the same files (packaging/windows/setup.nsi).
#
#   scripts/package-windows.sh --loader PATH [--ca FILE] [--out DIR]
#
#   --loader PATH  WebView2Loader.dll (x64) from Microsoft's WebView2 SDK; it can't be fetched
#                  here, so the release maker supplies it
#   --ca FILE      certificates to verify the loader's Authenticode signature against
#                  (PEM); Debian's bundle lacks Microsoft's code-signing roots, so pass a file
#                  with "Microsoft Root Certificate Authority 2010" (and 2011)
#   --out DIR      where the folder, the zip and the setup program go
#                  (default build/windows-release)
#   --unsigned-loader-for-tests
#                  skips only the signature check, for the test command's stand-in loader
#
# The loader is refused unless it is an x86-64 DLL whose signature verifies and whose signer
# is Microsoft Corporation. Prints the setup program's path, then the zip's on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

loader="" ca="" out="$root/build/windows-release" check_signature=true
while [ $# -gt 0 ]; do
  case $1 in
    --loader) loader=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --unsigned-loader-for-tests) check_signature=false; shift ;;
    *) echo "package-windows: unknown argument $1" >&2; exit 2 ;;
  esac
done
die() { echo "package-windows: $*" >&2; exit 1; }
command -v makensis >/dev/null || die "makensis is missing (scripts/setup.sh --windows)"
command -v convert >/dev/null || die "convert is missing (scripts/setup.sh)"
[ -n "$loader" ] || die "--loader PATH is required (WebView2Loader.dll, x64, from Microsoft)"
[ -f "$loader" ] || die "$loader: no such file"

# --- the loader: an x86-64 DLL ...
python3 - "$loader" <<'PY' || die "$loader is not an x86-64 DLL"
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
if data[:2] != b"MZ": sys.exit(1)
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0": sys.exit(1)
machine, _, _, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
magic = struct.unpack_from("<H", data, pe + 24)[0]
IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_DLL, PE32_PLUS = 0x8664, 0x2000, 0x20B
sys.exit(0 if machine == IMAGE_FILE_MACHINE_AMD64 and characteristics & IMAGE_FILE_DLL
         and magic == PE32_PLUS else 1)
PY
python3 - "$loader" <<'PY' || die "$loader does not export CreateCoreWebView2EnvironmentWithOptions"
import sys
sys.exit(0 if b"CreateCoreWebView2EnvironmentWithOptions\0" in open(sys.argv[1], "rb").read() else 1)
PY

# ... signed by Microsoft, with a signature that verifies.
if $check_signature; then
  command -v osslsigncode >/dev/null || die "osslsigncode is missing (scripts/setup.sh --windows)"
  [ -n "$ca" ] || die "--ca FILE is required to verify the loader's signature"
  verify=$(osslsigncode verify -in "$loader" -CAfile "$ca" -TSA-CAfile "$ca" 2>&1) ||
    die "the loader's signature does not verify:"$'\n'"$verify"
  grep -q '^Signature verification: ok' <<<"$verify" ||
    die "the loader's signature does not verify:"$'\n'"$verify"
  # The first subject after the signer's heading is the signing certificate's own.
  signer=$(awk '/Signer.s certificate:/ {s = 1} s && /Subject:/ {print; exit}' <<<"$verify")
  grep -q '/O=Microsoft Corporation/' <<<"$signer" && grep -q 'CN=Microsoft Corporation' <<<"$signer" ||
    die "the loader is not signed by Microsoft: ${signer:-no signer}"
else
  echo "package-windows: the loader's signature is NOT checked (test mode)" >&2
fi

# --- the programs
if [ -z "${ASHFEN_WINDEPS:-}" ]; then
  ASHFEN_WINDEPS=$(scripts/windows-deps.sh | tail -n1)
  export ASHFEN_WINDEPS
fi
cmake --preset windows >/dev/null
cmake --build --preset windows --target ashfen-rook-launcher ashfen >/dev/null
build="$root/build/windows"
version=$(sed -n 's/^ASHFEN_LAUNCHER_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no launcher version in $build/CMakeCache.txt"

name="ashfen-rook-launcher-$version-windows-x64"
dir="$out/$name"
setup="$out/$name-setup.exe"
rm -rf "$dir" "$out/$name.zip" "$setup"
mkdir -p "$dir/licenses"
cp "$build/src/launcher/ashfen-rook-launcher.exe" "$build/src/tools/ashfen.exe" "$dir/"
cp "$loader" "$dir/WebView2Loader.dll"

# --- the licences: the page's fonts, and every library linked into the programs, as Debian
# ships them with the very sources the Windows libraries are built from.
cp "$root/frontend/dist/fonts/"OFL-*.txt "$dir/licenses/"
licence() { # name, Debian copyright file
  [ -s "$2" ] || die "licence of $1 not found at $2"
  cp "$2" "$dir/licenses/$1.txt"
}
licence openssl /usr/share/doc/libssl-dev/copyright
cp /usr/share/common-licenses/Apache-2.0 "$dir/licenses/openssl-Apache-2.0.txt"
licence curl /usr/share/doc/libcurl4-openssl-dev/copyright
licence re2 /usr/share/doc/libre2-dev/copyright
licence fmt /usr/share/doc/libfmt-dev/copyright
licence nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright
licence mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright
licence gcc-runtime /usr/share/doc/gcc-mingw-w64-base/copyright
cat >"$dir/licenses/README.txt" <<'TXT'
Ashfen-Rook Launcher carries these third-party parts:
  fonts Cormorant SC and Nunito (OFL-*.txt), SIL Open Font License 1.1;
  OpenSSL (openssl*.txt), Apache License 2.0;
  libcurl (curl.txt), RE2 (re2.txt), fmt (fmt.txt), JSON for Modern C++ (nlohmann-json.txt);
  the MinGW-w64 and GCC run-time libraries (mingw-w64-runtime.txt, gcc-runtime.txt);
  WebView2Loader.dll, Microsoft Corporation, redistributed under the WebView2 SDK licence.
TXT

# A zip with fixed times and order, so the same inputs give the same file.
python3 - "$out" "$name" <<'PY'
import os, sys, zipfile
out, name = sys.argv[1], sys.argv[2]
base = os.path.join(out, name)
with zipfile.ZipFile(base + ".zip", "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(base):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(folder, f)
            info = zipfile.ZipInfo(os.path.relpath(path, out), date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as src:
                z.writestr(info, src.read())
PY
# The setup program, with the release folder's files. Without file times in it, the same
# inputs give the same file too.
nsis_files="$out/$name-setup-files.nsh"
python3 "$root/packaging/windows/setup_files.py" "$dir" "$nsis_files"
# The finish page's picture: the tower of the launcher's own background, at the page's size.
side="$out/$name-setup-side.bmp"
convert "$root/frontend/dist/img/bg.jpg" -crop 535x1024+832+0 +repage -resize '164x314!' \
  -type TrueColor "BMP3:$side"
size_kb=$(du -s --apparent-size --block-size=1024 "$dir" | cut -f1)
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DFILES="$nsis_files" \
  -DICON="$build/src/launcher/ashfen-rook-launcher.ico" -DSIDE="$side" -DSIZE_KB="$size_kb" \
  -DOUTFILE="$setup" "$root/packaging/windows/setup.nsi" >&2 || die "makensis failed"
rm -f "$nsis_files" "$side"

echo "package-windows: $dir" >&2
echo "$setup"
echo "$out/$name.zip"
