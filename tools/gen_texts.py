"""Build step: turns the text file into C++ (one constant per text id; enciphered stored texts)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textcipher import encipher, read_texts  # noqa: E402


def _write(path, text):
    """Writes `text` unless the file holds it already: an unchanged header keeps its time
    stamp, so the build (restat) rebuilds none of the units that include it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def ids_header(entries):
    out = ["// Generated from the text file: one constant per text id, valued by declaration order.",
           "#pragma once", "", "namespace rv::tid {", "",
           "/// A text id of the core text table: the value of its _ECoreTextID member.",
           "enum Id : unsigned short {"]
    out += [f"    {name} = {value}," for value, (name, _) in enumerate(entries)]
    out += ["};", "", "/// Number of text ids.", f"inline constexpr unsigned kCount = {len(entries)};", "",
            "/// The member name of each text id, by value.", "inline constexpr const char* kNames[kCount] = {"]
    out += [f'    "{name}",' for name, _ in entries]
    out += ["};", "", "}  // namespace rv::tid", ""]
    return "\n".join(out)


def stored_table(entries):
    offsets, blob = [0], bytearray()
    for value, (_, plain) in enumerate(entries):
        blob += encipher(value, plain)
        offsets.append(len(blob))
    out = ["// Generated from the text file: the stored (enciphered) texts.",
           "static const unsigned char kStoredBytes[] = {"]
    out += ["    " + ",".join(str(b) for b in blob[i:i + 24]) + "," for i in range(0, len(blob), 24)]
    out += ["    0};", "static const unsigned kStoredOffsets[] = {"]
    out += ["    " + ",".join(str(o) for o in offsets[i:i + 16]) + "," for i in range(0, len(offsets), 16)]
    out += ["};", ""]
    return "\n".join(out)


def main(texts_path, ids_out, stored_out):
    entries = read_texts(texts_path)
    _write(ids_out, ids_header(entries))
    _write(stored_out, stored_table(entries))


if __name__ == "__main__":
    main(*sys.argv[1:4])
