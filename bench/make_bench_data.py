#!/usr/bin/env python3
"""Writes the inputs of scripts/bench: import files and quota counter files.

  make_bench_data.py lines COMMAND COUNT FILE
      COUNT import lines `COMMAND,<phone>,<alias>,<attr1>,<attr2>,<v1>,<v2>`
      (CR LF ends), user i having phone 1<i as nine digits> and alias
      user<i as seven digits>, in phone order. An `M` file names the same
      users and aliases as the `A` file of the same count, with other
      attributes and values.
  make_bench_data.py quota COUNT DIRECTORY YEAR...
      For each of the first COUNT users, one counter file per YEAR in
      DIRECTORY: <phone>-<year>.QTA, 366 little-endian 32-bit daily
      counters, four days in five non-zero.
  make_bench_data.py users COMMAND COUNT STEP FILE
      The lines of users 0, STEP, 2*STEP, ... (COUNT of them), as `lines`
      writes them; COMMAND D writes `D,<phone>` alone.
  make_bench_data.py spread COUNT STEP DIRECTORY YEAR...
      The counter files of `quota` for users 0, STEP, 2*STEP, ... (COUNT of
      them).
  make_bench_data.py names COUNT DIRECTORY YEAR
      For each of the first COUNT users an empty file named as its counter
      file of YEAR: many names at little cost on disk.
  make_bench_data.py longline BYTES FILE
      Three import lines: an add, an add whose attr1 holds BYTES bytes (a
      line far too long, refused whole), and an add; CR LF ends.
"""
import os
import struct
import sys

LINE_END = "\r\n"
COUNTER_DAYS = 366
# Distinct counter file contents, shared out among the users.
COUNTER_VARIANTS = 64


def phone(i):
    return "1%09d" % i


def alias(i):
    return "user%07d" % i


def write_lines(command, count, path):
    if command == "A":
        fields = lambda i: (f"office{i % 97}", f"floor{i % 13}", i % 100000, (i * 7) % 1000)
    else:
        fields = lambda i: (f"branch{i % 89}", f"desk{i % 17}", (i * 3) % 100000, i % 1000)
    with open(path, "w", newline="", buffering=1 << 20) as out:
        for i in range(count):
            attr1, attr2, value1, value2 = fields(i)
            out.write(f"{command},{phone(i)},{alias(i)},{attr1},{attr2},{value1},{value2}{LINE_END}")


def write_users(command, count, step, path):
    with open(path, "w", newline="", buffering=1 << 20) as out:
        for n in range(count):
            i = n * step
            if command == "D":
                out.write(f"D,{phone(i)}{LINE_END}")
            elif command == "A":
                out.write(f"A,{phone(i)},{alias(i)},office{i % 97},floor{i % 13},"
                          f"{i % 100000},{(i * 7) % 1000}{LINE_END}")


def write_spread(count, step, directory, years):
    os.makedirs(directory, exist_ok=True)
    contents = [counter_file(v) for v in range(COUNTER_VARIANTS)]
    for n in range(count):
        i = n * step
        data = contents[i % COUNTER_VARIANTS]
        for year in years:
            name = os.path.join(directory, "%s-%d.QTA" % (phone(i), year))
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)


def write_names(count, directory, year):
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        os.close(os.open(os.path.join(directory, "%s-%d.QTA" % (phone(i), year)),
                         os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))


def counter_file(variant):
    counts = [0 if day % 5 == 4 else (day * 31 + variant * 17) % 5000 + 1
              for day in range(COUNTER_DAYS)]
    return struct.pack("<%dI" % COUNTER_DAYS, *counts)


def write_quota(count, directory, years):
    os.makedirs(directory, exist_ok=True)
    contents = [counter_file(v) for v in range(COUNTER_VARIANTS)]
    for i in range(count):
        data = contents[i % COUNTER_VARIANTS]
        for year in years:
            name = os.path.join(directory, "%s-%d.QTA" % (phone(i), year))
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)


def write_long_line(size, path):
    chunk = "x" * (1 << 20)
    with open(path, "w", newline="", buffering=1 << 20) as out:
        out.write(f"A,{phone(0)},{alias(0)}{LINE_END}")
        out.write(f"A,{phone(1)},{alias(1)},")
        for _ in range(size // len(chunk)):
            out.write(chunk)
        out.write("x" * (size % len(chunk)))
        out.write(f",attr2,1,2{LINE_END}")
        out.write(f"A,{phone(2)},{alias(2)}{LINE_END}")


def main(argv):
    if len(argv) == 5 and argv[1] == "lines" and argv[2] in ("A", "M"):
        write_lines(argv[2], int(argv[3]), argv[4])
    elif len(argv) >= 5 and argv[1] == "quota":
        write_quota(int(argv[2]), argv[3], [int(y) for y in argv[4:]])
    elif len(argv) == 6 and argv[1] == "users" and argv[2] in ("A", "D"):
        write_users(argv[2], int(argv[3]), int(argv[4]), argv[5])
    elif len(argv) >= 6 and argv[1] == "spread":
        write_spread(int(argv[2]), int(argv[3]), argv[4], [int(y) for y in argv[5:]])
    elif len(argv) == 5 and argv[1] == "names":
        write_names(int(argv[2]), argv[3], int(argv[4]))
    elif len(argv) == 4 and argv[1] == "longline":
        write_long_line(int(argv[2]), argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
