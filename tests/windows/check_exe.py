#!/usr/bin/env python3
"""Checks what a built Windows executable carries, without running it:

    check_exe.py launcher EXE VERSION   the launcher: GUI subsystem, version record, manifest, icon
    check_exe.py tool EXE       the command-line tool: console subsystem, manifest

Both must be self-contained: no MinGW runtime DLL among their imports.
Needs wrestool (icoutils) and the MinGW objdump.
"""
import re
import struct
import subprocess
import sys

SYSTEM_DLL = re.compile(r'^(api-ms-win-.*|kernel32|kernelbase|ntdll|msvcrt|ucrtbase|'
                        r'advapi32|bcrypt|crypt32|wintrust|ws2_32|ole32|oleaut32|shell32|'
                        r'shlwapi|user32|gdi32|dwmapi|uxtheme|version|comdlg32|comctl32|'
                        r'userenv|iphlpapi|secur32|normaliz|wldap32|winmm|rpcrt4|winhttp)\.dll$', re.I)

failures = []


def check(ok, what):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        failures.append(what)


def resource(exe, rtype):
    return subprocess.run(['wrestool', '-x', '--raw', '-t', str(rtype), exe],
                          capture_output=True, check=True).stdout


def subsystem(exe):
    with open(exe, 'rb') as f:
        data = f.read(4096)
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    assert data[pe:pe + 4] == b'PE\0\0', 'not a PE file'
    optional = pe + 24
    magic = struct.unpack_from('<H', data, optional)[0]
    check(magic == 0x20B, 'a 64-bit (PE32+) program')
    return struct.unpack_from('<H', data, optional + 68)[0]


def imports(exe):
    out = subprocess.run(['x86_64-w64-mingw32-objdump', '-p', exe], capture_output=True,
                         text=True, check=True).stdout
    return re.findall(r'DLL Name: (\S+)', out)


def version_strings(exe):
    raw = resource(exe, 16).decode('utf-16-le', errors='replace')
    strings = {}
    for key in ('ProductName', 'FileDescription', 'Comments', 'ProductVersion', 'FileVersion'):
        m = re.search(key + r'\x00+([^\x00]*)', raw)
        strings[key] = m.group(1) if m else None
    return strings


def icon_sizes(exe):
    group = resource(exe, 14)
    _, kind, count = struct.unpack_from('<HHH', group, 0)
    assert kind == 1
    sizes = []
    for i in range(count):
        w, h, _, _, _, bits, _, _ = struct.unpack_from('<BBBBHHIH', group, 6 + 14 * i)
        sizes.append((w or 256, h or 256, bits))
    return sizes


def common(exe):
    dlls = imports(exe)
    foreign = [d for d in dlls if not SYSTEM_DLL.match(d)]
    check(not foreign, 'imports only system DLLs' + (f' (also {foreign})' if foreign else ''))
    manifest = resource(exe, 24).decode('utf-8')
    check('level="asInvoker"' in manifest, 'manifest: runs as the invoking user')
    check('<activeCodePage' in manifest and '>UTF-8<' in manifest, 'manifest: UTF-8 code page')
    check(re.search(r'<longPathAware[^>]*>true</longPathAware>', manifest) is not None,
          'manifest: long paths')
    return manifest


def launcher(exe, version):
    check(subsystem(exe) == 2, 'GUI subsystem')
    manifest = common(exe)
    check('PerMonitorV2' in manifest and '<dpiAware' in manifest,
          'manifest: per-monitor DPI awareness v2, system-wide as the fallback')
    check('Microsoft.Windows.Common-Controls' in manifest and 'version="6.0.0.0"' in manifest,
          'manifest: common controls 6')
    os_ids = re.findall(r'supportedOS Id="\{([0-9a-f-]+)\}"', manifest)
    check(os_ids == ['35138b9a-5d96-4fbd-8e2d-a2440225f93a', '4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38',
                     '1f676c76-80e1-4239-95bb-83d0f6d0da78', '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'],
          'manifest: Windows 7, 8, 8.1 and 10')
    want = {'ProductName': 'Ashfen-Rook Launcher', 'FileDescription': 'Ashfen-Rook Launcher',
            'Comments': 'Лаунчер Ashfen-Rook', 'ProductVersion': version, 'FileVersion': version + '.0'}
    got = version_strings(exe)
    for key, value in want.items():
        check(got.get(key) == value, f'version: {key} = {value!r} (found {got.get(key)!r})')
    sizes = icon_sizes(exe)
    check(sorted((w, h) for w, h, _ in sizes) == sorted((s, s) for s in (256, 128, 64, 48, 32, 16)),
          f'icon: six sizes (found {[w for w, _, _ in sizes]})')
    check(all(bits == 32 for _, _, bits in sizes), 'icon: 32-bit colour')


def tool(exe, *_):
    check(subsystem(exe) == 3, 'console subsystem')
    common(exe)


def main():
    kind, exe, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    {'launcher': launcher, 'tool': tool}[kind](exe, *rest)
    if failures:
        sys.exit(f'{len(failures)} check(s) failed for {exe}')


if __name__ == '__main__':
    main()
