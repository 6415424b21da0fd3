"""The text database's cipher and the reader of its text file (shared by the build and the tests).

A stored text is the UTF-8 bytes of the plain text, each XORed with a key stream that
depends on the text id's value and the byte position; it is kept as a string of the code
points 0-255 of those bytes.
"""


def key_stream(text_id, length):
    state = (text_id * 0x9E3779B1 + 0x7F4A7C15) & 0xFFFFFFFF
    for _ in range(length):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        yield state >> 24


def encipher(text_id, plain):
    data = plain.encode("utf-8")
    return bytes(b ^ k for b, k in zip(data, key_stream(text_id, len(data))))


def decipher(text_id, stored):
    return bytes(b ^ k for b, k in zip(stored, key_stream(text_id, len(stored)))).decode("utf-8")


_ESCAPES = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            nxt = text[i + 1] if i + 1 < len(text) else ""
            if nxt not in _ESCAPES:
                raise ValueError(f"bad escape \\{nxt} in {text!r}")
            out.append(_ESCAPES[nxt])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_texts(path):
    """[(id name, plain text)] in declaration order."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, sep, text = line.partition("\t")
            if not sep or not name:
                raise ValueError(f"{path}:{lineno}: expected '<id><TAB><text>'")
            entries.append((name, unescape(text)))
    names = [n for n, _ in entries]
    if len(set(names)) != len(names):
        raise ValueError(f"{path}: duplicate text ids")
    return entries
