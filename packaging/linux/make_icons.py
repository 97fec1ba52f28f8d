#!/usr/bin/env python3
"""Draws the launcher's desktop icons from the page's logo: the logo on the window's dark
background, in the sizes the icon themes use. Run again when the logo changes:

    /usr/bin/python3 packaging/linux/make_icons.py   (Debian's, with python3-pil)
"""
import os

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
LOGO = os.path.join(HERE, '..', '..', 'frontend', 'dist', 'img', 'logo.png')
SIZES = (256, 128, 64, 48, 32, 16)
BACKGROUND = (10, 5, 4, 255)
RIM = (150, 100, 50, 255)


def icon(logo, size):
    big = 1024  # draw large, then shrink once, for clean edges
    img = Image.new('RGBA', (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((16, 16, big - 17, big - 17), radius=big // 6, fill=BACKGROUND,
                        outline=RIM, width=big // 40)
    room = int(big * 0.86)
    scale = room / max(logo.width, logo.height)
    mark = logo.resize((int(logo.width * scale), int(logo.height * scale)), Image.LANCZOS)
    img.alpha_composite(mark, ((big - mark.width) // 2, (big - mark.height) // 2))
    return img.resize((size, size), Image.LANCZOS)


def main():
    logo = Image.open(LOGO).convert('RGBA')
    logo = logo.crop(logo.getbbox())
    for size in SIZES:
        icon(logo, size).save(os.path.join(HERE, 'icons', '%dx%d.png' % (size, size)), optimize=True)


if __name__ == '__main__':
    main()
