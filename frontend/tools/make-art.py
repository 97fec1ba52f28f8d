#!/usr/bin/python3
"""Paints the launcher page's pictures into frontend/dist/img.

Run with Debian's Python (python3-pil, python3-numpy, python3-scipy, python3-fonttools,
python3-brotli)
from the repository root after `npm ci` (the logo uses the Cormorant SC face shipped in
node_modules):

    /usr/bin/python3 frontend/tools/make-art.py

Every random choice comes from fixed seeds, so a run reproduces the committed files.
"""
import io
import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont
from scipy.ndimage import gaussian_filter

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
OUT = os.path.join(ROOT, 'frontend', 'dist', 'img')

# ---------------------------------------------------------------- helpers

def rng(seed):
    return np.random.default_rng(seed)


def blur(a, r):
    """Gaussian blur of a float array (2-D) by radius r."""
    if r <= 0:
        return a
    return gaussian_filter(a.astype(np.float32), r * 0.5, mode='nearest')


def value_noise(w, h, scale_x, scale_y, g):
    gw = max(2, int(w / scale_x) + 3)
    gh = max(2, int(h / scale_y) + 3)
    grid = g.random((gh, gw)).astype(np.float32)
    im = Image.fromarray(grid, mode='F').resize((gw * 16, gh * 16), Image.BICUBIC)
    a = np.asarray(im, dtype=np.float32)
    # crop the w × h window out of the upsampled grid at the right scale
    big = Image.fromarray(a, mode='F').resize((int(gw * scale_x), int(gh * scale_y)), Image.BILINEAR)
    return np.asarray(big, dtype=np.float32)[:h, :w]


def fbm(w, h, scale, octaves, seed, stretch=1.0, gain=0.5):
    g = rng(seed)
    total = np.zeros((h, w), np.float32)
    amp, norm, s = 1.0, 0.0, float(scale)
    for _ in range(octaves):
        total += amp * value_noise(w, h, max(2.0, s * stretch), max(2.0, s), g)
        norm += amp
        amp *= gain
        s /= 2.0
    return total / norm


def fbm1d(n, scale, octaves, seed):
    return fbm(n, 4, scale, octaves, seed)[1]


def ramp(t, stops):
    """Maps t (0..1 array) through colour stops [(pos, (r,g,b)), …] to an RGB float array."""
    t = np.clip(t, 0, 1)
    pos = [p for p, _ in stops]
    out = np.empty(t.shape + (3,), np.float32)
    for c in range(3):
        out[..., c] = np.interp(t, pos, [col[c] for _, col in stops])
    return out


def mask_from(draw_fn, w, h, ss=2):
    """Draws a shape with draw_fn(draw, scale) at ss× size and returns a smooth 0..1 mask."""
    im = Image.new('L', (w * ss, h * ss), 0)
    draw_fn(ImageDraw.Draw(im), ss)
    im = im.resize((w, h), Image.LANCZOS)
    return np.asarray(im, dtype=np.float32) / 255.0


BRONZE = [(0.0, (22, 11, 5)), (0.28, (70, 40, 16)), (0.5, (140, 96, 46)),
          (0.68, (190, 142, 76)), (0.84, (236, 198, 128)), (1.0, (255, 244, 210))]
GOLD = [(0.0, (40, 18, 4)), (0.3, (120, 70, 20)), (0.52, (205, 150, 70)),
        (0.7, (240, 196, 110)), (0.86, (255, 228, 160)), (1.0, (255, 252, 235))]


def metal(mask, stops=BRONZE, bevel=3.0, depth=6.0, seed=1, grain=0.06, light=(-0.55, -0.75, 0.9)):
    """Shades a mask as embossed metal lit from the upper left; returns RGBA uint8."""
    h, w = mask.shape
    height = blur(mask, bevel) * depth
    gy, gx = np.gradient(height)
    nz = np.ones_like(gx)
    n = np.stack([-gx, -gy, nz], -1)
    n /= np.linalg.norm(n, axis=-1, keepdims=True)
    L = np.array(light, np.float32)
    L /= np.linalg.norm(L)
    diff = np.clip((n * L).sum(-1), 0, 1)
    spec = diff ** 18
    t = 0.15 + 0.65 * diff + 0.35 * spec
    t += (fbm(w, h, 24, 4, seed) - 0.5) * grain * 2
    rgb = ramp(t, stops)
    # darker in the grooves where the bevel falls off
    rgb *= (0.55 + 0.45 * np.clip(blur(mask, bevel * 0.6), 0, 1))[..., None]
    rgba = np.dstack([rgb, mask * 255])
    return np.clip(rgba, 0, 255).astype(np.uint8)


def over(dst, src):
    """Alpha-composites src over dst (both RGBA float 0..255 arrays)."""
    sa = src[..., 3:4] / 255.0
    da = dst[..., 3:4] / 255.0
    oa = sa + da * (1 - sa)
    rgb = (src[..., :3] * sa + dst[..., :3] * da * (1 - sa)) / np.maximum(oa, 1e-6)
    return np.dstack([rgb, oa * 255])


def glow_layer(mask, color, radius, strength=1.0):
    a = np.clip(blur(mask, radius) * strength, 0, 1)
    rgba = np.zeros(mask.shape + (4,), np.float32)
    rgba[..., :3] = color
    rgba[..., 3] = a * 255
    return rgba


def save_png(arr, name):
    Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8), 'RGBA').save(
        os.path.join(OUT, name), optimize=True)
    print('wrote', name)


def serif_font(size):
    """Cormorant SC Bold from the fontsource package, unpacked from WOFF."""
    from fontTools.ttLib import TTFont
    path = os.path.join(ROOT, 'node_modules', '@fontsource', 'cormorant-sc', 'files',
                        'cormorant-sc-latin-700-normal.woff')
    if not os.path.exists(path):
        sys.exit('make-art: run `npm ci` first (needs %s)' % path)
    f = TTFont(path)
    f.flavor = None
    buf = io.BytesIO()
    f.save(buf)
    buf.seek(0)
    return ImageFont.truetype(buf, size)


# ---------------------------------------------------------------- background

def background():
    W, H = 1876, 1024
    FX = 1094                      # the tower's axis: about x = 750 in the window
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)

    # sky: ash-dark above, smouldering towards the horizon
    t = yy / H
    sky = ramp(t, [(0.0, (7, 4, 4)), (0.25, (16, 7, 6)), (0.48, (52, 16, 9)),
                   (0.62, (128, 40, 12)), (0.72, (196, 78, 20)), (1.0, (120, 36, 10))])
    d = np.sqrt(((xx - FX) / 1.25) ** 2 + ((yy - 660) / 0.8) ** 2)
    hot = np.exp(-(d / 430.0) ** 2)
    sky += hot[..., None] * np.array([150, 70, 20], np.float32)

    # clouds of smoke, lit from below by the fires
    c1 = fbm(W, H, 340, 6, 11, stretch=2.6)
    c2 = fbm(W, H, 120, 5, 12, stretch=1.8)
    dens = np.clip((c1 * 0.75 + c2 * 0.35 - 0.42) * 2.6, 0, 1)
    dens *= np.clip(1.15 - t * 0.6, 0, 1)
    lit = np.clip(hot * 1.6 + (t - 0.25) * 0.9, 0, 1)
    cloud = ramp(lit, [(0, (10, 5, 5)), (0.35, (48, 16, 10)), (0.7, (150, 56, 18)),
                       (1, (255, 150, 60))])
    # bright rims where clouds thin out near the glow
    edge = np.clip(dens - blur(dens, 10), 0, 1) * hot * 3
    sky = sky * (1 - dens[..., None] * 0.85) + cloud * dens[..., None] * 0.85
    sky += edge[..., None] * np.array([255, 140, 60], np.float32)

    img = sky

    def ridge_layer(img, base, amp, scale, seed, col, rim, rimw=3.0, jag=6):
        prof = base - amp * fbm1d(W, scale, jag, seed)
        m = (yy >= prof[None, :]).astype(np.float32)
        m = blur(m, 0.8)
        depth = np.clip((yy - prof[None, :]) / 260.0, 0, 1)
        tex = fbm(W, H, 60, 5, seed + 100)
        colr = np.array(col, np.float32)[None, None, :] * (0.75 + 0.5 * tex[..., None]) * (1 - 0.5 * depth[..., None])
        rimm = np.clip(m - np.roll(blur(m, rimw), 4, axis=0), 0, 1)
        colr += rimm[..., None] * np.array(rim, np.float32)
        return img * (1 - m[..., None]) + colr * m[..., None]

    # three ranges, the far ones hazy with the glow
    img = ridge_layer(img, 640, 210, 260, 21, (74, 26, 14), (160, 70, 20), 4)
    img = ridge_layer(img, 735, 190, 200, 22, (36, 13, 9), (200, 80, 20), 3)
    # a volcano far right, leaking fire
    vprof = 470 + np.abs(np.arange(W) - 1640) * 0.62 + 25 * fbm1d(W, 40, 4, 31)
    vprof = np.minimum(vprof, 2000)
    vm = blur((yy >= vprof[None, :]).astype(np.float32), 1.0) * (yy < 860)
    img = img * (1 - vm[..., None]) + (np.array([30, 12, 9], np.float32) * (0.7 + 0.6 * fbm(W, H, 40, 4, 33)[..., None])) * vm[..., None]
    lava_v = np.clip(1 - np.abs(xx - 1640 - 30 * np.sin(yy / 37)) / 5, 0, 1) * (yy > 480) * (yy < 720) * vm
    crater = np.exp(-(((xx - 1640) / 60) ** 2 + ((yy - 470) / 18) ** 2))
    img += (blur(lava_v, 2) * 1.6 + crater)[..., None] * np.array([255, 120, 30], np.float32)
    img += blur(lava_v + crater, 18)[..., None] * np.array([200, 60, 10], np.float32) * 1.5
    img = ridge_layer(img, 860, 150, 160, 23, (18, 8, 6), (220, 90, 24), 2.5)

    # ---- the rook: a fortress tower on a crag
    crag = mask_from(lambda d, s: d.polygon([(p[0] * s, p[1] * s) for p in [
        (820, 1024), (900, 900), (950, 840), (985, 770), (1010, 700), (1040, 660), (1070, 650),
        (1125, 648), (1160, 668), (1190, 720), (1215, 790), (1265, 860), (1330, 930),
        (1420, 1024)]], fill=255), W, H)
    crag_noise = fbm(W, H, 30, 4, 41)
    crag = np.clip(crag * 1.2 - (1 - blur(crag, 10)) * crag_noise * 1.6, 0, 1)

    def tower_shape(d, s):
        P = lambda pts: [(x * s, y * s) for x, y in pts]
        # main body, slightly tapering
        d.polygon(P([(1022, 680), (1036, 300), (1152, 300), (1166, 680)]), fill=255)
        # corbelled crown with merlons
        d.polygon(P([(1018, 300), (1030, 268), (1158, 268), (1170, 300)]), fill=255)
        d.rectangle(P([(1012, 232), (1176, 270)]), fill=255)
        for i in range(6):
            x = 1012 + i * 30
            d.rectangle(P([(x, 198), (x + 17, 236)]), fill=255)
        # spikes off the crown's corners
        d.polygon(P([(1012, 236), (980, 206), (1016, 226)]), fill=255)
        d.polygon(P([(1176, 236), (1208, 206), (1172, 226)]), fill=255)
        # left turret with a needle roof
        d.polygon(P([(978, 640), (984, 430), (1040, 430), (1044, 640)]), fill=255)
        d.rectangle(P([(972, 410), (1050, 432)]), fill=255)
        d.polygon(P([(970, 412), (1011, 268), (1052, 412)]), fill=255)
        d.polygon(P([(1008, 280), (1011, 222), (1014, 280)]), fill=255)
        # right turret, lower
        d.polygon(P([(1146, 660), (1150, 500), (1204, 500), (1210, 660)]), fill=255)
        d.rectangle(P([(1140, 484), (1214, 502)]), fill=255)
        for i in range(4):
            x = 1140 + i * 20
            d.rectangle(P([(x, 466), (x + 12, 486)]), fill=255)
        # buttress
        d.polygon(P([(1166, 560), (1240, 680), (1166, 680)]), fill=255)
        d.polygon(P([(1022, 600), (960, 690), (1022, 690)]), fill=255)

    tower = mask_from(tower_shape, W, H, ss=3)
    solid = np.clip(np.maximum(tower, crag), 0, 1)

    stone = fbm(W, H, 26, 5, 51)
    courses = (np.sin(yy / 9.0 * math.pi) > 0.86).astype(np.float32) * tower * 0.25
    base_col = np.array([20, 12, 11], np.float32)
    body = base_col[None, None, :] * (0.55 + 0.9 * stone[..., None]) * (1 - courses[..., None])
    # fire-lit rims: the glow sits behind and below, so edges facing it light up
    inner = blur(solid, 5)
    rim = np.clip(solid - inner, 0, 1) * 2.2
    side = np.clip((xx - FX) / 180.0, -1, 1)
    rimcol = np.array([255, 120, 40], np.float32)
    body += (rim * (0.5 + 0.5 * np.abs(side)))[..., None] * rimcol
    # warm bounce light from the lava below on the crag
    body += (np.clip((yy - 760) / 260.0, 0, 1) * crag * 0.35)[..., None] * np.array([160, 50, 12], np.float32) * stone[..., None]
    img = img * (1 - solid[..., None]) + body * solid[..., None]

    # glowing windows
    g = rng(61)
    wi = Image.new('L', (W, H), 0)
    wd = ImageDraw.Draw(wi)
    slots = [(1072, 340), (1110, 340), (1090, 420), (1060, 500), (1118, 520), (1088, 600),
             (1008, 470), (1008, 540), (1176, 540), (1094, 250)]
    for x, y in slots:
        wd.rounded_rectangle([x - 3, y - 9, x + 3, y + 9], radius=3, fill=int(110 + g.random() * 145))
    win = np.asarray(wi, np.float32) / 255.0
    img = img * (1 - win[..., None]) + win[..., None] * np.array([255, 190, 90], np.float32)
    img += blur(win, 12)[..., None] * np.array([255, 100, 25], np.float32) * 1.1

    # beacon fire on the crown
    fn = fbm(W, H, 14, 4, 71)
    fy = (yy - 110) / 95.0
    fxw = np.abs(xx - FX) / (48 * np.clip(fy, 0.05, 1) ** 0.6 + 1e-3)
    flame = np.clip(1 - fxw - (fn - 0.5) * 0.9, 0, 1) * (fy > 0) * (fy < 1.0)
    flame = blur(flame, 2)
    core = np.clip(flame * 1.6 - 0.6, 0, 1)
    img += flame[..., None] * np.array([255, 110, 25], np.float32) * 1.2
    img += core[..., None] * np.array([255, 230, 160], np.float32)
    img += blur(flame, 40)[..., None] * np.array([255, 90, 20], np.float32) * 1.3

    # ---- foreground: black rock cut by lava
    fg_prof = 900 - 70 * fbm1d(W, 180, 5, 81) - 60 * np.exp(-((np.arange(W) - 300) / 260.0) ** 2)
    fgm = blur((yy >= fg_prof[None, :]).astype(np.float32), 1.0)
    fgtex = fbm(W, H, 36, 5, 82)
    fgcol = np.array([14, 8, 7], np.float32)[None, None, :] * (0.6 + 0.9 * fgtex[..., None])
    cr = fbm(W, H, 90, 5, 83, stretch=1.6)
    cracks = np.clip(1 - np.abs(cr - 0.5) / 0.03, 0, 1) * fgm
    cracks *= np.clip((yy - fg_prof[None, :]) / 40.0, 0, 1)
    # a river of fire winding from the foreground to the crag's foot
    river_x = FX + 120 * np.sin((yy - 900) / 70.0) + (yy - 900) * 0.9
    river = np.clip(1 - np.abs(xx - river_x) / np.maximum(6 + (yy - 880) * 0.12, 1), 0, 1) * (yy > 905) * fgm
    lava = np.clip(cracks + river, 0, 1)
    img = img * (1 - fgm[..., None]) + fgcol * fgm[..., None]
    img += fgm[..., None] * np.clip(np.roll(1 - blur(fgm, 3), -3, axis=0), 0, 1)[..., None] * np.array([150, 60, 18], np.float32)
    img = img * (1 - lava[..., None]) + lava[..., None] * np.array([255, 150, 40], np.float32)
    img += blur(lava, 6)[..., None] * np.array([255, 80, 10], np.float32) * 0.9
    img += blur(lava, 30)[..., None] * np.array([160, 40, 5], np.float32) * 1.2

    # dead spikes of rock at the edges
    spk = mask_from(lambda d, s: [d.polygon([(x * s, y * s) for x, y in pts], fill=255) for pts in [
        [(1500, 1024), (1540, 760), (1575, 1024)], [(1560, 1024), (1612, 820), (1650, 1024)],
        [(1700, 1024), (1760, 700), (1800, 1024)], [(1780, 1024), (1830, 800), (1876, 1024)],
        [(560, 1024), (600, 820), (640, 1024)], [(430, 1024), (470, 860), (520, 1024)]]], W, H, ss=2)
    spcol = np.array([10, 6, 5], np.float32)[None, None, :] * (0.6 + fgtex[..., None])
    spcol += np.clip(spk - blur(spk, 3), 0, 1)[..., None] * np.array([200, 80, 20], np.float32)
    img = img * (1 - spk[..., None]) + spcol * spk[..., None]

    # drifting sparks frozen in the paint
    g = rng(91)
    sp = np.zeros((H, W), np.float32)
    for _ in range(260):
        x = int(g.normal(FX, 320)) % W
        y = int(g.uniform(120, 980))
        sp[y, x] = g.uniform(0.4, 1.0)
    sp = blur(sp, 1.2) * 9
    img += sp[..., None] * np.array([255, 170, 80], np.float32)
    img += blur(sp, 6)[..., None] * np.array([255, 90, 20], np.float32) * 2

    # ash haze and a painterly finish
    haze = fbm(W, H, 160, 4, 95, stretch=3)
    img = img * (0.86 + 0.28 * haze[..., None])
    img = np.clip(img, 0, 255)
    pic = Image.fromarray(img.astype(np.uint8), 'RGB').filter(ImageFilter.GaussianBlur(0.7))
    grain = (rng(99).normal(0, 3.2, (H, W, 1))).astype(np.float32)
    arr = np.clip(np.asarray(pic, np.float32) + grain, 0, 255).astype(np.uint8)
    Image.fromarray(arr, 'RGB').save(os.path.join(OUT, 'bg.jpg'), quality=86, progressive=True,
                                     optimize=True, subsampling=0)
    print('wrote bg.jpg')


# ---------------------------------------------------------------- logo

def logo():
    W, H = 460, 263
    big = serif_font(112)
    small = serif_font(66)

    def text_mask(font, text, cx, top, spacing):
        im = Image.new('L', (W * 2, H * 2), 0)
        d = ImageDraw.Draw(im)
        f2 = font.font_variant(size=font.size * 2)
        widths = [d.textlength(ch, font=f2) for ch in text]
        total = sum(widths) + spacing * 2 * (len(text) - 1)
        x = cx * 2 - total / 2
        for ch, cw in zip(text, widths):
            d.text((x, top * 2), ch, font=f2, fill=255)
            x += cw + spacing * 2
        return np.asarray(im.resize((W, H), Image.LANCZOS), np.float32) / 255.0

    title = text_mask(big, 'ASHFEN', W / 2, 62, 4)
    rook = text_mask(small, 'ROOK', W / 2, 168, 10)

    def orn(d, s):
        P = lambda pts: [(x * s, y * s) for x, y in pts]
        y = 206
        # rules either side of ROOK, ending in diamonds
        d.polygon(P([(62, y), (140, y - 2.2), (140, y + 2.2)]), fill=255)
        d.polygon(P([(398, y), (320, y - 2.2), (320, y + 2.2)]), fill=255)
        for x in (148, 312):
            d.polygon(P([(x - 8, y), (x, y - 8), (x + 8, y), (x, y + 8)]), fill=255)
        # the rook emblem above the title
        cx = W / 2
        d.polygon(P([(cx - 17, 54), (cx - 14, 26), (cx + 14, 26), (cx + 17, 54)]), fill=255)
        d.rectangle(P([(cx - 21, 16), (cx + 21, 27)]), fill=255)
        for i in range(4):
            x0 = cx - 21 + i * 12
            d.rectangle(P([(x0, 6), (x0 + 7, 17)]), fill=255)
        # wings of thorns from the emblem
        for sgn in (-1, 1):
            pts = [(cx + sgn * 26, 40), (cx + sgn * 130, 30), (cx + sgn * 176, 16),
                   (cx + sgn * 150, 34), (cx + sgn * 60, 46)]
            d.polygon(P(pts), fill=255)
            for k in range(4):
                bx = cx + sgn * (60 + k * 26)
                d.polygon(P([(bx, 40 - k * 2), (bx + sgn * 10, 22 - k * 3), (bx + sgn * 14, 38 - k * 2.5)]), fill=255)

    ornament = mask_from(orn, W, H, ss=3)
    text = np.maximum(title, rook)
    shape = np.maximum(text, ornament)

    out = np.zeros((H, W, 4), np.float32)
    out = over(out, glow_layer(shape, (255, 80, 20), 9, 1.1))
    out = over(out, glow_layer(shape, (0, 0, 0), 3, 2.2))        # dark outline
    out = over(out, metal(ornament, BRONZE, bevel=1.4, depth=5, seed=7).astype(np.float32))
    gold = metal(text, GOLD, bevel=1.8, depth=7, seed=8, grain=0.04).astype(np.float32)
    out = over(out, gold)
    # the emblem's flame
    cx = W / 2
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    fl = np.clip(1 - np.abs(xx - cx) / (7 * np.clip((yy - 2) / 30.0, 0.1, 1)), 0, 1) * (yy > 2) * (yy < 14)
    out = over(out, glow_layer(fl, (255, 150, 50), 3, 2.5))
    save_png(out, 'logo.png')


# ---------------------------------------------------------------- buttons

def button(name, W, H, fire, seed):
    ss = 3
    def plate(inset):
        def fn(d, s):
            i = inset
            tip = 6 + i
            d.polygon([(x * s, y * s) for x, y in [
                (tip, H / 2), (44 + i, 18 + i), (W - 44 - i, 18 + i), (W - tip, H / 2),
                (W - 44 - i, H - 18 - i), (44 + i, H - 18 - i)]], fill=255)
        return mask_from(fn, W, H, ss)

    outer = plate(0)
    inner = plate(16)
    rimm = np.clip(outer - inner, 0, 1)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    t = (yy - 34) / (H - 68)

    flames = fbm(W, H, 40, 5, seed, stretch=0.5)
    body = ramp(t + (flames - 0.5) * 0.35, fire)
    # bright heart of the fire low in the middle
    heart = np.exp(-(((xx - W / 2) / (W * 0.36)) ** 2 + ((yy - H * 0.72) / (H * 0.32)) ** 2))
    body += heart[..., None] * np.array([120, 60, 10], np.float32)
    # gloss on the upper half
    gloss = np.clip(1 - (yy - 36) / 70.0, 0, 1) * (yy > 34) * 0.28
    body = body * (1 - gloss[..., None]) + 255 * gloss[..., None]
    # inner shadow along the rim
    ish = np.clip(blur(1 - inner, 10) * inner, 0, 1)
    body *= (1 - 0.75 * ish)[..., None]

    out = np.zeros((H, W, 4), np.float32)
    out[..., :3] = body
    out[..., 3] = inner * 255
    rim = metal(rimm, BRONZE, bevel=2.5, depth=8, seed=seed + 1).astype(np.float32)
    out = over(out, rim)
    # rivets on the rim
    riv = mask_from(lambda d, s: [d.ellipse([(x - 6) * s, (y - 6) * s, (x + 6) * s, (y + 6) * s], fill=255)
                                  for x in (60, W - 60) for y in (27, H - 27)], W, H)
    out = over(out, metal(riv, GOLD, bevel=1.5, depth=6, seed=seed + 2).astype(np.float32))
    save_png(out, name)


# ---------------------------------------------------------------- frames

def frame(name, W, H, seed, band=(12, 26), thorn_step=44):
    g = rng(seed)
    o, i = band

    def shape(d, s):
        P = lambda pts: [(x * s, y * s) for x, y in pts]
        # the main band, with a thin inner line
        d.rectangle(P([(o, o), (W - o, H - o)]), fill=255)
        d.rectangle(P([(i, i), (W - i, H - i)]), fill=0)
        d.rectangle(P([(i + 6, i + 6), (W - i - 6, H - i - 6)]), outline=255, width=int(3 * s))
        # thorns on the outer edge, pointing out, and smaller ones pointing in
        def thorns(length, sgn_out):
            for edge in range(4):
                span = W if edge in (0, 2) else H
                pos = 70
                while pos < span - 70:
                    ln = length * g.uniform(0.6, 1.0)
                    half = g.uniform(3.5, 5.5)
                    lean = g.uniform(-4, 4)
                    if edge == 0:
                        base, tipp = (pos, o + 1), (pos + lean, o - ln)
                        pts = [(base[0] - half, base[1]), tipp, (base[0] + half, base[1])]
                    elif edge == 2:
                        pts = [(pos - half, H - o - 1), (pos + lean, H - o + ln), (pos + half, H - o - 1)]
                    elif edge == 1:
                        pts = [(W - o - 1, pos - half), (W - o + ln, pos + lean), (W - o - 1, pos + half)]
                    else:
                        pts = [(o + 1, pos - half), (o - ln, pos + lean), (o + 1, pos + half)]
                    if sgn_out < 0:   # smaller thorns on the inner edge, pointing in
                        if edge == 0:
                            pts = [(pos - half * 0.8, i - 1), (pos + lean, i + ln * 0.6), (pos + half * 0.8, i - 1)]
                        elif edge == 2:
                            pts = [(pos - half * 0.8, H - i + 1), (pos + lean, H - i - ln * 0.6), (pos + half * 0.8, H - i + 1)]
                        elif edge == 1:
                            pts = [(W - i + 1, pos - half * 0.8), (W - i - ln * 0.6, pos + lean), (W - i + 1, pos + half * 0.8)]
                        else:
                            pts = [(i - 1, pos - half * 0.8), (i + ln * 0.6, pos + lean), (i - 1, pos + half * 0.8)]
                    d.polygon(P(pts), fill=255)
                    pos += thorn_step * g.uniform(0.7, 1.3)
        thorns(o - 1, 1)
        thorns(16, -1)
        # corner bosses with spikes reaching to the corners and along the edges
        for cx, cy, sx, sy in [(o + 7, o + 7, -1, -1), (W - o - 7, o + 7, 1, -1),
                               (o + 7, H - o - 7, -1, 1), (W - o - 7, H - o - 7, 1, 1)]:
            r = 24
            d.polygon(P([(cx - r, cy), (cx, cy - r), (cx + r, cy), (cx, cy + r)]), fill=255)
            # a spike out to the very corner
            d.polygon(P([(cx + 6 * sy, cy - 6 * sx), (cx + sx * (o + 4), cy + sy * (o + 4)),
                         (cx - 6 * sy, cy + 6 * sx)]), fill=255)
            # long spikes running along both edges from the corner inward
            d.polygon(P([(cx, cy - 5), (cx - sx * 78, cy), (cx, cy + 5)]), fill=255)
            d.polygon(P([(cx - 5, cy), (cx, cy - sy * 78), (cx + 5, cy)]), fill=255)
            # a diagonal thorn pointing into the panel
            d.polygon(P([(cx - sx * 10 - 4, cy - sy * 10 + 4), (cx - sx * 44, cy - sy * 44),
                         (cx - sx * 10 + 4, cy - sy * 10 - 4)]), fill=255)
            d.ellipse(P([(cx - 9, cy - 9), (cx + 9, cy + 9)]), fill=0)
            d.ellipse(P([(cx - 6, cy - 6), (cx + 6, cy + 6)]), fill=255)
        # crests at the middle of the top and bottom edges
        for cy, sy in ((o + 7, -1), (H - o - 7, 1)):
            cx = W / 2
            d.polygon(P([(cx - 46, cy), (cx - 16, cy - 14), (cx, cy - 22), (cx + 16, cy - 14), (cx + 46, cy),
                         (cx + 16, cy + 14), (cx, cy + 22), (cx - 16, cy + 14)]), fill=255)
            d.polygon(P([(cx - 7, cy), (cx, cy + sy * (o + 4)), (cx + 7, cy)]), fill=255)
            for k in (-1, 1):
                d.polygon(P([(cx + k * 30, cy - 3), (cx + k * 70, cy + sy * (o - 2)), (cx + k * 36, cy + 4)]), fill=255)
        # small diamonds at the middle of the sides
        for cx in (o + 7, W - o - 7):
            cy = H / 2
            d.polygon(P([(cx - 12, cy), (cx, cy - 30), (cx + 12, cy), (cx, cy + 30)]), fill=255)

    m = mask_from(shape, W, H, ss=2)
    out = np.zeros((H, W, 4), np.float32)
    out = over(out, glow_layer(m, (0, 0, 0), 4, 1.6))
    out = over(out, metal(m, BRONZE, bevel=2.2, depth=7, seed=seed + 5).astype(np.float32))

    # glowing gems in the crests and bosses
    gem = mask_from(lambda d, s: [d.polygon([((x + dx) * s, (y + dy) * s) for dx, dy in
                                             [(-9, 0), (0, -11), (9, 0), (0, 11)]], fill=255)
                                  for x, y in [(W / 2, o + 7), (W / 2, H - o - 7)]] +
                    [d.ellipse([(x - 4) * s, (y - 4) * s, (x + 4) * s, (y + 4) * s], fill=255)
                     for x in (o + 7, W - o - 7) for y in (o + 7, H - o - 7)], W, H, ss=3)
    out = over(out, glow_layer(gem, (255, 70, 10), 7, 1.6))
    gemcol = np.zeros((H, W, 4), np.float32)
    gemcol[..., :3] = ramp(blur(gem, 2.5), [(0, (120, 10, 0)), (0.5, (230, 60, 10)), (1, (255, 220, 140))])
    gemcol[..., 3] = gem * 255
    out = over(out, gemcol)
    save_png(out, name)


def main():
    os.makedirs(OUT, exist_ok=True)
    which = set(sys.argv[1:])
    jobs = {
        'bg': background,
        'logo': logo,
        'buttons': lambda: (
            button('btn-orange.png', 664, 219, [(0, (255, 214, 120)), (0.3, (250, 150, 40)),
                                                 (0.65, (214, 80, 16)), (1, (110, 26, 4))], 201),
            button('btn-red.png', 663, 220, [(0, (255, 140, 100)), (0.3, (226, 52, 24)),
                                              (0.65, (160, 18, 8)), (1, (66, 4, 2))], 202)),
        'frames': lambda: (frame('frame-card.png', 820, 880, 301),
                           frame('frame-modal.png', 1200, 1040, 302, thorn_step=52)),
    }
    for k, fn in jobs.items():
        if not which or k in which:
            fn()


if __name__ == '__main__':
    main()
