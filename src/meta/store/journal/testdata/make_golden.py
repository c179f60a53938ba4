#!/usr/bin/env python3
"""Builds the golden record frames independently of the C++ code.

CRC-32C is computed here bit by bit; BLAKE3 is taken from the b3sum tool.
Output: one line per frame, "<name> <hex>", in golden_frames.txt.
"""
import subprocess
import sys
from pathlib import Path


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def blake3(data: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--no-names", "--raw"], input=data, capture_output=True,
                         check=True).stdout
    assert len(out) == 32
    return out


def leb(v: int) -> bytes:
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def text(s: bytes) -> bytes:
    return leb(len(s)) + s


IDENTITY = bytes([0x11] * 16 + [0x22] * 16 + [0x33] * 16)


def frame(seq: int, base: int, term: int, prev: bytes, record: bytes, fmt: int = 3) -> bytes:
    env = leb(fmt) + IDENTITY + leb(seq) + leb(base) + leb(term) + prev + record
    h = blake3(b"qel.meta.record.v3" + env)
    length = (len(env) + 32).to_bytes(4, "big")
    crc = crc32c(length + env + h).to_bytes(4, "big")
    return length + crc + env + h


def decision_header() -> bytes:
    # schema 3, request ("c", "r"), operation 31, base 7, revision 8, at 1000 ms,
    # first event index 0
    return leb(3) + text(b"c") + text(b"r") + leb(31) + leb(7) + leb(8) + leb(1000) + leb(0)


OWN_EMPTY_OUTCOME = text(b"c") + text(b"r") + leb(31) + leb(0) + leb(12)

# The reference record: empty pool, no changes, one Empty outcome.
EMPTY_DECISION = (leb(0) + decision_header() + leb(0) + leb(0) + leb(1) + OWN_EMPTY_OUTCOME +
                  leb(0) + leb(0) + b"\x00")
assert EMPTY_DECISION.hex() == "0003016301721f0708e80700000001016301721f000c000000"

# A retention-only record (revision 9, prepared at 300, floor 2 -> 7, one removed request).
RETENTION = leb(1) + bytes.fromhex("09ac02020701026162026364" "0003")

# A decision that puts the root epoch watermark 5 under its key.
WATERMARK_DECISION = (leb(0) + decision_header() + leb(1) + bytes([0x00, 0x11, 0x05]) + leb(1) +
                      bytes([0x00, 0x14, 0x00]) + leb(1) + OWN_EMPTY_OUTCOME + leb(0) + leb(0) +
                      b"\x00")


def main() -> None:
    zero = bytes(32)
    first = frame(1, 0, 1, zero, EMPTY_DECISION)
    assert len(first) == 40 + 1 + 48 + 3 + 32 + len(EMPTY_DECISION)
    second = frame(2, 1, 1, first[-32:], RETENTION)
    far = frame(300, 299, 5, bytes([0xAA] * 32), WATERMARK_DECISION)
    old_format = frame(1, 0, 1, zero, EMPTY_DECISION, fmt=2)
    lines = [
        ("empty_decision_record", EMPTY_DECISION),
        ("first", first),
        ("second", second),
        ("seq300_term5", far),
        ("format2", old_format),
    ]
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_name("golden_frames.txt"))
    out.write_text("".join(f"{name} {data.hex()}\n" for name, data in lines))


if __name__ == "__main__":
    assert crc32c(b"123456789") == 0xE3069283
    main()
