#!/usr/bin/env bash
# The tool's Russian text in a Wine console (a terminal of its own, so that Wine gives the
# program a console rather than a pipe): the error and the usage lines read as written, and
# a Cyrillic argument comes back unchanged. Needs WINEPREFIX (the test preset sets it).
#   console_text_test.sh TOOL_EXE
set -euo pipefail
exe=$1
fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }

# script(1) runs the tool on a terminal; the console's cursor and colour sequences and its
# way of moving over blanks are taken out before the text is compared.
out=$(timeout 60 script -qec "wine '$exe' проверка-команды" /dev/null 2>&1 </dev/null |
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r ') || true
grep -q 'ashfen:неизвестнаякомандапроверка-команды' <<<"$out" || fail "the error line"
grep -q 'использование:ashfenКОМАНДА\[параметры\]' <<<"$out" || fail "the usage line"
echo ok
