#!/usr/bin/env bash
# Reads the file transfer's TIFF with libtiff's tiffinfo and tiffdump and with ImageMagick: the
# picture's size and resolution, 3 samples of 8 bits, uncompressed RGB in one strip, and the
# same pixels as the native transfer of the same picture (written beside it as a bitmap file).
# The file transfer's bitmap file is read by ImageMagick: size, depth, resolution and pixels.
# The grey and black and white files (0 black and 0 white) likewise, each against its native
# transfer, against each other, and against ImageMagick's own grey of the colour picture.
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

# ImageMagick's Rec. 601 luma of the colour picture: the grey files may differ by rounding only
# (1% of the range), the black and white ones only where the grey is next to the threshold.
expectedGrey=$folder/expected-grey.pgm
convert "$bitmap" -grayscale Rec601Luma -depth 8 "$expectedGrey"
pixels=$((width * height))
for variant in grey grey-vanilla bw bw-vanilla; do
  tiff=$folder/picture-$variant.tif native=$folder/picture-$variant.bmp file=$folder/picture-$variant-file.bmp
  case $variant in grey*) bits=8 ;; *) bits=1 ;; esac
  case $variant in *vanilla) zero=min-is-white ;; *) zero=min-is-black ;; esac
  info=$(tiffinfo -D "$tiff" 2>&1) || { echo "FAIL: tiffinfo $variant: $info"; failures=$((failures + 1)); continue; }
  for line in "Image Width: $width Image Length: $height" "Resolution: 100, 100 pixels/inch" \
              "Bits/Sample: $bits" "Samples/Pixel: 1" "Photometric Interpretation: $zero" "Rows/Strip: $height"; do
    expect "tiffinfo $variant" "$info" "$line"
  done
  if grep -qiE 'error|warning' <<<"$info"; then echo "FAIL: tiffinfo complains of $variant: $info"; failures=$((failures + 1)); fi
  identified=$(identify -format '%w %h %z %[channels]' "$tiff" 2>&1)
  [ "$identified" = "$width $height $bits gray" ] || { echo "FAIL: identify says of $variant: $identified"; failures=$((failures + 1)); }
  for other in "$native" "$file" "$folder/picture-${variant%-vanilla}.tif"; do
    differing=$(compare -metric AE "$tiff" "$other" null: 2>&1) || true
    [ "$differing" = 0 ] || { echo "FAIL: $variant: $differing pixels differ from $(basename "$other")"; failures=$((failures + 1)); }
  done
  if [ "$bits" = 8 ]; then
    differing=$(compare -metric AE -fuzz 1% "$tiff" "$expectedGrey" null: 2>&1) || true
    [ "$differing" = 0 ] || { echo "FAIL: $variant: $differing pixels unlike the luma of the colour picture"; failures=$((failures + 1)); }
  else
    differing=$(convert "$expectedGrey" -threshold 50% pbm:- | compare -metric AE "$tiff" - null: 2>&1) || true
    [[ "$differing" =~ ^[0-9]+$ ]] && [ "$differing" -le $((pixels / 100)) ] ||
      { echo "FAIL: $variant: $differing pixels unlike the thresholded luma"; failures=$((failures + 1)); }
  fi
done

[ "$failures" -eq 0 ] && echo "TIFF of $width x $height read by tiffinfo, tiffdump and ImageMagick, bitmap file by ImageMagick, pixels as native; grey and black and white likewise and as ImageMagick's luma"
exit "$failures"
