#!/usr/bin/env python3
"""Builds a large GEDCOM file for the loading benchmark by replicating a small sample tree.

Every copy of the sample's records gets its own cross-references: the digits of each pointer are
offset by copy * 1,000,000 (so "@I12@" in copy 3 becomes "@I3000012@"), both where a record is
defined ("0 @I12@ INDI") and where a line points to it ("1 FAMS @F4@"). The header is written
once, the trailer once at the end. Copies are added until the wanted number of individuals is
reached; the last copy stops at that number.

The default sample is tests/fixtures/gedcom/seed_family.ged, an invented family of 40 people in the
repository (about 610 bytes per person with its families, so 150,000 people make about 90 MB, above
the size at which uploads go through the streaming pass). Any other GEDCOM file can be the sample.

Usage: make-large-gedcom.py [--source FILE] [--individuals N] [--output FILE]
The default output, bench/data/large.ged, is git-ignored; never commit the result.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_SOURCE = os.path.join(ROOT, "tests", "fixtures", "gedcom", "seed_family.ged")

XREF_DEF = re.compile(rb"^(\s*0\s+)@([^@\s]+)@(.*)$", re.S)
XREF_USE = re.compile(rb"^(\s*\d+\s+[A-Za-z0-9_]+\s+)@([^@\s]+)@(\s*)$", re.S)
DIGITS = re.compile(rb"\d+")


def rename(pointer: bytes, copy: int) -> bytes:
    if copy == 0:
        return pointer
    m = DIGITS.search(pointer)
    if m is None:
        return pointer + b"_" + str(copy).encode()
    number = int(m.group(0)) + copy * 1_000_000
    return pointer[: m.start()] + str(number).encode() + pointer[m.end():]


def split_records(data: bytes):
    """(header lines, list of records, each a list of lines), lines keep their endings."""
    lines = data.splitlines(keepends=True)
    records, current = [], []
    for line in lines:
        if re.match(rb"^\s*0[ \t]", line.lstrip(b"\xef\xbb\xbf")) and current:
            records.append(current)
            current = []
        current.append(line)
    if current:
        records.append(current)
    return records


def tag_of(record) -> bytes:
    tokens = record[0].lstrip(b"\xef\xbb\xbf").split()
    if len(tokens) >= 3 and tokens[1].startswith(b"@"):
        return tokens[2].upper()
    return tokens[1].upper() if len(tokens) >= 2 else b""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=DEFAULT_SOURCE,
                    help="the GEDCOM file to replicate (default: %(default)s, an invented family of "
                         "40 people kept in the repository)")
    ap.add_argument("--individuals", type=int, default=150_000,
                    help="individuals to write (default: %(default)s)")
    ap.add_argument("--output", default=os.path.join(ROOT, "bench", "data", "large.ged"),
                    help="the file to write (default: %(default)s, git-ignored)")
    args = ap.parse_args()
    if args.individuals < 1:
        ap.error("--individuals must be at least 1")

    try:
        with open(args.source, "rb") as f:
            records = split_records(f.read())
    except OSError as e:
        print(f"make-large-gedcom.py: cannot read the sample tree {args.source}: {e.strerror}",
              file=sys.stderr)
        return 1
    header = [r for r in records if tag_of(r) == b"HEAD"]
    trailer = [r for r in records if tag_of(r) == b"TRLR"]
    body = [r for r in records if tag_of(r) not in (b"HEAD", b"TRLR")]
    per_copy = sum(1 for r in body if tag_of(r) == b"INDI")
    if per_copy == 0:
        print("the source has no individuals", file=sys.stderr)
        return 1

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    written = 0
    copy = 0
    with open(args.output, "wb") as out:
        for r in header:
            out.writelines(r)
        while written < args.individuals:
            for record in body:
                is_indi = tag_of(record) == b"INDI"
                if is_indi and written >= args.individuals:
                    continue
                for line in record:
                    m = XREF_DEF.match(line)
                    if m:
                        line = m.group(1) + b"@" + rename(m.group(2), copy) + b"@" + m.group(3)
                    else:
                        m = XREF_USE.match(line)
                        if m:
                            line = m.group(1) + b"@" + rename(m.group(2), copy) + b"@" + m.group(3)
                    out.write(line)
                if is_indi:
                    written += 1
            copy += 1
        for r in trailer:
            out.writelines(r)
    size = os.path.getsize(args.output)
    print(f"wrote {args.output}: {written:,} individuals in {copy} copies, {size:,} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
