#!/usr/bin/env bash
# Makes moving test sequences from photographs and artwork that Debian
# packages ship, for speed and quality measurements: pans and zooms over a
# still picture, 25 Hz, written as PPM frames f001.ppm... in one folder per
# sequence. Needs ffmpeg and apt-get download (no root needed).
# Usage: scripts/make_sequences.sh [output-folder]   (default /tmp/kavel-seq)
set -euo pipefail
out=${1:-/tmp/kavel-seq}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
(cd "$work" && apt-get download plasma-workspace-wallpapers gnome-backgrounds mate-backgrounds >/dev/null)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/x"; done
wall=$work/x/usr/share/wallpapers
gnome=$work/x/usr/share/backgrounds/gnome
mate=$work/x/usr/share/backgrounds/mate/abstract

# make NAME SOURCE FRAMES FILTER
make() {
  rm -rf "${out:?}/$1"; mkdir -p "$out/$1"
  ffmpeg -v error -loop 1 -i "$2" -vf "$4" -frames:v "$3" -pix_fmt rgb24 "$out/$1/f%03d.ppm"
  echo "$1: $(ls "$out/$1" | wc -l) frames"
}

# A forest path: slow zoom in with a drift to the right (natural detail, zoom motion).
make forest_768x576 "$wall/Path/contents/images/1600x1200.jpg" 120 \
  "scale=1600:1200,zoompan=z='1+0.0025*on':x='100+on*1.5':y='80+on*0.7':d=120:s=768x576:fps=25"
# Coloured cups: diagonal pan at fractional speed (half-pel motion everywhere).
make cups_768x576 "$wall/ColorfulCups/contents/images/2560x1600.jpg" 120 \
  "scale=1280:800,crop=768:576:'20+n*2.5':'10+n*1.25'"
# Flat artwork, animation-like: slow pans over large even areas.
make pixels_720x528 "$gnome/pixels-l.webp" 120 \
  "scale=1440:-2,crop=720:528:'40+n*3':'30+n*1'"
make adwaita_720x528 "$gnome/adwaita-l.webp" 120 \
  "scale=1440:-2,crop=720:528:'60+n*2':'40+n*1.5'"
# Video CD size.
make forest_352x288 "$wall/Path/contents/images/1600x1200.jpg" 120 \
  "scale=800:600,crop=352:288:'50+n*1.5':'40+n*0.5'"
make pixels_352x288 "$gnome/pixels-l.webp" 120 \
  "scale=720:-2,crop=352:288:'20+n*2':'20+n*0.5'"
# Ultra HD, few frames: for memory and thread scaling.
make elephants_3840x2160 "$mate/Elephants_5640x3172.jpg" 20 \
  "scale=4400:-2,crop=3840:2160:'100+n*4':'80+n*2'"
