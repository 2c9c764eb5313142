#!/usr/bin/python3
"""Draws every image of the skin from the drawing commands below.

Run it after changing a picture: `skin/make_images.py` rewrites the PNGs beside
it. The PNGs are committed, so a build needs neither this script
nor Pillow. Shapes are drawn at four times the size and scaled down, which
anti-aliases every edge; text is drawn at its final size with the same CJK
font the program renders with.

Palette: navy #00396A (title bars), blue #1677FF (actions), amber
#FFB020 -> #FF7A1A (the install button), greys for text and borders.
"""
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = HERE
FONT_FILE = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
S = 4  # supersampling factor for shapes

NAVY = (0, 57, 106)
BLUE = (22, 119, 255)
BLUE_HOT = (64, 150, 255)
BLUE_DOWN = (9, 88, 217)
TEXT_GREY = (110, 116, 124)


def font(size):
    return ImageFont.truetype(FONT_FILE, size, index=0)


def canvas(w, h):
    """A transparent supersampled canvas and its drawer."""
    img = Image.new("RGBA", (w * S, h * S), (0, 0, 0, 0))
    return img, ImageDraw.Draw(img)


def down(img):
    return img.resize((img.width // S, img.height // S), Image.LANCZOS)


def rounded(draw, box, radius, fill=None, outline=None, width=1):
    x0, y0, x1, y1 = box
    draw.rounded_rectangle((x0 * S, y0 * S, x1 * S - 1, y1 * S - 1), radius * S, fill=fill,
                           outline=outline, width=width * S)


def vertical_gradient(w, h, top, bottom):
    img = Image.new("RGBA", (w, h))
    px = img.load()
    for y in range(h):
        t = y / max(h - 1, 1)
        c = tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(len(top)))
        for x in range(w):
            px[x, y] = c
    return img


def horizontal_gradient(w, h, left, right):
    return vertical_gradient(h, w, left, right).transpose(Image.TRANSPOSE)


def masked(fill, mask):
    """`fill` (RGBA) shown through the alpha of `mask`."""
    out = Image.new("RGBA", fill.size, (0, 0, 0, 0))
    out.paste(fill, (0, 0), mask)
    return out


def shape_mask(w, h, box, radius):
    img, d = canvas(w, h)
    rounded(d, box, radius, fill=(255, 255, 255, 255))
    return down(img).getchannel("A")


def text_centered(img, text, size, colour, dy=0, box=None):
    d = ImageDraw.Draw(img)
    f = font(size)
    x0, y0, x1, y1 = box if box else (0, 0, img.width, img.height)
    l, t, r, b = d.textbbox((0, 0), text, font=f)
    x = x0 + (x1 - x0 - (r - l)) / 2 - l
    y = y0 + (y1 - y0 - (b - t)) / 2 - t + dy
    d.text((round(x), round(y)), text, font=f, fill=colour)


def text_at(img, xy, text, size, colour, underline=False):
    d = ImageDraw.Draw(img)
    f = font(size)
    d.text(xy, text, font=f, fill=colour)
    if underline:
        l, t, r, b = d.textbbox(xy, text, font=f)
        d.line((l, img.height - 1, r, img.height - 1), fill=colour)


def save(img, name):
    img.save(os.path.join(OUT, name), optimize=True)


# --- page background -------------------------------------------------------

def bg_progress():
    w, h = 540, 313
    img = vertical_gradient(w, h, (6, 38, 84, 255), (10, 92, 168, 255))
    # A field of small stars, placed by a fixed rule so the picture never changes.
    stars = ImageDraw.Draw(img)
    for i in range(70):
        x = (i * 137 + 29) % w
        y = (i * 71 + 13) % 230
        a = 60 + (i * 53) % 150
        stars.point((x, y), fill=(255, 255, 255, a))

    # A planet with an orbit: the game's emblem, right of centre.
    glow = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    gd = ImageDraw.Draw(glow)
    gd.ellipse((300, 40, 520, 260), fill=(80, 180, 255, 90))
    glow = glow.filter(ImageFilter.GaussianBlur(30))
    img = Image.alpha_composite(img, glow)

    big, d = canvas(w, h)
    cx, cy, r = 410, 140, 62
    d.ellipse(((cx - r) * S, (cy - r) * S, (cx + r) * S, (cy + r) * S), fill=(255, 255, 255, 255))
    planet_mask = down(big).getchannel("A")
    planet = masked(vertical_gradient(w, h, (120, 210, 255, 255), (20, 90, 200, 255)), planet_mask)
    img = Image.alpha_composite(img, planet)

    orbit, d = canvas(w, h)
    d.ellipse(((cx - 120) * S, (cy - 30) * S, (cx + 120) * S, (cy + 30) * S), outline=(255, 255, 255, 170),
              width=2 * S)
    # Hide the back half of the orbit behind the planet.
    d.pieslice(((cx - r) * S, (cy - r) * S, (cx + r) * S, (cy + r) * S), 180, 360, fill=(0, 0, 0, 0))
    img = Image.alpha_composite(img, down(orbit))

    moon, d = canvas(w, h)
    d.ellipse(((cx + 96) * S, (cy + 8) * S, (cx + 112) * S, (cy + 24) * S), fill=(255, 200, 90, 255))
    img = Image.alpha_composite(img, down(moon))

    text_at(img, (40, 112), "NerioOrbis", 34, (255, 255, 255, 255))
    text_at(img, (42, 158), "一键安装，即刻出发", 16, (200, 225, 255, 255))
    save(img.convert("RGB"), "bg_progress.png")


# --- caption buttons -------------------------------------------------------

def caption_button(name, glyph):
    w, h = 25, 23
    states = [
        (None, (255, 255, 255, 220)),
        ((255, 255, 255, 48), (255, 255, 255, 255)),
        ((255, 255, 255, 24), (255, 255, 255, 200)),
    ]
    if glyph == "close":
        states[1] = ((232, 17, 35, 255), (255, 255, 255, 255))
        states[2] = ((196, 43, 28, 255), (255, 255, 255, 230))
    for i, (bg, fg) in enumerate(states):
        img, d = canvas(w, h)
        if bg:
            d.rectangle((0, 0, w * S, h * S), fill=bg)
        cx, cy = w / 2, h / 2
        if glyph == "close":
            k = 4.5
            d.line(((cx - k) * S, (cy - k) * S, (cx + k) * S, (cy + k) * S), fill=fg, width=int(1.4 * S))
            d.line(((cx - k) * S, (cy + k) * S, (cx + k) * S, (cy - k) * S), fill=fg, width=int(1.4 * S))
        else:
            d.rectangle(((cx - 5) * S, (cy - 0.7) * S, (cx + 5) * S, (cy + 0.7) * S), fill=fg)
        save(down(img), "%s00%d.png" % (name, i))


# --- links and small controls ----------------------------------------------

def links():
    # Only x 24..96 of the agreement link is shown (the layout's source rectangle).
    for name, colour, line in (("btn_agreement_000.png", (22, 119, 255, 255), False),
                               ("btn_agreement_002.png", (9, 88, 217, 255), True)):
        img = Image.new("RGBA", (96, 11), (0, 0, 0, 0))
        text_at(img, (0, -2), "同意", 11, (68, 67, 67, 255))
        text_at(img, (24, -2), "《许可协议》", 11, colour, underline=line)
        save(img, name)
    for name, colour, line in (("btn_free_000.png", TEXT_GREY + (255,), False),
                               ("btn_free_002.png", (22, 119, 255, 255), True)):
        img = Image.new("RGBA", (77, 13), (0, 0, 0, 0))
        text_at(img, (2, -1), "自定义安装", 12, colour, underline=line)
        d = ImageDraw.Draw(img)
        d.line((67, 3, 71, 6.5, 67, 10), fill=colour, width=1)
        save(img, name)


def option_boxes():
    img, d = canvas(16, 16)
    rounded(d, (1, 1, 15, 15), 3, fill=(255, 255, 255, 255), outline=(180, 186, 194, 255))
    save(down(img), "opt_000.png")
    img, d = canvas(16, 16)
    rounded(d, (1, 1, 15, 15), 3, fill=BLUE + (255,))
    d.line((4.2 * S, 8.2 * S, 7 * S, 11 * S, 12 * S, 5.2 * S), fill=(255, 255, 255, 255), width=int(1.8 * S),
           joint="curve")
    save(down(img), "opt_001.png")


def input_frame():
    img, d = canvas(20, 20)
    rounded(d, (0, 0, 20, 20), 3, fill=(255, 255, 255, 255), outline=(200, 206, 214, 255))
    save(down(img), "input.png")


def tip_icon():
    img, d = canvas(25, 25)
    d.ellipse((1 * S, 1 * S, 24 * S, 24 * S), fill=BLUE + (255,))
    d.rounded_rectangle((11.3 * S, 5.5 * S, 13.7 * S, 15 * S), 1.2 * S, fill=(255, 255, 255, 255))
    d.ellipse((11.1 * S, 16.8 * S, 13.9 * S, 19.6 * S), fill=(255, 255, 255, 255))
    save(down(img), "common_tip_icon.png")


def shadow():
    # A soft edge for a nine-slice border of 5,4,5,6 pixels.
    w, h = 30, 30
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rectangle((5, 4, w - 6, h - 7), fill=(0, 0, 0, 110))
    img = img.filter(ImageFilter.GaussianBlur(2.2))
    save(img, "shadow.png")


# --- push buttons ----------------------------------------------------------

def filled_button(w, h, radius, top, bottom, box=None):
    box = box or (0, 0, w, h)
    fill = vertical_gradient(w, h, top, bottom)
    return masked(fill, shape_mask(w, h, box, radius))


def public_buttons():
    for i, (top, bottom) in enumerate(((BLUE + (255,), (10, 100, 235, 255)),
                                       (BLUE_HOT + (255,), (40, 130, 250, 255)),
                                       (BLUE_DOWN + (255,), BLUE_DOWN + (255,)))):
        save(filled_button(60, 25, 3, top, bottom), "btn_public_%d.png" % i)


def install_buttons():
    w, h = 184, 44
    amber = ((255, 176, 32, 255), (255, 122, 26, 255))
    img = filled_button(w, h, 22, *amber)
    text_centered(img, "快速安装", 18, (255, 255, 255, 255), dy=-1)
    save(img, "install_0.png")

    # Hot and pushed: five pixels of glow around a brighter face (source 5,5,189,49).
    gw, gh = w + 10, h + 10
    glow = Image.new("RGBA", (gw, gh), (0, 0, 0, 0))
    ImageDraw.Draw(glow).rounded_rectangle((3, 4, gw - 4, gh - 3), 25, fill=(255, 150, 40, 150))
    glow = glow.filter(ImageFilter.GaussianBlur(2.5))
    face = filled_button(w, h, 22, (255, 196, 70, 255), (255, 140, 40, 255))
    text_centered(face, "快速安装", 18, (255, 255, 255, 255), dy=-1)
    glow.alpha_composite(face, (5, 5))
    save(glow, "install_1.png")

    grey = filled_button(w, h, 22, (200, 205, 212, 255), (178, 184, 192, 255))
    text_centered(grey, "快速安装", 18, (245, 246, 248, 255), dy=-1)
    save(grey, "install_3.png")


def install2_buttons():
    for i, (top, bottom) in enumerate(((BLUE + (255,), (10, 100, 235, 255)),
                                       (BLUE_HOT + (255,), (40, 130, 250, 255)))):
        img = filled_button(100, 28, 4, top, bottom)
        text_centered(img, "立即安装", 13, (255, 255, 255, 255), dy=-1)
        save(img, "install2_%d.png" % i)


def select_buttons():
    for i, (fill, border, colour) in enumerate((((246, 248, 250, 255), (200, 206, 214, 255), (68, 67, 67, 255)),
                                                ((232, 243, 255, 255), (64, 150, 255, 255), BLUE + (255,)))):
        img, d = canvas(84, 29)
        rounded(d, (0, 0, 84, 29), 3, fill=fill, outline=border)
        img = down(img)
        text_centered(img, "浏览…", 13, colour, dy=-1)
        save(img, "select_dir_%d.png" % i)


# --- progress bar ----------------------------------------------------------
# The bar is 30 pixels high; its track is the band y 11..19. The fill image
# keeps 10 pixels above and below (its corner is 0,10,x,10) and a rounded
# head in its last pixels.

def progress():
    img, d = canvas(40, 30)
    rounded(d, (0, 11, 40, 19), 3, fill=(225, 230, 238, 255))
    save(down(img), "progress_bk.png")

    w = 500
    fill = horizontal_gradient(w, 30, (22, 119, 255, 255), (54, 207, 255, 255))
    save(masked(fill, shape_mask(w, 30, (0, 11, w, 19), 4)), "progress_fore.png")

    def glint(width, peak):
        img = Image.new("RGBA", (width, 30), (0, 0, 0, 0))
        px = img.load()
        for x in range(width):
            t = x / (width - 1)
            a = round(peak * math.sin(math.pi * t) ** 2)
            for y in range(11, 19):
                px[x, y] = (255, 255, 255, a)
        return img

    save(glint(80, 70), "pro_flash_bk.png")
    save(glint(230, 120), "pro_flash_fore.png")


def main():
    os.makedirs(OUT, exist_ok=True)
    bg_progress()
    caption_button("btn_close", "close")
    caption_button("btn_min", "min")
    links()
    option_boxes()
    input_frame()
    tip_icon()
    shadow()
    public_buttons()
    install_buttons()
    install2_buttons()
    select_buttons()
    progress()
    return 0


if __name__ == "__main__":
    sys.exit(main())
