#!/usr/bin/env python3
"""Generates the benchmark workloads of blockremap and the result each must give.

Each workload is a folder holding `source.bin` and `map.txt` (whose header names
`source.bin` and `dest.bin`, relative: the tool runs in that folder), plus
`stamp.json` with the parameters it was made from, the destination's expected
length and SHA-256, and `expected.sha256` for `sha256sum -c`. The expected result
comes from a model of the mapping rules written here, not from any build of the
tool. Everything is made from fixed seeds, so every machine gets the same bytes;
a folder whose stamp matches is not made again.

    bench/gen.py                 every workload (W4 and W4r only where the disk has room)
    bench/gen.py W1 W3           the named ones
    bench/gen.py D2M-large       a job of the size series (bench/run --scale), by name
    bench/gen.py H40M            the job in hexadecimal beside decimal, by name
    bench/gen.py P1G DW1 D1G     the round trip's jobs: a patch, two pairs to derive from
    bench/gen.py --root DIR ...  somewhere else than build/bench/workloads
"""

import argparse
import hashlib
import itertools
import json
import mmap
import os
import random
import shutil
import sys

BLOCK = 32
PAST_END = b"\xff"  # what a source byte at or past the source's end reads as
GENERATOR_VERSION = 1  # raise when a workload's bytes change for the same parameters

MIB = 1 << 20
GIB = 1 << 30
CHUNK_LINES = 1 << 20  # script lines formatted and written at a time
BIG_ROOM = 4 * GIB     # W4's or W4r's source, script, destination and a margin

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
DEFAULT_ROOT = os.path.join(REPO_DIR, "build", "bench", "workloads")

SOURCE_NAME = "source.bin"
DEST_NAME = "dest.bin"
SCRIPT_NAME = "map.txt"
HEADER = f"{SOURCE_NAME}\n{DEST_NAME}\n"
IMAGE_NAME = "image.bin"    # a patch job's image as it was, copied to DEST_NAME before each run
TARGET_NAME = "target.bin"  # a derive job's file made of the source's blocks
PAIR_HEADER = f"{SOURCE_NAME}\n{TARGET_NAME}\n"  # a derive job's script: the header alone


# ---- The model of the mapping rules ----

def source_block(source, index):
    """Block `index` of the source, bytes at or past its end read as 0xFF."""
    block = bytes(source[index * BLOCK:index * BLOCK + BLOCK])
    return block + PAST_END * (BLOCK - len(block))


def dense_result(source, mappings, blocks):
    """SHA-256 and length of the destination, built whole in memory; `blocks` is the
    largest destination index + 1 (0 for a script without mappings)."""
    out = bytearray(BLOCK * blocks)  # unwritten blocks stay zero bytes
    for s, d in mappings:
        out[d * BLOCK:d * BLOCK + BLOCK] = source_block(source, s)
    return hashlib.sha256(out).hexdigest(), len(out)


def hash_zeros(digest, count):
    zeros = bytes(min(count, 4 * MIB))
    while count > 0:
        piece = min(count, len(zeros))
        digest.update(zeros[:piece])
        count -= piece


def sparse_result(source, mappings):
    """SHA-256 and length of the destination, holding only the blocks written: the
    zero bytes of the gaps are hashed as they stream past."""
    written = {}
    for s, d in mappings:
        written[d] = source_block(source, s)  # a later mapping replaces an earlier one
    digest = hashlib.sha256()
    end = 0  # blocks hashed so far
    for d in sorted(written):
        hash_zeros(digest, (d - end) * BLOCK)
        digest.update(written[d])
        end = d + 1
    return digest.hexdigest(), end * BLOCK


def deinterleave_result(source, blocks):
    """SHA-256 and length of W4's destination: the even blocks, then the odd ones."""
    half = blocks // 2
    digest = hashlib.sha256()
    for first in (0, 1):
        part = bytearray(half * BLOCK)
        start = first * BLOCK
        # Byte j of each block lands at j, j + 32, ...; the source strides two blocks.
        for j in range(BLOCK):
            part[j::BLOCK] = source[start + j::2 * BLOCK]
        digest.update(part)
    return digest.hexdigest(), blocks * BLOCK


def scatter_result(source, blocks, multiplier, offset):
    """SHA-256 and length of W4r's destination, where line k maps k to
    (multiplier·k + offset) mod blocks (a power of two; the multiplier odd, so
    every block is hit once). Destination block d is source block
    (d − offset)·multiplier⁻¹ mod blocks; those are gathered in destination order
    and hashed as they go, so only a chunk of the destination is ever held."""
    mask = blocks - 1
    inverse = pow(multiplier, -1, blocks)
    digest = hashlib.sha256()
    for begin in range(0, blocks, CHUNK_LINES):
        end = min(blocks, begin + CHUNK_LINES)
        first = (begin - offset) * inverse  # source block of destination block `begin`
        # Consecutive destination blocks step through the source by the inverse.
        starts = [((first + i * inverse) & mask) * BLOCK for i in range(end - begin)]
        digest.update(b"".join([source[at:at + BLOCK] for at in starts]))
    return digest.hexdigest(), blocks * BLOCK


# ---- Writing the files ----

def random_source(seed, size):
    rng = random.Random(seed)
    data = bytearray(size)
    for at in range(0, size, 16 * MIB):
        piece = min(16 * MIB, size - at)
        data[at:at + piece] = rng.randbytes(piece)
    return data


def write_random_source(path, seed, size):
    """The bytes of random_source(seed, size), written as they are made instead of
    held whole."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        for at in range(0, size, 16 * MIB):
            f.write(rng.randbytes(min(16 * MIB, size - at)))


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_script(path, count, line_at):
    """The header, then line_at(i) + LF for i = 0 .. count - 1."""
    with open(path, "w", encoding="ascii", newline="") as f:
        f.write(HEADER)
        for begin in range(0, count, CHUNK_LINES):
            end = min(count, begin + CHUNK_LINES)
            f.write("".join(f"{line_at(i)}\n" for i in range(begin, end)))


def permutation(seed, count):
    order = list(range(count))
    random.Random(seed).shuffle(order)
    return order


# ---- The workloads ----
# Each maker writes source.bin and map.txt into its folder and returns
# (expected SHA-256, destination length, mapping lines).

def make_permute(folder, p):
    blocks = p["blocks"]
    source = random_source(p["source_seed"], blocks * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    order = permutation(p["permutation_seed"], blocks)  # line d is order[d]>d
    lines = list(range(blocks))
    if p["line_order_seed"] is not None:
        random.Random(p["line_order_seed"]).shuffle(lines)
    write_script(os.path.join(folder, SCRIPT_NAME), blocks,
                 lambda i: f"{order[lines[i]]}>{lines[i]}")
    mappings = ((order[d], d) for d in lines)
    sha, size = dense_result(memoryview(source), mappings, blocks)
    return sha, size, blocks


def make_sparse(folder, p):
    source = random_source(p["source_seed"], p["source_blocks"] * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    rng = random.Random(p["mapping_seed"])
    mappings = [(rng.randrange(p["source_blocks"]), rng.randrange(p["destination_blocks"]))
                for _ in range(p["lines"])]
    write_script(os.path.join(folder, SCRIPT_NAME), len(mappings),
                 lambda i: f"{mappings[i][0]}>{mappings[i][1]}")
    sha, size = sparse_result(memoryview(source), mappings)
    return sha, size, len(mappings)


def make_big(folder, p):
    blocks = p["blocks"]
    half = blocks // 2
    source = random_source(p["source_seed"], blocks * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    write_script(os.path.join(folder, SCRIPT_NAME), blocks,
                 lambda d: f"{2 * d}>{d}" if d < half else f"{2 * (d - half) + 1}>{d}")
    sha, size = deinterleave_result(source, blocks)
    return sha, size, blocks


def make_scatter(folder, p):
    blocks, multiplier, offset = p["blocks"], p["multiplier"], p["offset"]
    if blocks & (blocks - 1) or multiplier % 2 == 0:
        raise ValueError("a scatter needs a power-of-two block count and an odd multiplier")
    mask = blocks - 1
    source_path = os.path.join(folder, SOURCE_NAME)
    write_random_source(source_path, p["source_seed"], blocks * BLOCK)
    write_script(os.path.join(folder, SCRIPT_NAME), blocks,
                 lambda k: f"{k}>{(multiplier * k + offset) & mask}")
    # The source is read back through a mapping of the file: the page cache holds
    # it, not this process's heap.
    with open(source_path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        sha, size = scatter_result(m, blocks, multiplier, offset)
    return sha, size, blocks


def decimal_line(s, d):
    return f"{s}>{d}\n"


def hexadecimal_line(s, d):
    return f"0x{s:X}>0x{d:X}\n"


def make_gather(folder, p, scripts=((SCRIPT_NAME, decimal_line),)):
    """Line d maps a random block of a source that fits in the tool's memory to block d.
    The script and the model are made in one pass, a chunk of lines at a time: the
    destination is hashed as it would be written, never held whole. `scripts` names each
    script written, with the form of its lines: the same mappings in each."""
    lines, source_blocks = p["lines"], p["source_blocks"]
    if source_blocks & (source_blocks - 1):
        raise ValueError("a gather needs a power-of-two source block count")
    mask = source_blocks - 1
    source = random_source(p["source_seed"], source_blocks * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    rng = random.Random(p["index_seed"])
    digest = hashlib.sha256()
    files = [open(os.path.join(folder, name), "w", encoding="ascii", newline="")
             for name, _ in scripts]
    try:
        for f in files:
            f.write(HEADER)
        for begin in range(0, lines, CHUNK_LINES):
            count = min(lines, begin + CHUNK_LINES) - begin
            # Four random bytes for each line, read as one unsigned 32-bit number each.
            picks = [v & mask for v in memoryview(rng.randbytes(4 * count)).cast("I")]
            for f, (_, line) in zip(files, scripts):
                f.write("".join([line(s, begin + i) for i, s in enumerate(picks)]))
            digest.update(b"".join([source[s * BLOCK:s * BLOCK + BLOCK] for s in picks]))
    finally:
        for f in files:
            f.close()
    return digest.hexdigest(), lines * BLOCK, lines


# The second script of a job in two number forms: the same lines in decimal.
DECIMAL_SCRIPT_NAME = "map-decimal.txt"


def make_gather_forms(folder, p):
    """A gather whose map.txt is written in hexadecimal (0x, digits in upper case), with
    the same lines in decimal beside it: both give the one destination."""
    return make_gather(folder, p, ((SCRIPT_NAME, hexadecimal_line),
                                   (DECIMAL_SCRIPT_NAME, decimal_line)))


def make_sparse_exact(folder, p):
    """W2's kind of job, its last line sent to the destination's last block, so that the
    destination is exactly destination_blocks long."""
    source = random_source(p["source_seed"], p["source_blocks"] * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    rng = random.Random(p["mapping_seed"])
    last = p["destination_blocks"] - 1
    mappings = [(rng.randrange(p["source_blocks"]), rng.randrange(last + 1))
                for _ in range(p["lines"] - 1)]
    mappings.append((rng.randrange(p["source_blocks"]), last))
    write_script(os.path.join(folder, SCRIPT_NAME), len(mappings),
                 lambda i: f"{mappings[i][0]}>{mappings[i][1]}")
    sha, size = sparse_result(memoryview(source), mappings)
    return sha, size, len(mappings)


# ---- The round trip (bench/run --only P1G,DW1,D1G) ----

def make_patch(folder, p):
    """A random image, a small source and a script of a few random blocks of the source
    into random blocks of the image (DEST_NAME, which bench/run copies from IMAGE_NAME before
    each run). The expected result is the image with those blocks written, its length
    unchanged; the image's own SHA-256 is returned too, for a plain copy of it. The image
    is written as it is made and read back through a read-only mapping for the model."""
    image_blocks = p["image_blocks"]
    source = random_source(p["source_seed"], p["source_blocks"] * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    image_path = os.path.join(folder, IMAGE_NAME)
    write_random_source(image_path, p["image_seed"], image_blocks * BLOCK)
    rng = random.Random(p["mapping_seed"])
    mappings = [(rng.randrange(p["source_blocks"]), rng.randrange(image_blocks))
                for _ in range(p["lines"])]
    write_script(os.path.join(folder, SCRIPT_NAME), len(mappings),
                 lambda i: f"{mappings[i][0]}>{mappings[i][1]}")
    written = {d: source_block(source, s) for s, d in mappings}  # the last mapping wins
    patched, image = hashlib.sha256(), hashlib.sha256()
    with open(image_path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        at = 0
        for d in sorted(written) + [None]:
            end = len(m) if d is None else d * BLOCK
            for piece in range(at, end, 16 * MIB):  # the bytes kept, between two blocks
                kept = m[piece:min(end, piece + 16 * MIB)]
                patched.update(kept)
                image.update(kept)
            if d is not None:
                patched.update(written[d])
                image.update(m[end:end + BLOCK])
                at = end + BLOCK
    return patched.hexdigest(), image_blocks * BLOCK, len(mappings), image.hexdigest()


def derived_line(s, d):
    return f"{s}>{d}\n"


def make_derive_permute(folder, p):
    """W1's pair: its source and the destination its permutation makes (line d of W1's
    script is order[d]>d), made here by the model, not by the tool. The script to derive
    from them is W1's own lines in destination order under the pair's header: random
    blocks are neither zero nor equal to one another (the chance that two are equal is
    below 2^-200 at these sizes),
    so every block is found once, at the one place it came from."""
    blocks = p["blocks"]
    source = random_source(p["source_seed"], blocks * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    order = permutation(p["permutation_seed"], blocks)
    view = memoryview(source)
    target = b"".join([view[s * BLOCK:s * BLOCK + BLOCK] for s in order])
    write_file(os.path.join(folder, TARGET_NAME), target)
    with open(os.path.join(folder, SCRIPT_NAME), "w", encoding="ascii", newline="") as f:
        f.write(PAIR_HEADER)
    digest = hashlib.sha256(PAIR_HEADER.encode("ascii"))
    size = len(PAIR_HEADER)
    for begin in range(0, blocks, CHUNK_LINES):
        text = "".join([derived_line(order[d], d)
                        for d in range(begin, min(blocks, begin + CHUNK_LINES))]).encode("ascii")
        digest.update(text)
        size += len(text)
    return digest.hexdigest(), size, blocks


def mixed_kind(d, last):
    """What a mixed pair's target block d is (a hash of d picks it, the same on every run):
    "foreign" for 1 in 100 (bytes found nowhere in the source), "zero" for 5 in 100 (all
    zero bytes, which a derived script leaves out), else "copied"; the last block is
    always copied, as a zero last block is looked up and the source has none."""
    if d == last:
        return "copied"
    share = ((d * 0x9E3779B1) & 0xFFFFFFFF) * 100 >> 32
    return "foreign" if share == 0 else "zero" if share <= 5 else "copied"


def make_derive_scatter(folder, p):
    """The pair of a "large" series job (W4r's kind): its source, and the destination its
    script makes, written by the model a chunk of blocks at a time (destination block d
    is source block (d − offset)·multiplier⁻¹ mod blocks). The script to derive is one
    line a destination block, `S>D` in increasing order of D, for the reasons of
    make_derive_permute. With "mixed", 1% of the destination's blocks are foreign (random
    bytes of foreign_seed, in no block of the source) and 5% zero (mixed_kind): neither
    has a line, and the derive warns of the foreign ones (exit code 1)."""
    blocks, multiplier, offset = p["blocks"], p["multiplier"], p["offset"]
    mixed = p.get("mixed", False)
    foreign = random.Random(p.get("foreign_seed", 0))
    mask = blocks - 1
    inverse = pow(multiplier, -1, blocks)
    source_path = os.path.join(folder, SOURCE_NAME)
    write_random_source(source_path, p["source_seed"], blocks * BLOCK)
    with open(os.path.join(folder, SCRIPT_NAME), "w", encoding="ascii", newline="") as f:
        f.write(PAIR_HEADER)
    digest = hashlib.sha256(PAIR_HEADER.encode("ascii"))
    size = len(PAIR_HEADER)
    zero = bytes(BLOCK)
    with open(source_path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m, \
            open(os.path.join(folder, TARGET_NAME), "wb") as target:
        for begin in range(0, blocks, CHUNK_LINES):
            end = min(blocks, begin + CHUNK_LINES)
            first = (begin - offset) * inverse
            picks = [(first + i * inverse) & mask for i in range(end - begin)]
            if not mixed:
                target.write(b"".join([m[s * BLOCK:s * BLOCK + BLOCK] for s in picks]))
                text = "".join([derived_line(s, begin + i) for i, s in enumerate(picks)])
            else:
                kinds = [mixed_kind(begin + i, blocks - 1) for i in range(end - begin)]
                target.write(b"".join([m[s * BLOCK:s * BLOCK + BLOCK] if k == "copied" else
                                       zero if k == "zero" else foreign.randbytes(BLOCK)
                                       for s, k in zip(picks, kinds)]))
                text = "".join([derived_line(s, begin + i)
                                for i, (s, k) in enumerate(zip(picks, kinds)) if k == "copied"])
            digest.update(text.encode("ascii"))
            size += len(text)
    return digest.hexdigest(), size, blocks


# W3: the ways a field may write a block index, each read back as exactly `value`.

def plain(rng, v):
    return str(v)


def spaced(rng, v):
    return rng.choice([" ", "\t", "  ", " \t "]) + str(v) + rng.choice(["", " ", "\t", " \t"])


def hexadecimal(rng, v):
    return rng.choice([f"0x{v:x}", f"0X{v:X}", f"0x{v:04x}"])


def scaled(rng, v, exact, others):
    """v with an exponent: by the first (divisor, form) of exact whose divisor divides v,
    given the quotient, so that a positive exponent brings v back; else one of others."""
    for divisor, form in exact:
        if v % divisor == 0:
            return form(v // divisor)
    return rng.choice([form(v) for form in others])


def exponent(rng, v):
    return scaled(rng, v, [(100, lambda q: f"{q}e2"), (10, lambda q: f"{q}E+1")],
                  [lambda v: f"{v}e0", lambda v: f"{v}0e-1", lambda v: f"{v}.0E0"])


def binary_exponent(rng, v):
    return scaled(rng, v, [(8, lambda q: f"0x{q:x}p3"), (2, lambda q: f"0x{q:X}P+1")],
                  [lambda v: f"0x{v * 4:x}p-2", lambda v: f"0x{v:x}p0",
                   lambda v: f"0x{v:x}.8p0"])  # .8p0: a half, cut off


def signed(rng, v):
    return f"+{v}"


def trailing_text(rng, v):
    return str(v) + rng.choice(["abc", " tile", ".75", ".", ";x", "zz"])


def hex_trailing_text(rng, v):
    return f"0x{v:x}" + rng.choice(["zz", " tile", "g"])


FIELD_FORMS = [plain, spaced, hexadecimal, exponent, binary_exponent, signed,
               trailing_text, hex_trailing_text]

REMARKS = ["reorder the tiles", "# even blocks first", "tile 17 goes here", "   ", "\t",
           "see notes: 3 to 5"]


def forms_line(rng, p):
    """One script line (without its end) and the mapping it stands for, or None."""
    kind = rng.random()
    if kind < 0.04:
        return "", None  # an empty line is skipped
    if kind < 0.08:
        return rng.choice(REMARKS), (0, 0)  # a line without ">" maps 0 to 0
    # Mostly blocks of the source, a few past its end, which read as 0xFF.
    s = rng.randrange(p["source_blocks"] + 64)
    d = rng.randrange(p["destination_blocks"])
    field_s = rng.choice(FIELD_FORMS)(rng, s)
    field_d = rng.choice(FIELD_FORMS)(rng, d)
    shape = rng.random()
    if shape < 0.05:
        return f">{field_d}", (0, d)  # an empty source field reads as 0
    if shape < 0.10:
        return f"{field_s}>", (s, 0)
    if shape < 0.15:
        return f"{field_s}>>{field_d}", (s, 0)
    if shape < 0.25:
        return f"{field_s}>{field_d}>{rng.randrange(1000)}", (s, d)  # a third field is ignored
    return f"{field_s}>{field_d}", (s, d)


def make_forms(folder, p):
    source = random_source(p["source_seed"], p["source_blocks"] * BLOCK)
    write_file(os.path.join(folder, SOURCE_NAME), source)
    rng = random.Random(p["line_seed"])
    text = [HEADER]
    mappings = []
    for i in range(p["lines"]):
        line, mapping = forms_line(rng, p)
        last = i == p["lines"] - 1
        text.append(line + ("" if last else rng.choice(["\n", "\n", "\n", "\r\n"])))
        if mapping is not None:
            mappings.append(mapping)
    with open(os.path.join(folder, SCRIPT_NAME), "w", encoding="ascii", newline="") as f:
        f.write("".join(text))
    blocks = max(d for _, d in mappings) + 1
    sha, size = dense_result(memoryview(source), mappings, blocks)
    return sha, size, len(mappings)


WORKLOADS = {
    "W1": (make_permute, {"blocks": 2097152, "source_seed": 1, "permutation_seed": 2,
                          "line_order_seed": None},
           "permute: 64 MiB source, a random permutation of every block in destination order"),
    "W1s": (make_permute, {"blocks": 2097152, "source_seed": 1, "permutation_seed": 2,
                           "line_order_seed": 3},
            "shuffled: W1's permutation with its lines in random order"),
    "W2": (make_sparse, {"source_blocks": 32768, "destination_blocks": 33554432,
                         "lines": 100000, "source_seed": 4, "mapping_seed": 5},
           "sparse: 1 MiB source, 100,000 random blocks into a sparse destination of ~1 GiB"),
    "W3": (make_forms, {"source_blocks": 2048, "destination_blocks": 2560, "lines": 2048,
                        "source_seed": 6, "line_seed": 7},
           "forms: 64 KiB source, 2,048 lines in the number and field forms of the script"),
    "W4": (make_big, {"blocks": 33554432, "source_seed": 8},
           "big: 1 GiB source, 33,554,432 lines de-interleaving even and odd blocks"),
    # W4's source bytes, each block sent to a random-looking place: line k maps k to
    # (2654435761·k + 12345) mod 2^25, a bijection since the multiplier is odd.
    "W4r": (make_scatter, {"blocks": 33554432, "source_seed": 8, "multiplier": 2654435761,
                           "offset": 12345},
            "big random: W4's 1 GiB source, line k sending block k to a scattered block"),
}

BIG = {"W4", "W4r"}  # the workloads of 1 GiB: skipped where the disk lacks room, and by --quick

NAMES = list(WORKLOADS)


# ---- The size series (bench/run --scale) ----
# Dense jobs of 2^19 to 2^27 lines, one destination block each (16 MiB to 4 GiB), in two
# variants: "small", a 64 MiB source that fits in the tool's memory, its blocks taken at
# random; "large", a source as large as the destination sent to random-looking places by
# W4r's bijection, so that from 8M lines up the source is past what the tool holds in
# memory (96 MiB) and both sides of every copy are far apart. Sparse jobs: 10 K, 100 K and
# 1 M random blocks of a 1 MiB source into destinations of exactly 1, 8 and 64 GiB.

# Each size with its seed number, which stays when a size is added, so that a job's bytes stay.
DENSE_LINES = {"0.5M": (1 << 19, 0), "2M": (1 << 21, 1), "8M": (1 << 23, 2), "32M": (1 << 25, 3),
               "64M": (1 << 26, 5), "128M": (1 << 27, 4)}
SMALL_SOURCE_BLOCKS = 1 << 21  # 64 MiB
SPARSE_LINES = {"10K": 10_000, "100K": 100_000, "1M": 1_000_000}
SPARSE_DESTINATIONS = {"1G": GIB, "8G": 8 * GIB, "64G": 64 * GIB}
SERIES = {}
for label, (lines, number) in DENSE_LINES.items():
    SERIES[f"D{label}-small"] = (
        make_gather, {"lines": lines, "source_blocks": SMALL_SOURCE_BLOCKS,
                      "source_seed": 100 + number, "index_seed": 200 + number},
        f"dense: {lines:,} lines, a random block of a 64 MiB source to each destination block")
    SERIES[f"D{label}-large"] = (
        make_scatter, {"blocks": lines, "source_seed": 300 + number, "multiplier": 2654435761,
                       "offset": 12345},
        f"dense: {lines:,} lines, a source of {lines * BLOCK // MIB:,} MiB sent to random places")
for number, ((lines_label, count), (size_label, size)) in enumerate(
        itertools.product(SPARSE_LINES.items(), SPARSE_DESTINATIONS.items())):
    SERIES[f"S{lines_label}-{size_label}"] = (
        make_sparse_exact, {"source_blocks": MIB // BLOCK, "destination_blocks": size // BLOCK,
                            "lines": count, "source_seed": 400 + number,
                            "mapping_seed": 500 + number},
        f"sparse: {count:,} random blocks of a 1 MiB source into a {size // GIB} GiB destination")
SERIES_NAMES = list(SERIES)

# ---- The number forms (bench/run --only H40M) ----
# 40,000,000 lines of a dense gather, in hexadecimal and in decimal: bench/run runs the
# tool on both scripts in every round, so that the whole runs of the two forms compare.

FORMS = {
    "H40M": (make_gather_forms, {"lines": 40_000_000, "source_blocks": SMALL_SOURCE_BLOCKS,
                                 "source_seed": 600, "index_seed": 700},
             "forms: 40,000,000 lines in hexadecimal beside the same lines in decimal, a random "
             "block of a 64 MiB source to each destination block"),
}
FORMS_NAMES = list(FORMS)

# ---- The round trip (bench/run --only P1G,DW1,D1G) ----
# P1G: a thousand blocks patched into a 1 GiB image, each run on a fresh copy of it.
# DW1, D1G and D4G: the pairs of W1 (64 MiB), D32M-large (1 GiB) and D128M-large (4 GiB),
# from which bench/run derives the script; the scripts they expect are the jobs' mappings in
# destination order. D64Mm, D1Gm and D4Gm: pairs of 64 MiB, 1 and 4 GiB with foreign and
# zero blocks among the destination's (mixed_kind).

PATCH = {
    "P1G": (make_patch, {"image_blocks": GIB // BLOCK, "source_blocks": 2048, "lines": 1000,
                         "image_seed": 800, "source_seed": 801, "mapping_seed": 802},
            "patch: 1,000 random blocks of a 64 KiB source written into a 1 GiB image"),
}
DERIVE = {
    "DW1": (make_derive_permute, dict(WORKLOADS["W1"][1]),
            "derive: W1's 64 MiB source and its permutation, the script to be found again"),
    "D1G": (make_derive_scatter, dict(SERIES["D32M-large"][1]),
            "derive: D32M-large's 1 GiB source and its destination, the script to be found "
            "again"),
    "D4G": (make_derive_scatter, dict(SERIES["D128M-large"][1]),
            "derive: D128M-large's 4 GiB source and its destination, the script to be found "
            "again"),
    "D64Mm": (make_derive_scatter, dict(SERIES["D2M-large"][1], mixed=True, foreign_seed=805),
              "derive: D2M-large's 64 MiB pair with 1% of the destination's blocks foreign and "
              "5% zero"),
    "D1Gm": (make_derive_scatter, dict(SERIES["D32M-large"][1], mixed=True, foreign_seed=803),
             "derive: D1G's pair with 1% of the destination's blocks foreign and 5% zero"),
    "D4Gm": (make_derive_scatter, dict(SERIES["D128M-large"][1], mixed=True, foreign_seed=804),
             "derive: D4G's pair with 1% of the destination's blocks foreign and 5% zero"),
}
del DERIVE["DW1"][1]["line_order_seed"]  # W1's lines are in destination order already
ROUND_TRIP_NAMES = list(PATCH) + list(DERIVE)
ALL = {**WORKLOADS, **SERIES, **FORMS, **PATCH, **DERIVE}  # every job gen.py can make, by name


def lines_of(name):
    """The job's mapping lines, known from its parameters before it is made."""
    params = ALL[name][1]
    return params.get("lines", params.get("blocks"))


def room_needed(name):
    """Bytes of disk a series job takes at most while measured: its source and script,
    one destination (each run removes the one before; a sparse one allocates at most a
    4 KiB page a line) and a margin."""
    maker, params, _ = ALL[name]
    lines = lines_of(name)
    if maker is make_patch:
        # The image, the destination copied from it and, while a run lasts, one copy more:
        # the tool's new version or cp's copy.
        return 3 * params["image_blocks"] * BLOCK + 256 * MIB
    if name in DERIVE:
        # The source, the file made of it, and the derived script.
        script = len(PAIR_HEADER) + lines * (2 * len(str(lines)) + 2)
        return 2 * lines * BLOCK + script + 256 * MIB
    if maker is make_gather_forms:
        # Both scripts, each line at most "0x" and 8 digits twice, '>' and LF.
        return params["source_blocks"] * BLOCK + 2 * lines * 22 + lines * BLOCK + 256 * MIB
    if maker is make_sparse_exact:
        source, largest_source, largest = MIB, params["source_blocks"], params["destination_blocks"]
        destination = min(lines * 4096, largest * BLOCK)
    else:
        source = (params["source_blocks"] if maker is make_gather else lines) * BLOCK
        largest_source, largest, destination = source // BLOCK, lines, lines * BLOCK
    script = len(HEADER) + lines * (len(str(largest_source)) + len(str(largest)) + 2)
    return source + script + destination + 256 * MIB


# ---- Stamps ----

def folder_of(root, name):
    return os.path.join(root, name)


def read_stamp(folder, name):
    """The stamp of a complete workload made from the current parameters, or None."""
    try:
        with open(os.path.join(folder, "stamp.json"), encoding="utf-8") as f:
            stamp = json.load(f)
    except (OSError, ValueError):
        return None
    if stamp.get("version") != GENERATOR_VERSION or stamp.get("params") != ALL[name][1]:
        return None
    for file_name, size in stamp.get("files", {}).items():
        path = os.path.join(folder, file_name)
        if not os.path.isfile(path) or os.path.getsize(path) != size:
            return None
    return stamp


def room_for(name, folder):
    """None when the disk has room for the workload, else why not."""
    if name not in BIG and name not in SERIES and name not in FORMS and name not in PATCH \
            and name not in DERIVE:
        return None
    needed = BIG_ROOM if name in BIG else room_needed(name)
    os.makedirs(folder, exist_ok=True)
    held = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, f)))
    free = shutil.disk_usage(folder).free
    if free + held >= needed:
        return None
    return (f"{name} skipped: it needs {needed / GIB:.1f} GiB of disk for its source, script and "
            f"destination; {folder} has {(free + held) / GIB:.1f} GiB")


def files_of(name):
    """The files a job is made of, which its stamp names with their sizes."""
    extra = {**{n: DECIMAL_SCRIPT_NAME for n in FORMS}, **{n: IMAGE_NAME for n in PATCH},
             **{n: TARGET_NAME for n in DERIVE}}
    return (SOURCE_NAME, SCRIPT_NAME) + ((extra[name],) if name in extra else ())


def prepare(name, root=DEFAULT_ROOT, log=print):
    """Makes the workload unless its stamp matches; returns its stamp, or None when the
    disk lacks room for it and its destination (the reason is logged)."""
    folder = folder_of(root, name)
    # The room is checked for a job already made too: its destination still needs space.
    why_not = room_for(name, folder)
    if why_not is not None:
        log(why_not)
        return None
    stamp = read_stamp(folder, name)
    if stamp is not None:
        return stamp
    maker, params, _ = ALL[name]
    os.makedirs(folder, exist_ok=True)
    stamp_path = os.path.join(folder, "stamp.json")
    if os.path.exists(stamp_path):
        os.remove(stamp_path)  # a half-made workload must not pass for a whole one
    log(f"generating {name} in {folder} ...")
    sha, size, mappings, *image_sha = maker(folder, params)
    stamp = {
        "version": GENERATOR_VERSION,
        "name": name,
        "params": params,
        "files": {f: os.path.getsize(os.path.join(folder, f)) for f in files_of(name)},
        "mappings": mappings,
        "dest_size": size,
        "sha256": sha,
    }
    if image_sha:
        stamp["image_sha256"] = image_sha[0]  # a patch job's image as it is before a run
    with open(os.path.join(folder, "expected.sha256"), "w", encoding="ascii") as f:
        f.write(f"{sha}  {DEST_NAME}\n")
    with open(stamp_path, "w", encoding="utf-8") as f:
        json.dump(stamp, f, indent=2)
        f.write("\n")
    return stamp


def remove(name, root=DEFAULT_ROOT):
    """Deletes a job's folder, so that a large one does not hold the disk."""
    shutil.rmtree(folder_of(root, name), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Generate blockremap's benchmark workloads.")
    parser.add_argument("names", nargs="*", metavar="NAME",
                        help=f"workloads to make: {', '.join(NAMES)} or all (the default), "
                             f"or jobs of the size series: {', '.join(SERIES_NAMES)}, "
                             f"or {', '.join(FORMS_NAMES)}, or the round trip's: "
                             f"{', '.join(ROUND_TRIP_NAMES)}")
    parser.add_argument("--root", default=DEFAULT_ROOT, help="folder of the workload folders")
    args = parser.parse_args()
    names = NAMES if not args.names or args.names == ["all"] else args.names
    unknown = [n for n in names if n not in ALL]
    if unknown:
        parser.error(f"unknown workload {', '.join(unknown)}; known: {', '.join(ALL)}")
    for name in names:
        stamp = prepare(name, args.root)
        if stamp is not None:
            print(f"{name}: {stamp['mappings']} mappings, destination {stamp['dest_size']} bytes, "
                  f"SHA-256 {stamp['sha256']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
