#!/usr/bin/env python3
"""Writes one C++ source that carries every file under a folder as a table of
(path, MIME type, bytes) for the shell to serve from memory.

usage: embed_assets.py FOLDER OUTPUT.cpp
"""
import os
import sys

MIME = {
    '.html': 'text/html; charset=utf-8',
    '.htm': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.json': 'application/json',
    '.txt': 'text/plain; charset=utf-8',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
    '.jpg': 'image/jpeg',
    '.jpeg': 'image/jpeg',
    '.gif': 'image/gif',
    '.webp': 'image/webp',
    '.ico': 'image/x-icon',
    '.woff': 'font/woff',
    '.woff2': 'font/woff2',
    '.ttf': 'font/ttf',
    '.otf': 'font/otf',
}

# Bytes that can stand for themselves inside a C string literal. '?' is left out so no
# trigraph can form; digits after an escape are handled below.
PLAIN = set(range(0x20, 0x7f)) - {ord('"'), ord('\\'), ord('?')}
ESCAPES = [None] * 256
for b in range(256):
    ESCAPES[b] = chr(b) if b in PLAIN else '\\%03o' % b


def literal(data):
    """The bytes as string-literal lines of about 100 characters. Octal escapes are always
    three digits long, so a following digit can never extend them."""
    lines, line = [], []
    width = 0
    for b in data:
        piece = ESCAPES[b]
        line.append(piece)
        width += len(piece)
        if width >= 100 or b == 0x0a:
            lines.append('"' + ''.join(line) + '"')
            line, width = [], 0
    if line or not lines:
        lines.append('"' + ''.join(line) + '"')
    return '\n'.join(lines)


def main():
    root, out = sys.argv[1], sys.argv[2]
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, '/')
            files.append((rel, full))
    files.sort()

    parts = ['// Generated from the page folder at build time. Do not edit.\n',
             '#include "shell/embedded_assets.h"\n\n',
             'namespace shell {\n\nnamespace {\n\n']
    for i, (rel, full) in enumerate(files):
        with open(full, 'rb') as f:
            data = f.read()
        parts.append('constexpr char asset%d[] =\n%s;\n\n' % (i, literal(data)))
    parts.append('constexpr Asset assets[] = {\n')
    for i, (rel, full) in enumerate(files):
        mime = MIME.get(os.path.splitext(rel)[1].lower(), 'application/octet-stream')
        parts.append('    {%s, "%s", {asset%d, sizeof(asset%d) - 1}},\n' %
                     (literal(rel.encode('utf-8')), mime, i, i))
    if not files:
        parts.append('    {"", "", {}},\n')
    parts.append('};\n\n}  // namespace\n\n')
    count = 'std::size(assets)' if files else '0'
    parts.append('std::span<const Asset> EmbeddedAssets() { return {assets, %s}; }\n\n' % count)
    parts.append('}  // namespace shell\n')

    text = ''.join(parts)
    # Leave the file alone when nothing changed, so nothing recompiles.
    try:
        with open(out, 'r', encoding='latin-1') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = out + '.tmp'
    with open(tmp, 'w', encoding='latin-1', newline='\n') as f:
        f.write(text)
    os.replace(tmp, out)


if __name__ == '__main__':
    main()
