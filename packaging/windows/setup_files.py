#!/usr/bin/env python3
"""Writes the file list of the setup program (packaging/windows/setup.nsi) for a release folder.

    setup_files.py RELEASE_DIR OUT.nsh

Two macros: InstallFiles puts every file of the folder in place, and RemoveFiles deletes those
very files and then their folders when empty. The uninstaller names each file rather than
removing the install folder whole, since the game folder is by default that same folder.
"""
import os
import sys


def nsis(s):
    """A path as the text of an NSIS string, where "$" starts a variable."""
    if '"' in s:
        sys.exit(f"setup_files: a file name with a quote: {s}")
    return s.replace("$", "$$")


def main():
    root, out = sys.argv[1], sys.argv[2]
    install, remove, folders = [], [], []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(folder, root)
        target = "$INSTDIR" if rel == "." else "$INSTDIR\\" + nsis(rel.replace(os.sep, "\\"))
        if rel != ".":
            folders.append((rel.count(os.sep), target))
        install.append(f'  SetOutPath "{target}"')
        for f in sorted(files):
            install.append(f'  File "{nsis(os.path.join(folder, f))}"')
            remove.append(f'  Delete "{target}\\{nsis(f)}"')
    # Deepest first, so that a folder is empty by the time it is tried.
    for _, target in sorted(folders, key=lambda f: (-f[0], f[1])):
        remove.append(f'  RMDir "{target}"')
    with open(out, "w", encoding="utf-8") as h:
        h.write("!macro InstallFiles\n" + "\n".join(install) + "\n!macroend\n")
        h.write("!macro RemoveFiles\n" + "\n".join(remove) + "\n!macroend\n")


if __name__ == "__main__":
    main()
