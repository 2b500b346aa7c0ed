#!/usr/bin/env bash
# Makes the demonstration mode's five sample pictures and their thumbnails with ImageMagick:
# OUT/picture/0.jpg .. 4.jpg at 640 x 480 and OUT/thumb/0.jpg .. 4.jpg at 80 x 60. Every scene is
# drawn or built into ImageMagick (the plasma from a fixed seed), so the files are the same on
# every run.
#   demo_samples.sh CONVERT OUT
set -euo pipefail
convert=$1 out=$2
work=$out/.samples
mkdir -p "$out/picture" "$out/thumb" "$work"

# 0: colour bars over a grey ramp: white, yellow, cyan, green, magenta, red, blue, black from the
# left, dark to light along the bottom, so orientation and channel order are plain to see.
bars=()
x=0
for colour in white yellow cyan lime magenta red blue black; do
  bars+=(-fill "$colour" -draw "rectangle $x,0 $((x + 79)),299")
  x=$((x + 80))
done
"$convert" -size 640x480 xc:black "${bars[@]}" \
  \( -size 180x640 gradient:white-black -rotate 90 \) -geometry +0+300 -composite "$work/0.png"

# 1: ImageMagick's own logo.
"$convert" logo: -resize '640x480!' "$work/1.png"

# 2: the wizard in front of an evening sky.
"$convert" -size 640x480 gradient:'#1d2b64'-'#f8cdda' \( wizard: -resize x440 \) -gravity center \
  -composite "$work/2.png"

# 3: a plasma cloud from a fixed seed.
"$convert" -seed 20010221 -size 640x480 plasma:fractal -blur 0x1 "$work/3.png"

# 4: a landscape: sky, sun, hills, a house.
"$convert" -size 640x480 gradient:'#4a90d9'-'#d8ecff' \
  -fill '#ffd84a' -draw 'circle 520,90 560,90' \
  -fill '#3f7d3a' -draw 'ellipse 160,520 360,220 0,360' \
  -fill '#2e6b2a' -draw 'ellipse 520,540 320,230 0,360' \
  -fill '#c8553d' -draw 'rectangle 240,250 380,360' \
  -fill '#7a2e1f' -draw 'polygon 225,250 310,180 395,250' \
  -fill '#5b3a1a' -draw 'rectangle 295,300 325,360' \
  -fill '#d8ecff' -draw 'rectangle 255,270 285,295' -draw 'rectangle 340,270 370,295' \
  "$work/4.png"

for n in 0 1 2 3 4; do
  "$convert" "$work/$n.png" -strip -quality 92 "$out/picture/$n.jpg"
  "$convert" "$work/$n.png" -resize '80x60!' -strip -quality 92 "$out/thumb/$n.jpg"
done
rm -rf "$work"
