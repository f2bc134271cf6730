"""The shared library driven from Python through ctypes: the ABI as another
language sees it. Pictures made here, coded by libkavel and by the installed
program from a y4m file of the same pictures, give the same bytes; a refused
setting gives the program's message; two encoders in two threads give what
each gives alone.

Usage: python3 ctypes_test.py PREFIX   (lib/libkavel.so.1 and bin/kavel below it)
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import threading
import unittest

PREFIX = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("KAVEL_PREFIX", "")


class Picture(ctypes.Structure):
    _fields_ = [("planes", ctypes.c_void_p * 3), ("strides", ctypes.c_ssize_t * 3)]


class SchemeEntry(ctypes.Structure):
    _fields_ = [("type", ctypes.c_char), ("quant_scale", ctypes.c_int), ("forward_r_size", ctypes.c_int),
                ("full_pel_forward_vector", ctypes.c_int), ("backward_r_size", ctypes.c_int),
                ("full_pel_backward_vector", ctypes.c_int)]


class Settings(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("width", ctypes.c_int), ("height", ctypes.c_int), ("kind", ctypes.c_int),
                ("control_text", ctypes.c_char_p), ("scheme", ctypes.POINTER(SchemeEntry)),
                ("scheme_length", ctypes.c_int), ("picture_rate", ctypes.c_int), ("block_match", ctypes.c_int),
                ("error_criterion", ctypes.c_int), ("bit_rate_kbps", ctypes.c_int),
                ("system_stream", ctypes.c_int), ("xing", ctypes.c_int), ("threads", ctypes.c_int),
                ("intra_matrix", ctypes.c_void_p), ("non_intra_matrix", ctypes.c_void_p),
                ("options", ctypes.POINTER(ctypes.c_char_p)), ("verbosity", ctypes.c_int),
                ("console", ctypes.c_void_p), ("console_context", ctypes.c_void_p)]


WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t)
CONSOLE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
READ = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Picture))

lib = ctypes.CDLL(os.path.join(PREFIX, "lib", "libkavel.so.1"))
lib.kavel_version.restype = ctypes.c_char_p
lib.kavel_default_settings.argtypes = [ctypes.POINTER(Settings)]
lib.kavel_encoder_new.restype = ctypes.c_void_p
lib.kavel_encoder_free.argtypes = [ctypes.c_void_p]
lib.kavel_configure.argtypes = [ctypes.c_void_p, ctypes.POINTER(Settings)]
lib.kavel_encode.argtypes = [ctypes.c_void_p, READ, ctypes.c_void_p, WRITE, ctypes.c_void_p]
lib.kavel_encode_pictures.argtypes = [ctypes.c_void_p, ctypes.POINTER(Picture), ctypes.c_size_t, WRITE,
                                      ctypes.c_void_p]
lib.kavel_output.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
lib.kavel_output.restype = ctypes.POINTER(ctypes.c_uint8)
lib.kavel_message.argtypes = [ctypes.c_void_p]
lib.kavel_message.restype = ctypes.c_char_p

IBBP = b"I 8\nB 10 2 0 2 0\nB 10 2 0 2 0\nP 9 2 0\n"


def planes_420(width, height, frame):
    """Y, Cb and Cr of a moving pattern, as one bytes object."""
    cw, ch = (width + 1) // 2, (height + 1) // 2
    luma = bytes((x * 3 + y * 5 + frame * 7 + ((x // 8 + y // 8) % 2) * 60) % 256
                 for y in range(height) for x in range(width))
    cb = bytes((x * 2 - y + frame * 3 + 128) % 256 for y in range(ch) for x in range(cw))
    cr = bytes((y * 4 + x + frame * 5 + 64) % 256 for y in range(ch) for x in range(cw))
    return luma + cb + cr


def rgb_rows(width, height, frame):
    return bytes(((x + frame * 2) * (c + 3) + y * (5 - c) + ((x + y) // 6 % 2) * 90) % 256
                 for y in range(height) for x in range(width) for c in range(3))


def settings_for(width, height, control_text=IBBP, kind=0):
    settings = Settings()
    lib.kavel_default_settings(ctypes.byref(settings))
    settings.width, settings.height, settings.kind = width, height, kind
    settings.control_text = control_text
    return settings


def encode(settings, frames, width, height, kind=0):
    """The status, the stream and the message of one job on frames (bytes objects)."""
    keep = [ctypes.create_string_buffer(f, len(f)) for f in frames]
    pictures = (Picture * len(frames))()
    cw, luma, chroma = (width + 1) // 2, width * height, ((width + 1) // 2) * ((height + 1) // 2)
    for picture, frame in zip(pictures, keep):
        base = ctypes.addressof(frame)
        if kind == 1:
            picture.planes[0], picture.strides[0] = base, 3 * width
        else:
            picture.planes[:] = [base, base + luma, base + luma + chroma]
            picture.strides[:] = [width, cw, cw]
    stream = bytearray()

    def take(_, data, count):
        stream.extend(ctypes.string_at(data, count))
        return 0

    encoder = lib.kavel_encoder_new()
    try:
        status = lib.kavel_configure(encoder, ctypes.byref(settings))
        if status == 0:
            status = lib.kavel_encode_pictures(encoder, pictures, len(frames), WRITE(take), None)
        return status, bytes(stream), lib.kavel_message(encoder).decode()
    finally:
        lib.kavel_encoder_free(encoder)


def run_program(args, folder):
    return subprocess.run([os.path.join(PREFIX, "bin", "kavel")] + args, cwd=folder, capture_output=True)


def write_y4m(path, width, height, frames):
    with open(path, "wb") as out:
        out.write(b"YUV4MPEG2 W%d H%d F25:1 Ip C420jpeg\n" % (width, height))
        for frame in frames:
            out.write(b"FRAME\n" + frame)


class CtypesTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(lib.kavel_version(), b"1.0")
        # the library's idea of the settings' size is this test's
        settings = Settings()
        lib.kavel_default_settings(ctypes.byref(settings))
        self.assertEqual(settings.size, ctypes.sizeof(Settings))

    def test_planes_and_options_give_the_programs_bytes(self):
        width, height = 72, 40
        frames = [planes_420(width, height, f) for f in range(9)]
        for options, apply in [([], {}), (["-b250", "-m2"], {"bit_rate_kbps": 250, "block_match": 2}),
                               (["-s", "-m1"], {"system_stream": 1, "block_match": 1}),
                               (["--ts", "-m1d1"], {"options": [b"--ts", b"-m1d1"]}),
                               (["-b2"], {"bit_rate_kbps": 2})]:
            with self.subTest(options=options), tempfile.TemporaryDirectory() as folder:
                write_y4m(os.path.join(folder, "in.y4m"), width, height, frames)
                with open(os.path.join(folder, "job.ctl"), "wb") as ctl:
                    ctl.write(IBBP)
                program = run_program(options + ["job.ctl", "in.y4m", "out.mpg"], folder)
                # -b2: the whole stream, then the buffer's failure
                self.assertEqual(program.returncode, 1 if options == ["-b2"] else 0, program.stderr)
                settings = settings_for(width, height)
                for name, value in apply.items():
                    if name == "options":
                        value = (ctypes.c_char_p * (len(value) + 1))(*value, None)
                    setattr(settings, name, value)
                status, stream, message = encode(settings, frames, width, height)
                self.assertEqual((status, message), (program.returncode, program.stderr.decode()))
                with open(os.path.join(folder, "out.mpg"), "rb") as out:
                    self.assertEqual(stream, out.read())

    def test_rgb_rows_give_the_bytes_of_ppm_frames(self):
        width, height = 35, 19
        frames = [rgb_rows(width, height, f) for f in range(5)]
        with tempfile.TemporaryDirectory() as folder:
            for number, frame in enumerate(frames):
                with open(os.path.join(folder, "f%d.ppm" % number), "wb") as ppm:
                    ppm.write(b"P6\n%d %d\n255\n" % (width, height) + frame)
            with open(os.path.join(folder, "job.ctl"), "wb") as ctl:
                ctl.write(IBBP)
            program = run_program(["-t0", "job.ctl", "f%d.ppm", "out.mpg"], folder)
            self.assertEqual(program.returncode, 0, program.stderr)
            status, stream, message = encode(settings_for(width, height, kind=1), frames, width, height, kind=1)
            self.assertEqual((status, message), (0, ""))
            with open(os.path.join(folder, "out.mpg"), "rb") as out:
                self.assertEqual(stream, out.read())

    def test_a_scheme_table_and_the_buffer(self):
        width, height = 48, 32
        frames = [planes_420(width, height, f) for f in range(6)]
        _, by_text, _ = encode(settings_for(width, height), frames, width, height)
        table = (SchemeEntry * 4)((b"I", 8, 0, 0, 0, 0), (b"B", 10, 2, 0, 2, 0), (b"B", 10, 2, 0, 2, 0),
                                  (b"P", 9, 2, 0, 0, 0))
        settings = settings_for(width, height, control_text=None)
        settings.scheme, settings.scheme_length = table, 4
        _, by_table, message = encode(settings, frames, width, height)
        self.assertEqual(message, "")
        self.assertEqual(by_table, by_text)

        # pictures from a read function, the stream kept in the encoder
        frame_buffers = [ctypes.create_string_buffer(f, len(f)) for f in frames]
        position = [0]

        def read(_, picture):
            if position[0] == len(frame_buffers):
                return 0
            base = ctypes.addressof(frame_buffers[position[0]])
            position[0] += 1
            picture.contents.planes[:] = [base, base + width * height, base + width * height + 24 * 16]
            picture.contents.strides[:] = [width, 24, 24]
            return 1

        encoder = lib.kavel_encoder_new()
        self.assertEqual(lib.kavel_configure(encoder, ctypes.byref(settings_for(width, height))), 0)
        self.assertEqual(lib.kavel_encode(encoder, READ(read), None, WRITE(), None), 0)
        size = ctypes.c_size_t()
        data = lib.kavel_output(encoder, ctypes.byref(size))
        self.assertEqual(ctypes.string_at(data, size.value), by_text)
        lib.kavel_encoder_free(encoder)

    def test_refusals_say_what_the_program_says(self):
        with tempfile.TemporaryDirectory() as folder:
            write_y4m(os.path.join(folder, "in.y4m"), 16, 16, [planes_420(16, 16, 0)])
            for control_text, options, apply in [(b"I 40\n", [], {}), (IBBP, ["-m7"], {"block_match": 7}),
                                                 (b"I 5\nP 6 1 0\n", ["-x"], {"xing": 1})]:
                with self.subTest(control_text=control_text, options=options):
                    with open(os.path.join(folder, "job.ctl"), "wb") as ctl:
                        ctl.write(control_text)
                    program = run_program(options + ["job.ctl", "in.y4m", "out.mpg"], folder)
                    self.assertEqual(program.returncode, 1)
                    settings = settings_for(16, 16, control_text)
                    for name, value in apply.items():
                        setattr(settings, name, value)
                    status, _, message = encode(settings, [planes_420(16, 16, 0)], 16, 16)
                    self.assertEqual(status, 1)
                    self.assertEqual(message, program.stderr.decode())

    def test_console_lines_are_the_programs(self):
        width, height = 32, 32
        frames = [planes_420(width, height, f) for f in range(5)]
        with tempfile.TemporaryDirectory() as folder:
            write_y4m(os.path.join(folder, "in.y4m"), width, height, frames)
            with open(os.path.join(folder, "job.ctl"), "wb") as ctl:
                ctl.write(IBBP)
            program = run_program(["-v2", "job.ctl", "in.y4m", "out.mpg"], folder)
            self.assertEqual(program.returncode, 0, program.stderr)
        own = (b"Image ", b"Encoding the frames", b"total encoding time")
        expected = b"".join(line for line in program.stdout.splitlines(keepends=True)
                            if not line.startswith(own) and not (line.startswith(b"Encoding ") and
                                                                 line.rstrip().endswith(b" frames")))
        text = bytearray()
        console = CONSOLE(lambda _, data, length: text.extend(ctypes.string_at(data, length)))
        settings = settings_for(width, height)
        settings.verbosity = 2
        settings.console = ctypes.cast(console, ctypes.c_void_p)
        status, _, message = encode(settings, frames, width, height)
        self.assertEqual((status, message), (0, ""))
        self.assertEqual(bytes(text), expected)
        self.assertIn(b"type=B, quant=10", text)

    def test_two_encoders_in_two_threads(self):
        jobs = [(settings_for(64, 48), [planes_420(64, 48, f) for f in range(8)], 64, 48),
                (settings_for(40, 24, b"I 4\nP 6 1 0\n"), [planes_420(40, 24, f) for f in range(10)], 40, 24)]
        jobs[0][0].bit_rate_kbps = 200
        jobs[1][0].threads = 2
        alone = [encode(*job)[1] for job in jobs]
        together = [[], []]

        def run(index):
            for _ in range(3):
                together[index].append(encode(*jobs[index])[1])

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(together, [[alone[0]] * 3, [alone[1]] * 3])


if __name__ == "__main__":
    unittest.main()
