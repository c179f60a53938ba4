#!/usr/bin/env python3
"""Independent reference of the node's Bao outboard encoding, written from
the format description alone: pure-Python BLAKE3 compression, 32 KiB chunk
groups, pre-order parent pairs and the 64-byte "QELBAO1" header.

Usage: bao_reference.py FILE...   prints, per file, the hex of its encoded
outboard (header and parent pairs) on one line."""
import struct
import sys

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
M32 = 0xFFFFFFFF
CHUNK = 1024
GROUP = 32 * CHUNK


def rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    s[d] = rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32
    s[b] = rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + y) & M32
    s[d] = rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32
    s[b] = rotr(s[b] ^ s[c], 7)


def compress(cv, block, block_len, counter, flags):
    m = list(struct.unpack("<16I", block))
    s = list(cv) + IV[:4] + [counter & M32, (counter >> 32) & M32, block_len, flags]
    for r in range(7):
        g(s, 0, 4, 8, 12, m[0], m[1])
        g(s, 1, 5, 9, 13, m[2], m[3])
        g(s, 2, 6, 10, 14, m[4], m[5])
        g(s, 3, 7, 11, 15, m[6], m[7])
        g(s, 0, 5, 10, 15, m[8], m[9])
        g(s, 1, 6, 11, 12, m[10], m[11])
        g(s, 2, 7, 8, 13, m[12], m[13])
        g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[PERM[i]] for i in range(16)]
    return [s[i] ^ s[i + 8] for i in range(8)]


def cv_bytes(words):
    return struct.pack("<8I", *words)


def chunk_cv(data, counter, root):
    cv = IV
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
    for i, blk in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | (CHUNK_END if i == len(blocks) - 1 else 0)
        if root and i == len(blocks) - 1:
            flags |= ROOT
        cv = compress(cv, blk.ljust(64, b"\0"), len(blk), counter, flags)
    return cv_bytes(cv)


def parent(left, right, root):
    return cv_bytes(compress(IV, left + right, 64, 0, PARENT | (ROOT if root else 0)))


def largest_pow2_below(n):
    p = 1
    while p * 2 < n:
        p *= 2
    return p


def subtree(data, first_chunk, root):
    """Chaining value of consecutive 1 KiB chunks starting at `first_chunk`."""
    n = max(1, (len(data) + CHUNK - 1) // CHUNK)
    if n == 1:
        return chunk_cv(data, first_chunk, root)
    left = largest_pow2_below(n)
    lcv = subtree(data[:left * CHUNK], first_chunk, False)
    rcv = subtree(data[left * CHUNK:], first_chunk + left, False)
    return parent(lcv, rcv, root)


def groups_tree(data, first_group, root, pairs):
    n = max(1, (len(data) + GROUP - 1) // GROUP)
    if n == 1:
        return subtree(data, first_group * 32, root)
    slot = len(pairs)
    pairs.append(None)
    left = largest_pow2_below(n)
    lcv = groups_tree(data[:left * GROUP], first_group, False, pairs)
    rcv = groups_tree(data[left * GROUP:], first_group + left, False, pairs)
    pairs[slot] = lcv + rcv
    return parent(lcv, rcv, root)


def encode(data):
    pairs = []
    root = groups_tree(data, 0, True, pairs)
    body = b"".join(pairs)
    header = (b"QELBAO1\0" + struct.pack("<HB5x", 1, 5) + struct.pack("<Q", len(data))
              + root + struct.pack("<I4x", len(body)))
    assert len(header) == 64
    return header + body


if __name__ == "__main__":
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            print(encode(f.read()).hex())
