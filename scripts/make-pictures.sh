#!/usr/bin/env bash
# Draws the wizard's three pictures with ImageMagick and writes them into app/resources:
#   head.bmp         55 x 55   emblem at the right of the white head band
#   side.jpg        164 x 380  tall side picture of the failure page
#   downloading.png 199 x 87   picture of the downloading page
# The output is committed; run this again only to change the pictures.
set -euo pipefail

out="$(cd "$(dirname "$0")/.." && pwd)/app/resources"
bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
regular=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
# No time stamps or other metadata, so that the same drawing gives the same bytes.
plain=(-strip -define png:exclude-chunks=date,time)

# The emblem: a box in front of a down arrow, the mark of an installer that fetches its product.
emblem() {  # centre x, centre y, scale
    local x=$1 y=$2 s=$3
    awk -v x="$x" -v y="$y" -v s="$s" 'BEGIN {
        printf "polygon %g,%g %g,%g %g,%g %g,%g %g,%g %g,%g %g,%g ",
            x-4*s,y-14*s, x+4*s,y-14*s, x+4*s,y-4*s, x+10*s,y-4*s, x,y+6*s, x-10*s,y-4*s, x-4*s,y-4*s;
        printf "roundrectangle %g,%g %g,%g %g,%g", x-13*s,y+9*s, x+13*s,y+14*s, 1.5*s,1.5*s
    }'
}

# Head bitmap: the emblem on a rounded blue tile, on the band's white.
convert -size 55x55 xc:white \
    \( -size 47x47 radial-gradient:'#6cc4ff-#1c4f9e' -alpha set \
       \( -size 47x47 xc:none -fill white -draw 'roundrectangle 0,0 46,46 9,9' \) \
       -compose DstIn -composite \) -geometry +4+4 -compose Over -composite \
    -fill white -draw "$(emblem 27.5 28 1.2)" \
    -alpha off -type TrueColor "${plain[@]}" "BMP3:$out/head.bmp"

# Side picture: a deep blue to teal gradient with rings around the emblem, the product name and
# the maker. Only the upper 320 pixels show on the page; the rest is the gradient.
convert -size 164x380 gradient:'#0d2352-#1a8c9c' \
    -fill 'rgba(255,255,255,0.06)' -draw 'circle 82,118 82,18' \
    -fill 'rgba(255,255,255,0.09)' -draw 'circle 82,118 82,44' \
    -fill 'rgba(255,255,255,0.14)' -draw 'circle 82,118 82,70' \
    -fill white -draw "$(emblem 82 119 2.3)" \
    -fill 'rgba(255,255,255,0.35)' -draw 'rectangle 42,214 122,215' \
    -font "$bold" -pointsize 24 -fill white -gravity north -annotate +0+226 'Tarvel' \
    -font "$regular" -pointsize 10 -fill '#cfe9f2' -annotate +0+260 'Quillbrook Arcade' \
    -quality 92 -sampling-factor 1x1 "${plain[@]}" "$out/side.jpg"

# Downloading picture: a cloud, a dotted arrow and a computer, on the page's face colour.
convert -size 199x87 xc:'#f0f0f0' \
    -fill '#4a90d9' -draw 'circle 30,44 30,30' -draw 'circle 49,36 49,17' \
    -draw 'circle 66,46 66,33' -draw 'roundrectangle 16,44 78,60 8,8' \
    -fill '#8cc4f5' -draw 'circle 45,33 45,24' \
    -fill '#3aa56b' -draw 'circle 92,52 92,49' -draw 'circle 103,52 103,49' \
    -draw 'circle 114,52 114,49' -draw 'polygon 121,45 131,52 121,59' \
    -fill '#5b6470' -draw 'roundrectangle 138,18 188,56 4,4' \
    \( -size 42x30 gradient:'#9fd7ff-#2f6fc0' \) -geometry +142+22 -composite \
    -fill '#5b6470' -draw 'polygon 156,56 170,56 174,66 152,66' \
    -draw 'roundrectangle 144,66 182,70 2,2' \
    -fill white -draw "$(emblem 163 37 0.7)" \
    "${plain[@]}" "PNG24:$out/downloading.png"

identify "$out/head.bmp" "$out/side.jpg" "$out/downloading.png"
