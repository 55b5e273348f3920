#!/usr/bin/env python3
"""The job as one would write it by hand in Python: the yardstick the benchmarks
hold blockremap against.

    bench/remap.py map.txt

It reads the header lines, then takes every non-empty line as `S>D` with int() and
copies one 32-byte block: seek and read in the source (bytes past its end as
0xFF), seek and write in the destination. It knows only plain decimal indices; it
is not a second implementation of the map script format.
"""

import sys

BLOCK = 32


def main():
    if len(sys.argv) != 2:
        print("usage: remap.py MAP_SCRIPT", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="ascii", newline="\n") as script:
        source_name = script.readline().rstrip("\r\n")
        dest_name = script.readline().rstrip("\r\n")
        with open(source_name, "rb") as source, open(dest_name, "wb") as dest:
            for line in script:
                if not line.strip("\r\n"):
                    continue
                s, d = line.split(">")[:2]
                source.seek(int(s) * BLOCK)
                block = source.read(BLOCK)
                dest.seek(int(d) * BLOCK)
                dest.write(block + b"\xff" * (BLOCK - len(block)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
