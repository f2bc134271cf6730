#!/usr/bin/python3
"""BD-rate of kavel against ffmpeg's mpeg1video on y4m sequences, luma PSNR and SSIM.

Both encoders read the same y4m file; the group of 12 (ffmpeg -g 12 -bf 2) and
one quant_scale on every picture type, as scripts/bd_rate.py. kavel and ffmpeg
take quantizer lists of their own (--kq, --fq), so that kavel's PSNR range can
be matched to ffmpeg's. Luma PSNR from the mean squared error over all frames;
SSIM: ffmpeg's ssim filter (Y), fitted as -10 log10(1 - SSIM). Streams decoded
by ffmpeg. ffmpeg's points are kept in --work and reused.

Usage: /usr/bin/python3 scripts/bd_rate_video.py --build build [--seq street_768x576,...]
       [--seq-dir /work/seq] [--kq 1,2,3,4,6,9,14,22] [--fq 3,4,6,9,14,23] [--r-size 2]
       [--kavel-args 'intra.mat inter.mat' --tag _flat]
Needs python3-numpy and ffmpeg.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bd_rate import bd_rate, control_file, size_of, FFMPEG_SETS  # noqa: E402

def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure(stream, source, width, height, work, tag):
    """Luma PSNR (from the MSE over all frames) and SSIM (Y) of a stream against the source's raw frames."""
    decoded = os.path.join(work, tag + ".yuv")
    run(["ffmpeg", "-v", "error", "-y", "-i", stream, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
         "yuv420p", decoded])
    frame_size = width * height * 3 // 2
    ours = np.fromfile(decoded, dtype=np.uint8)
    frames = ours.size // frame_size
    ours = ours.reshape(frames, frame_size)[:, :width * height].astype(np.int32)
    theirs = np.fromfile(source, dtype=np.uint8).reshape(-1, frame_size)[:frames, :width * height].astype(np.int32)
    psnr = 10 * np.log10(255 * 255 / float(np.mean((ours - theirs) ** 2)))
    size = "%dx%d" % (width, height)
    log = subprocess.run(["ffmpeg", "-v", "info", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", decoded,
                          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", source,
                          "-lavfi", "ssim", "-f", "null", "-"], capture_output=True, text=True).stderr
    ssim = float(re.search(r"SSIM Y:([0-9.]+)", log).group(1))
    os.remove(decoded)
    return psnr, ssim


def point(a, seq, enc, q):
    w, h = size_of(seq)
    src_y4m = os.path.join(a.seq_dir, seq + ".y4m")
    src = os.path.join(a.work, seq + ".yuv")
    tag = "%s_%s%s_q%d" % (seq, enc, a.tag if enc.startswith("m") else "", q)
    res = os.path.join(a.work, tag + ".txt")
    if not enc.startswith("m") and os.path.exists(res):
        with open(res) as f:
            bits, psnr, ssim = f.read().split()
        return int(bits), float(psnr), float(ssim)
    stream = os.path.join(a.work, tag + ".mpg")
    if enc.startswith("m"):
        ctl = os.path.join(a.work, tag + ".ctl")
        with open(ctl, "w") as f:
            f.write(control_file(q, a.r_size))
        run([os.path.join(a.build, "kavel"), "-" + enc] + a.kavel_args.split() + [ctl, src_y4m, stream])
    else:
        run(["ffmpeg", "-v", "error", "-y", "-i", src_y4m, "-c:v", "mpeg1video", "-threads", "1", "-g", "12", "-bf", "2",
             "-sc_threshold", "1000000000", "-qscale:v", str(q), "-qmin", str(q), "-qmax", str(q)] + FFMPEG_SETS[enc] + ["-f", "mpeg1video", stream])
    p, s = measure(stream, src, w, h, a.work, tag)
    bits = os.path.getsize(stream) * 8
    with open(res, "w") as f:
        f.write("%d %.6f %.6f\n" % (bits, p, s))
    return bits, p, s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seq", default="street_768x576,anim_720x528,tree_320x240")
    ap.add_argument("--seq-dir", default="/work/seq")
    ap.add_argument("--kq", default="1,2,3,4,6,9,14,22")
    ap.add_argument("--fq", default="3,4,6,9,14,23")
    ap.add_argument("--modes", default="2")
    ap.add_argument("--work", default="bd_rate_video")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--r-size", type=int, default=2)
    ap.add_argument("--kavel-args", default="", help="more kavel arguments before the control file, e.g. matrix files")
    ap.add_argument("--tag", default="", help="added to the names of kavel's streams, to keep runs with other arguments apart")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    os.makedirs(a.work, exist_ok=True)
    seqs = a.seq.split(","); kq = [int(x) for x in a.kq.split(",")]; fq = [int(x) for x in a.fq.split(",")]
    modes = ["m" + m for m in a.modes.split(",")]
    for seq in seqs:
        y = os.path.join(a.work, seq + ".yuv")
        if not os.path.exists(y):
            run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(a.seq_dir, seq + ".y4m"), "-f", "rawvideo", "-pix_fmt", "yuv420p", y])
    jobs = [(s, m, q) for s in seqs for m in modes for q in kq] + [(s, f, q) for s in seqs for f in FFMPEG_SETS for q in fq]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        r = dict(zip(jobs, pool.map(lambda j: point(a, *j), jobs)))
    for s in seqs:
        for e in modes + list(FFMPEG_SETS):
            qs = kq if e.startswith("m") else fq
            print("  %-15s %-8s " % (s, e) + " ".join("q%d %.0f/%.2f/%.4f" % (q, r[(s, e, q)][0] / 1000, r[(s, e, q)][1], r[(s, e, q)][2]) for q in qs))
    ssdb = lambda v: -10 * np.log10(1 - v)
    print("%-15s %-4s %9s %9s %9s %9s" % ("seq", "mode", "PSNR/def", "PSNR/best", "SSIM/def", "SSIM/best"))
    for s in seqs:
        for m in modes:
            t = [r[(s, m, q)] for q in kq]
            vals = []
            for metric in (lambda x: x[1], lambda x: ssdb(x[2])):
                for f in FFMPEG_SETS:
                    ref = [r[(s, f, q)] for q in fq]
                    vals.append(bd_rate([(x[0], metric(x)) for x in ref], [(x[0], metric(x)) for x in t]))
            print("%-15s %-4s %+9.1f %+9.1f %+9.1f %+9.1f" % ((s, m) + tuple(vals)))

if __name__ == "__main__":
    main()
