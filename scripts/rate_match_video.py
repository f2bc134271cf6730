#!/usr/bin/python3
"""Rate-matched PSNR and SSIM of kavel -b against ffmpeg's mpeg1video at a constant rate, on y4m sequences.

For each sequence and rate R (kbit/s), kavel codes the y4m file at 0.95, 1.0 and
1.05 R (`kavel [options] -bR ctl SEQ.y4m`; the control file given with --ctl, or
sample/constant_rate.ctl with its r_size fields set to --r-size). ffmpeg codes it
at the constant rate R (-b:v, -minrate and -maxrate R, the group of 12 with two B
pictures, one thread) with its best settings (-mbd rd -trellis 2 -cmp 2 -subcmp 2
-dia_size 2) and, with --ffmpeg best,default, its default ones. The buffer: 327,680
bits for pictures of at most 352x288 below 1856 kbit/s, else 1,835,008 bits.

Every stream is decoded by ffmpeg (-fps_mode passthrough) and measured against
the source with ffmpeg's psnr (stats_file: one line per picture) and ssim
filters: luma PSNR from the mean squared error over all frames, SSIM of Y.
kavel's PSNR and SSIM are interpolated piecewise-linearly in log rate at
ffmpeg's achieved rate ("extrapolated" when that rate is outside kavel's three).
Each kavel stream goes through the buffer checker (build/tests/vbv_check); its
exit status is shown too (1 when kavel itself found the buffer broken).

"worst" is the worst picture's luma PSNR below the mean of the pictures' PSNRs,
with its display number; "6dB" lists the pictures more than 6 dB below that mean
(kavel's stream at R; display numbers from 0), and "kavel only" those of them
that are not more than 6 dB below in ffmpeg's best stream; for each of these,
kavel's luma PSNR there against ffmpeg's at the same picture (a picture can be
"kavel only" above ffmpeg's where kavel's mean is higher).

ffmpeg's streams and kavel's measured points are kept in --work; ffmpeg's are
reused by later runs, kavel's are made again (the binary may have changed).

Usage: /usr/bin/python3 scripts/rate_match_video.py --build build
       [--case anim_352x288=1150 --case street_768x576=2000,4000,8000 ...]
       [--options="-m2 -p2"] [--ctl FILE | --r-size N] [--ffmpeg best[,default]]
       [--seq-dir /work/seq] [--work rate_match_video] [--jobs 6] [--label NAME]
With no --case, the table of cases: each 352x288 sequence at 1150, street_768x576
and anim_720x528 at three rates, tree_320x240 at 300, 600 and 1200.
Needs ffmpeg (and python3-numpy, which scripts/bd_rate.py imports).
"""
import argparse
import concurrent.futures
import hashlib
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bd_rate import FFMPEG_SETS  # noqa: E402

DEFAULT_CASES = [
    "anim_352x288=1150", "street_352x288=1150", "tree_352x288=1150",
    "street_768x576=2000,4000,8000", "anim_720x528=1000,2000,4000", "tree_320x240=300,600,1200",
]
RATE_FACTORS = (0.95, 1.0, 1.05)
BIG_PICTURE_DROP = 6.0


def buffer_bits(width, height, kbps):
    return 327680 if width * height <= 352 * 288 and kbps < 1856 else 1835008


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def control_text(ctl, r_size):
    """The control file's text; with r_size, every P and B entry's r_size fields set to it."""
    with open(ctl) as f:
        lines = f.read().splitlines()
    if r_size is None:
        return "\n".join(lines) + "\n"
    out = []
    for line in lines:
        fields = line.split()
        if fields and fields[0] == "P" and len(fields) >= 3:
            fields[2] = str(r_size)
        elif fields and fields[0] == "B" and len(fields) >= 5:
            fields[2] = str(r_size)
            fields[4] = str(r_size)
        out.append(" ".join(fields) if fields and fields[0] in "PB" else line)
    return "\n".join(out) + "\n"


def sequence_facts(y4m):
    """Width, height and frames per second from the y4m header; frame count from the file size."""
    with open(y4m, "rb") as f:
        header = f.readline().decode()
    width = int(re.search(r" W(\d+)", header).group(1))
    height = int(re.search(r" H(\d+)", header).group(1))
    rate = re.search(r" F(\d+):(\d+)", header)
    fps = int(rate.group(1)) / int(rate.group(2)) if rate else 25.0
    frame_bytes = len("FRAME\n") + width * height * 3 // 2
    frames = (os.path.getsize(y4m) - len(header.encode())) // frame_bytes
    return width, height, fps, frames


def measure(stream, y4m, width, height, fps, frames, work, tag):
    """Luma PSNR (mean squared error over all frames), SSIM (Y) and per-picture luma PSNRs of a stream."""
    decoded = os.path.join(work, tag + ".yuv")
    stats = os.path.join(work, tag + ".psnr")
    run(["ffmpeg", "-v", "error", "-y", "-i", stream, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
         "yuv420p", decoded])
    got = os.path.getsize(decoded) // (width * height * 3 // 2)
    if got != frames:
        os.remove(decoded)
        raise RuntimeError("%s: %d pictures decoded, %d in the source" % (stream, got, frames))
    size = "%dx%d" % (width, height)
    log = subprocess.run(["ffmpeg", "-v", "info", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-framerate", "%g" % fps, "-i", decoded,
                          "-i", y4m, "-lavfi",
                          "[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr=stats_file=%s;[b][d]ssim" % stats,
                          "-f", "null", "-"], capture_output=True, text=True).stderr
    os.remove(decoded)
    psnr = float(re.search(r"PSNR y:([0-9.]+|inf)", log).group(1))
    ssim = float(re.search(r"SSIM Y:([0-9.]+)", log).group(1))
    pictures = []
    with open(stats) as f:
        for line in f:
            value = re.search(r"psnr_y:([0-9.]+|inf)", line).group(1)
            pictures.append(float(value) if value != "inf" else 99.0)
    return psnr, ssim, pictures


def ffmpeg_point(a, seq, kbps, settings):
    y4m = os.path.join(a.seq_dir, seq + ".y4m")
    width, height, fps, frames = sequence_facts(y4m)
    tag = "%s_ff%s_b%d" % (seq, settings, kbps)
    result = os.path.join(a.work, tag + ".txt")
    if os.path.exists(result):
        with open(result) as f:
            fields = f.read().split()
        return int(fields[0]), float(fields[1]), float(fields[2]), [float(x) for x in fields[3:]]
    stream = os.path.join(a.work, tag + ".m1v")
    rate = "%dk" % kbps
    run(["ffmpeg", "-v", "error", "-y", "-i", y4m, "-c:v", "mpeg1video", "-threads", "1", "-g", "12", "-bf", "2"]
        + FFMPEG_SETS[settings] + ["-b:v", rate, "-minrate", rate, "-maxrate", rate,
                                   "-bufsize", str(buffer_bits(width, height, kbps)), "-f", "mpeg1video", stream])
    bits = os.path.getsize(stream) * 8
    psnr, ssim, pictures = measure(stream, y4m, width, height, fps, frames, a.work, tag)
    with open(result, "w") as f:
        f.write("%d %.6f %.6f %s\n" % (bits, psnr, ssim, " ".join("%.4f" % p for p in pictures)))
    return bits, psnr, ssim, pictures


def kavel_point(a, seq, kbps):
    y4m = os.path.join(a.seq_dir, seq + ".y4m")
    width, height, fps, frames = sequence_facts(y4m)
    tag = "%s_%s_b%d" % (seq, a.label, kbps)
    stream = os.path.join(a.work, tag + ".m1v")
    command = [os.path.join(a.build, "kavel")] + a.options + ["-b%d" % kbps]
    if a.ctl_path:
        command.append(a.ctl_path)
    command += [y4m, stream]
    status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if not os.path.exists(stream) or os.path.getsize(stream) == 0:
        raise RuntimeError("%s: no stream (status %d)" % (" ".join(command), status))
    check = subprocess.run([os.path.join(a.build, "tests", "vbv_check"), stream], capture_output=True, text=True)
    found = re.search(r"(\d+) underflows, (\d+) overflows, (\d+) vbv_delay mismatches", check.stdout)
    vbv = "%su %so %sd" % found.groups() if found else "not checked: " + check.stdout.strip()
    clean = check.returncode == 0
    bits = os.path.getsize(stream) * 8
    psnr, ssim, pictures = measure(stream, y4m, width, height, fps, frames, a.work, tag)
    return bits, psnr, ssim, pictures, status, vbv, clean


def interpolate(points, rate):
    """Piecewise-linear in log rate through (rate, value) points; the end segments extend beyond them."""
    points = sorted(points)
    x = [math.log(p[0]) for p in points]
    lr = math.log(rate)
    i = 0
    while i < len(points) - 2 and lr > x[i + 1]:
        i += 1
    t = (lr - x[i]) / (x[i + 1] - x[i]) if x[i + 1] != x[i] else 0.0
    value = points[i][1] + t * (points[i + 1][1] - points[i][1])
    return value, not (x[0] <= lr <= x[-1])


def worst(pictures):
    mean = sum(pictures) / len(pictures)
    index = min(range(len(pictures)), key=lambda i: pictures[i])
    drops = [i for i, p in enumerate(pictures) if mean - p > BIG_PICTURE_DROP]
    return mean - pictures[index], index, drops


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--case", action="append", help="SEQ=R[,R...] in kbit/s; repeatable")
    ap.add_argument("--options", default="-m2", help="kavel's options before -bR, as --options=-m0 (-j1 unless a -j is given)")
    ap.add_argument("--ctl", help="the control file (default: sample/constant_rate.ctl)")
    ap.add_argument("--no-ctl", action="store_true", help="no control file argument (a --preset in --options)")
    ap.add_argument("--r-size", type=int, help="every P and B entry's r_size set to this")
    ap.add_argument("--ffmpeg", default="best", help="ffmpeg's settings to compare with: best, default or both")
    ap.add_argument("--seq-dir", default="/work/seq")
    ap.add_argument("--work", default="rate_match_video")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--label", help="name of kavel's streams in --work (default: from the options)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    os.makedirs(a.work, exist_ok=True)
    a.options = a.options.split()
    if not any(o.startswith("-j") for o in a.options):
        a.options.append("-j1")
    a.ctl_path = None
    if not a.no_ctl:
        ctl = a.ctl or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sample", "constant_rate.ctl")
        text = control_text(ctl, a.r_size)
        a.ctl_path = os.path.join(a.work, "kavel_%s.ctl" % hashlib.sha1(text.encode()).hexdigest()[:10])
        # written whole under its own name, so that runs at the same time can share it
        scratch = "%s.%d" % (a.ctl_path, os.getpid())
        with open(scratch, "w") as f:
            f.write(text)
        os.replace(scratch, a.ctl_path)
    if not a.label:
        key = " ".join(a.options) + "|" + (a.ctl_path or "")
        a.label = re.sub(r"[^A-Za-z0-9]+", "", "".join(a.options))[:24] + "_" + hashlib.sha1(key.encode()).hexdigest()[:6]
    settings = [s for s in a.ffmpeg.split(",") if s]
    cases = []
    for case in a.case or DEFAULT_CASES:
        seq, rates = case.split("=")
        cases += [(seq, int(r)) for r in rates.split(",")]

    jobs = []
    for seq, kbps in cases:
        jobs += [("ff", seq, kbps, s) for s in settings]
        jobs += [("kavel", seq, max(1, round(kbps * f)), None) for f in RATE_FACTORS]
    jobs = list(dict.fromkeys(jobs))

    def work(job):
        kind, seq, kbps, s = job
        return ffmpeg_point(a, seq, kbps, s) if kind == "ff" else kavel_point(a, seq, kbps)

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        results = dict(zip(jobs, pool.map(work, jobs)))

    print("kavel %s -bR %s; ffmpeg %s; rate = bits x fps / frames" % (
        " ".join(a.options), a.ctl_path or "(no control file)", ", ".join(settings)))
    summary = []
    for seq, kbps in cases:
        width, height, fps, frames = sequence_facts(os.path.join(a.seq_dir, seq + ".y4m"))
        seconds = frames / fps
        print("%s at %d kbit/s (buffer %d bits):" % (seq, kbps, buffer_bits(width, height, kbps)))
        ours = []
        for f in RATE_FACTORS:
            r = max(1, round(kbps * f))
            bits, psnr, ssim, pictures, status, vbv, clean = results[("kavel", seq, r, None)]
            drop, index, drops = worst(pictures)
            ours.append((bits / seconds / 1000, psnr, ssim, pictures))
            print("  kavel -b%-5d %8.1f kbit/s  PSNR %6.2f  SSIM %.4f  status %d  vbv %s%s  worst -%.2f dB (picture %d)"
                  % (r, bits / seconds / 1000, psnr, ssim, status, vbv, "" if clean else " BROKEN", drop, index))
        kavel_at_r = results[("kavel", seq, kbps, None)][3]
        for s in settings:
            bits, psnr, ssim, pictures = results[("ff", seq, kbps, s)]
            rate = bits / seconds / 1000
            drop, index, ff_drops = worst(pictures)
            print("  ffmpeg %-7s %7.1f kbit/s  PSNR %6.2f  SSIM %.4f  worst -%.2f dB (picture %d)"
                  % (s, rate, psnr, ssim, drop, index))
            matched_psnr, outside = interpolate([(p[0], p[1]) for p in ours], rate)
            matched_ssim, _ = interpolate([(p[0], p[2]) for p in ours], rate)
            print("  kavel at ffmpeg %s's rate: PSNR %6.2f (%+.2f dB)  SSIM %.4f (%+.4f)%s"
                  % (s, matched_psnr, matched_psnr - psnr, matched_ssim, matched_ssim - ssim,
                     "  extrapolated" if outside else ""))
            summary.append((seq, kbps, s, rate, psnr, matched_psnr, outside))
            if s == "best":
                k_drop, k_index, k_drops = worst(kavel_at_r)
                alone = [i for i in k_drops if i not in ff_drops]
                print("  6dB: kavel %s, ffmpeg best %s; kavel only: %s"
                      % (k_drops or "none", ff_drops or "none", alone or "none"))
                if alone:
                    print("  kavel only, against ffmpeg best's same picture: %s (means %.2f and %.2f dB)"
                          % (", ".join("%d %+.2f dB" % (i, kavel_at_r[i] - pictures[i]) for i in alone),
                             sum(kavel_at_r) / len(kavel_at_r), sum(pictures) / len(pictures)))
    print("%-15s %6s %-7s %8s %7s %7s %7s" % ("sequence", "R", "ffmpeg", "kbit/s", "ffmpeg", "kavel", "diff"))
    for seq, kbps, s, rate, psnr, matched, outside in summary:
        print("%-15s %6d %-7s %8.1f %7.2f %7.2f %+7.2f%s" % (seq, kbps, s, rate, psnr, matched, matched - psnr,
                                                             " extrapolated" if outside else ""))


if __name__ == "__main__":
    main()
