#!/usr/bin/python3
"""BD-rate of kavel against ffmpeg's mpeg1video on luma PSNR.

Both encoders get the same 4:2:0 pictures (bench tool ppm_to_yuv converts the
PPM frames as kavel does), the same 12-entry group (B B I B B P B B P B B P;
ffmpeg -g 12 -bf 2) and one quant_scale on every picture type. Both streams are
decoded by ffmpeg and measured against those pictures: luma PSNR per frame,
averaged. BD-rate: cubic fit of log-rate over PSNR, integrated over the common
PSNR range; positive means kavel needs more bits.

Usage: scripts/bd_rate.py --build build [--frames 120] [--q 3,5,8,12,16,23]
       [--modes 0,2] [--seq forest_768x576,...] [--jobs 4] [--r-size 1]
Needs python3-numpy and ffmpeg.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

import numpy as np

SEQUENCES = {
    "forest_768x576": "camera",
    "cups_768x576": "camera",
    "pixels_720x528": "animation",
    "adwaita_720x528": "animation",
}

FFMPEG_SETS = {
    "default": [],
    "best": ["-mbd", "rd", "-trellis", "2", "-cmp", "2", "-subcmp", "2", "-dia_size", "2"],
}


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def size_of(name):
    parts = name.split("_")[-1].split("x")
    return int(parts[0]), int(parts[1])


def control_file(q, r_size):
    b = "B %d %d 0 %d 0" % (q, r_size, r_size)
    entries = [b, b, "I %d" % q]
    for _ in range(3):
        entries += [b, b, "P %d %d 0" % (q, r_size)]
    return "\n".join(entries) + "\n"


def luma_psnr(decoded_yuv, source_yuv, width, height, frames):
    frame_size = width * height * 3 // 2
    decoded = np.fromfile(decoded_yuv, dtype=np.uint8)
    source = np.fromfile(source_yuv, dtype=np.uint8)
    if decoded.size != frame_size * frames:
        raise RuntimeError("%s: %d frames decoded, %d expected" % (decoded_yuv, decoded.size // frame_size, frames))
    values = []
    for f in range(frames):
        a = decoded[f * frame_size:f * frame_size + width * height].astype(np.int64)
        b = source[f * frame_size:f * frame_size + width * height].astype(np.int64)
        mse = float(np.mean((a - b) ** 2))
        values.append(99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse))
    return float(np.mean(values))


def decode(stream, output):
    run(["ffmpeg", "-v", "error", "-y", "-i", stream, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", output])


def point(work, build, seq, frames, encoder, q, reuse, r_size):
    """One encode: (bits, luma PSNR)."""
    width, height = size_of(seq)
    source = os.path.join(work, seq + ".yuv")
    tag = "%s_%s_q%d" % (seq, encoder, q)
    stream = os.path.join(work, tag + ".mpg")
    result = os.path.join(work, tag + ".txt")
    if reuse and not encoder.startswith("m") and os.path.exists(result):
        with open(result) as f:
            bits, quality = f.read().split()
        return int(bits), float(quality)
    if encoder.startswith("m"):
        ctl = os.path.join(work, tag + ".ctl")
        with open(ctl, "w") as f:
            f.write(control_file(q, r_size))
        run([os.path.join(build, "kavel"), "-" + encoder, ctl, os.path.join(work, seq + ".txt"), stream])
    else:
        run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (width, height),
             "-r", "25", "-i", source, "-c:v", "mpeg1video", "-threads", "1", "-g", "12", "-bf", "2",
             "-sc_threshold", "1000000000", "-qscale:v", str(q), "-qmin", str(q), "-qmax", str(q)]
            + FFMPEG_SETS[encoder] + ["-f", "mpeg1video", stream])
    decoded = os.path.join(work, tag + ".yuv")
    decode(stream, decoded)
    quality = luma_psnr(decoded, source, width, height, frames)
    bits = os.path.getsize(stream) * 8
    os.remove(decoded)
    with open(result, "w") as f:
        f.write("%d %.6f\n" % (bits, quality))
    return bits, quality


def bd_rate(reference, test):
    """Bjontegaard rate difference in percent of test against reference: lists of (bits, psnr)."""
    def fit(points):
        rates = np.log(np.array([p[0] for p in points], dtype=float))
        quality = np.array([p[1] for p in points], dtype=float)
        return np.polyfit(quality, rates, 3), quality.min(), quality.max()
    p_ref, lo_ref, hi_ref = fit(reference)
    p_test, lo_test, hi_test = fit(test)
    lo, hi = max(lo_ref, lo_test), min(hi_ref, hi_test)
    if hi <= lo:
        return float("nan")
    i_ref, i_test = np.polyint(p_ref), np.polyint(p_test)
    area_ref = np.polyval(i_ref, hi) - np.polyval(i_ref, lo)
    area_test = np.polyval(i_test, hi) - np.polyval(i_test, lo)
    return (np.exp((area_test - area_ref) / (hi - lo)) - 1) * 100


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--q", default="3,5,8,12,16,23")
    parser.add_argument("--modes", default="0,2")
    parser.add_argument("--seq", default=",".join(SEQUENCES))
    parser.add_argument("--seq-dir", default="/work/seq")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--r-size", type=int, default=1, help="kavel's forward and backward r_size")
    parser.add_argument("--work", default=None, help="folder for the streams (default: a temporary one)")
    parser.add_argument("--reuse-ffmpeg", action="store_true",
                        help="take ffmpeg's points from an earlier run in the same --work folder")
    args = parser.parse_args()

    qs = [int(q) for q in args.q.split(",")]
    modes = ["m" + m for m in args.modes.split(",")]
    seqs = args.seq.split(",")
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="bd_rate_")
    os.makedirs(work, exist_ok=True)

    for seq in seqs:
        if args.reuse_ffmpeg and os.path.exists(os.path.join(work, seq + ".yuv")):
            continue
        names = [os.path.join(args.seq_dir, seq, "f%03d.ppm" % (i + 1)) for i in range(args.frames)]
        with open(os.path.join(work, seq + ".txt"), "w") as f:
            f.write("\n".join(names) + "\n")
        run([os.path.join(build, "bench", "ppm_to_yuv"), os.path.join(args.seq_dir, seq, "f%03d.ppm"), "1",
             str(args.frames), os.path.join(work, seq + ".yuv")])

    encoders = modes + list(FFMPEG_SETS)
    jobs = [(seq, e, q) for seq in seqs for e in encoders for q in qs]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = dict(zip(jobs, pool.map(lambda j: point(work, build, j[0], args.frames, j[1], j[2], args.reuse_ffmpeg, args.r_size), jobs)))

    print("points (kbit, luma dB):")
    for seq in seqs:
        for e in encoders:
            row = " ".join("q%d %.0f/%.2f" % (q, results[(seq, e, q)][0] / 1000, results[(seq, e, q)][1]) for q in qs)
            print("  %-16s %-8s %s" % (seq, e, row))
    print()
    print("BD-rate of kavel against ffmpeg mpeg1video (%%), q %s, %d frames:" % (args.q, args.frames))
    print("  %-16s %-10s" % ("sequence", "content") + "".join(" %-14s" % ("-%s/%s" % (m, f)) for m in modes for f in FFMPEG_SETS))
    kinds = {}
    for seq in seqs:
        values = []
        for m in modes:
            for f in FFMPEG_SETS:
                values.append(bd_rate([results[(seq, f, q)] for q in qs], [results[(seq, m, q)] for q in qs]))
        kinds.setdefault(SEQUENCES.get(seq, "other"), []).append(values)
        print("  %-16s %-10s" % (seq, SEQUENCES.get(seq, "other")) + "".join(" %+13.1f " % v for v in values))
    for kind, rows in kinds.items():
        mean = np.mean(np.array(rows), axis=0)
        print("  %-16s %-10s" % ("mean", kind) + "".join(" %+13.1f " % v for v in mean))
    if len(modes) > 1:
        print()
        print("BD-rate of -%s against -%s (%%):" % (modes[-1], modes[0]))
        for seq in seqs:
            v = bd_rate([results[(seq, modes[0], q)] for q in qs], [results[(seq, modes[-1], q)] for q in qs])
            print("  %-16s %+6.1f" % (seq, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
