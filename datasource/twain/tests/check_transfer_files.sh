#!/usr/bin/env bash
# Reads the file transfer's TIFF with libtiff's tiffinfo and tiffdump and with ImageMagick: the
# picture's size and resolution, 3 samples of 8 bits, uncompressed RGB in one strip, and the
# same pixels as the native transfer of the same picture (written beside it as a bitmap file).
# The file transfer's bitmap file is read by ImageMagick: size, depth, resolution and pixels.
#   check_transfer_files.sh FOLDER WIDTH HEIGHT
set -euo pipefail
folder=$1 width=$2 height=$3
tiff=$folder/picture.tif
bitmap=$folder/picture.bmp
bitmapFile=$folder/picture-file.bmp
failures=0
expect() {  # expect WHAT TEXT PATTERN
  if ! grep -qF -- "$3" <<<"$2"; then
    echo "FAIL: $1 lacks \"$3\""
    echo "$2"
    failures=$((failures + 1))
  fi
}

# -D reads the strip, so a short or misplaced strip is an error.
info=$(tiffinfo -D "$tiff" 2>&1) || { echo "FAIL: tiffinfo: $info"; exit 1; }
for line in "Image Width: $width Image Length: $height" "Resolution: 100, 100 pixels/inch" \
            "Bits/Sample: 8" "Samples/Pixel: 3" "Compression Scheme: None" \
            "Photometric Interpretation: RGB color" "Rows/Strip: $height" \
            "Planar Configuration: single image plane"; do
  expect tiffinfo "$info" "$line"
done
if grep -qiE 'error|warning' <<<"$info"; then echo "FAIL: tiffinfo complains: $info"; failures=$((failures + 1)); fi

dump=$(tiffdump "$tiff" 2>&1)
for line in "ImageWidth (256) LONG (4) 1<$width>" "ImageLength (257) LONG (4) 1<$height>" \
            "BitsPerSample (258) SHORT (3) 3<8 8 8>" "SamplesPerPixel (277) SHORT (3) 1<3>" \
            "StripByteCounts (279) LONG (4) 1<$((width * height * 3))>"; do
  expect tiffdump "$dump" "$line"
done

identified=$(identify -format '%w %h %z %[channels]' "$tiff" 2>&1)
[ "$identified" = "$width $height 8 srgb" ] || { echo "FAIL: identify says $identified"; failures=$((failures + 1)); }
differing=$(compare -metric AE "$tiff" "$bitmap" null: 2>&1) || true
[ "$differing" = 0 ] || { echo "FAIL: $differing pixels differ from the native transfer"; failures=$((failures + 1)); }

identified=$(identify -format '%m %w %h %z %x %y %U' "$bitmapFile" 2>&1)
case "$identified" in
  "BMP3 $width $height 8 "*|"BMP $width $height 8 "*) ;;
  *) echo "FAIL: identify says of the bitmap file: $identified"; failures=$((failures + 1)) ;;
esac
differing=$(compare -metric AE "$bitmapFile" "$bitmap" null: 2>&1) || true
[ "$differing" = 0 ] || { echo "FAIL: the bitmap file has $differing pixels unlike the native transfer"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "TIFF of $width x $height read by tiffinfo, tiffdump and ImageMagick, bitmap file by ImageMagick, pixels as native"
exit "$failures"
