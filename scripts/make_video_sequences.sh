#!/usr/bin/env bash
# Makes measurement sequences that behave like video (objects moving against
# the background, sensor noise, scene cuts off a group boundary, fast motion
# over flat areas), from the pictures Debian's wallpaper packages ship, as y4m
# files (4:2:0, 25 Hz, 120 frames) so that kavel and ffmpeg read the same
# input. Needs ffmpeg and apt-get download (no root needed).
#   street_768x576   camera-like: a forest pan with cups moving across it and
#                    noise, cut at frame 50 to a pan over a second photograph
#   anim_720x528     animation-like: fast pan over flat artwork, an object
#                    moving across it, cuts at frames 40 and 83, no noise
#   tree_320x240     camera-like: a slow zoom over fine detail with noise
#   the same three at 352x288 (street_352x288, anim_352x288, tree_352x288)
# Usage: scripts/make_video_sequences.sh [output-folder]   (default /tmp/kavel-video)
set -euo pipefail
out=${1:-/tmp/kavel-video}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
(cd "$work" && apt-get download plasma-workspace-wallpapers gnome-backgrounds mate-backgrounds >/dev/null)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/x"; done
W=$work/x/usr/share/wallpapers
G=$work/x/usr/share/backgrounds/gnome
M=$work/x/usr/share/backgrounds/mate/abstract

enc() { ffmpeg -v error -y "$@"; }

# street: forest pan, cups moving over it, noise; cut to a second pan at 50.
enc -loop 1 -i "$W/Path/contents/images/1600x1200.jpg" -loop 1 -i "$W/ColorfulCups/contents/images/2560x1600.jpg" \
  -loop 1 -i "$M/Elephants_5640x3172.jpg" -filter_complex \
  "[0]scale=1600:1200,crop=768:576:'100+n*3':'80+n*1.2',setsar=1[bg];[1]scale=320:200,setsar=1[fg];\
   [bg][fg]overlay=x='40+n*6':y='300-n*2',noise=alls=5:allf=t,trim=end_frame=50,setpts=N/25/TB[s1];\
   [2]scale=2200:-2,crop=768:576:'300+n*2':'200+n*0.5',setsar=1,noise=alls=4:allf=t,trim=end_frame=70,setpts=N/25/TB[s2];\
   [s1][s2]concat=n=2:v=1[out]" -map "[out]" -r 25 -pix_fmt yuv420p "$out/street_768x576.y4m"

# anim: fast pans over flat artwork with an object crossing, two cuts.
enc -loop 1 -i "$G/pixels-l.webp" -loop 1 -i "$G/adwaita-l.webp" -loop 1 -i "$W/ColorfulCups/contents/images/2560x1600.jpg" \
  -filter_complex \
  "[0]scale=1800:-2,crop=720:528:'40+n*8':'30+n*2',setsar=1,trim=end_frame=40,setpts=N/25/TB[a];\
   [1]scale=1800:-2,crop=720:528:'600-n*6':'60+n*3',setsar=1[b0];[2]scale=200:130,setsar=1[fg];\
   [b0][fg]overlay=x='20+n*9':y='100+n*2',trim=end_frame=43,setpts=N/25/TB[b];\
   [0]scale=1800:-2,crop=720:528:'900-n*4':'200-n*1',setsar=1,trim=end_frame=37,setpts=N/25/TB[c];\
   [a][b][c]concat=n=3:v=1[out]" -map "[out]" -r 25 -pix_fmt yuv420p "$out/anim_720x528.y4m"

# tree: slow zoom over fine detail with noise.
enc -loop 1 -i "$W/Path/contents/images/1600x1200.jpg" -vf \
  "scale=1600:1200,zoompan=z='1.5+0.004*on':x='500+on*0.8':y='300+on*0.4':d=120:s=320x240:fps=25,noise=alls=6:allf=t" \
  -frames:v 120 -pix_fmt yuv420p "$out/tree_320x240.y4m"

for name in street anim tree; do
  src=$(ls "$out/${name}_"*.y4m | grep -v 352x288 | head -1)
  enc -i "$src" -vf scale=352:288:flags=lanczos,setsar=1 -pix_fmt yuv420p "$out/${name}_352x288.y4m"
done
ls -l "$out"
