#!/usr/bin/env python3
"""Writes the demo game client: the same bytes on every machine and every run.

    demo/make_client.py OUT

OUT/sd and OUT/hd become the two parts of the "full" edition (manifest-sd.json and
manifest-hd.json): about 45 MiB together, a few large archives, many small files, Cyrillic
names, an empty file. Contents are pseudo-random from a fixed seed per path, so a second run
writes identical files and a publish of them changes nothing on the host. Files that already
hold the right bytes are left alone (their modification times stay).

With ASHFEN_DEMO_GAME naming the demo's game (a Windows program the Windows build makes,
demo/game), that program becomes the client's Ashfen-Rook.exe, so Play starts something.
"""

import os
import random
import sys

MIB = 1024 * 1024

# (part, path, size in bytes); text files get readable content instead.
BINARIES = [
    ("sd", "Ashfen-Rook.exe", 3 * MIB + 4321),
    ("sd", "Data/common.MPQ", 18 * MIB + 777),
    ("sd", "Data/ruRU/locale-ruRU.MPQ", 6 * MIB),
    ("sd", "Data/пустой.dat", 0),
    ("sd", "Звуки/Музыка/Главная тема.ogg", 1 * MIB + 99),
    ("hd", "Data/patch-hd.MPQ", 12 * MIB + 5),
    ("hd", "Data/Текстуры высокого качества/Земля.blp", 2 * MIB),
    ("hd", "Data/Текстуры высокого качества/Небо.blp", 1 * MIB + 512 * 1024),
]

TEXTS = [
    ("sd", "Data/ruRU/realmlist.wtf", "set realmlist logon.ashfen-rook.ru\r\n"),
    ("sd", "Документы/Прочти меня.txt",
     "Демонстрационный клиент Ashfen-Rook.\n"
     "Эти файлы созданы demo/make_client.py и не являются игрой.\n"),
    ("sd", "WTF/Config.wtf", 'SET locale "ruRU"\nSET gxResolution "1920x1080"\n'),
]


def small_files():
    """Forty small add-on files of 1 to 16 KiB, some under Cyrillic folder names."""
    addons = ["Карта", "Bagnon", "Квесты", "DamageMeter"]
    rng = random.Random("ashfen-demo:small")
    for i in range(40):
        addon = addons[i % len(addons)]
        yield ("sd", f"Interface/AddOns/{addon}/модуль_{i:02d}.lua", rng.randint(1024, 16 * 1024))


def content(path, size):
    return random.Random("ashfen-demo:" + path).randbytes(size)


def write(root, part, path, data):
    full = os.path.join(root, part, *path.split("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    try:
        with open(full, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(full, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    game = os.environ.get("ASHFEN_DEMO_GAME", "")
    for part, path, size in BINARIES + list(small_files()):
        if path == "Ashfen-Rook.exe" and game and os.path.isfile(game):
            with open(game, "rb") as f:
                write(root, part, path, f.read())
            continue
        write(root, part, path, content(path, size))
    for part, path, text in TEXTS:
        write(root, part, path, text.encode("utf-8"))


if __name__ == "__main__":
    main()
