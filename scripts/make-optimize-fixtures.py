#!/usr/bin/env python3
# Writes the small GIFs in test/fixtures/optimize/, made by other tools from
# the same kind of frames the optimiser is tested on, for the tests of
# optimize(). Needs Pillow, ImageMagick's convert and gifsicle; the files
# are committed, so the tests need none of them.
#
#   /usr/bin/python3 scripts/make-optimize-fixtures.py
import os
import subprocess
import tempfile

from PIL import Image, ImageDraw

OUT = os.path.join(os.path.dirname(__file__), '..', 'test', 'fixtures', 'optimize')
W, H = 48, 32


def sprite_frames():
    frames = []
    for i in range(8):
        im = Image.new('RGB', (W, H))
        d = ImageDraw.Draw(im)
        for y in range(H):
            d.line([(0, y), (W, y)], fill=(20, 40 + 4 * y, 90))
        d.rectangle([3 + 4 * i, 10, 10 + 4 * i, 17], fill=(250, 30, 30))
        d.rectangle([5 + 4 * i, 12, 7 + 4 * i, 14], fill=(255, 255, 0))
        frames.append(im)
    return frames


def chart_frames():
    frames = []
    im = Image.new('RGB', (W, H), (255, 255, 255))
    d = ImageDraw.Draw(im)
    for i in range(8):
        d.rectangle([2 + 5 * i, H - 3 - 3 * i, 5 + 5 * i, H - 2], fill=(40, 90, 200 - 10 * i))
        frames.append(im.copy())
    frames += [frames[-1].copy() for _ in range(3)]  # a pause
    return frames


def sticker_frames():
    frames = []
    for i in range(6):
        im = Image.new('RGBA', (W, H), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        d.ellipse([2 + 2 * i, 2 + i, W - 3 - 2 * i, H - 3 - i], fill=(200, 40, 140, 255))
        d.rectangle([20, 12, 27, 19], fill=(255, 255, 255, 255))
        frames.append(im)
    return frames


def save_pngs(frames, folder, stem):
    paths = []
    for n, im in enumerate(frames):
        path = os.path.join(folder, f'{stem}{n:02d}.png')
        im.save(path)
        paths.append(path)
    return paths


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        sprite = sprite_frames()
        sprite[0].save(os.path.join(OUT, 'pillow-sprite.gif'), save_all=True, append_images=sprite[1:],
                       duration=80, loop=0)
        chart = chart_frames()
        chart[0].save(os.path.join(OUT, 'pillow-chart.gif'), save_all=True, append_images=chart[1:],
                      duration=50, loop=3, optimize=False)
        magick_chart = os.path.join(OUT, 'imagemagick-chart.gif')
        subprocess.run(['convert', '-delay', '5', '-loop', '0', *save_pngs(chart, tmp, 'chart'), magick_chart],
                       check=True)
        magick_sprite = os.path.join(OUT, 'imagemagick-sprite.gif')
        subprocess.run(['convert', '-delay', '8', *save_pngs(sprite, tmp, 'sprite'), magick_sprite], check=True)
        subprocess.run(['convert', '-delay', '6', '-dispose', 'background', '-loop', '0',
                        *save_pngs(sticker_frames(), tmp, 'sticker'),
                        os.path.join(OUT, 'imagemagick-sticker.gif')], check=True)
        subprocess.run(['gifsicle', '-O3', magick_sprite, '-o', os.path.join(OUT, 'gifsicle-O3-sprite.gif')],
                       check=True)
        subprocess.run(['gifsicle', '-O2', magick_chart, '-o', os.path.join(OUT, 'gifsicle-O2-chart.gif')],
                       check=True)


if __name__ == '__main__':
    main()
