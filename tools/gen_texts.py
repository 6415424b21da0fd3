"""Build step: turns the text file into C++: the text-id table (every constant's definition and
the names, included by coretextid.cpp) and the enciphered stored texts (coretextdef.cpp)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textcipher import encipher, read_texts  # noqa: E402


def _write(path, text):
    """Writes `text` unless the file holds it already: an unchanged file keeps its time
    stamp, so the build (restat) rebuilds none of the units that include it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def ids_table(entries):
    """The table unit's part (coretextid.cpp): every constant's definition and the names.
    Units see the constants through their own rv/tid.hpp (gen_unit_ids.py)."""
    out = ["// Generated from the text file: every text id's constant (its value, by declaration",
           "// order from 0) and name. Included once, by the text-id table.",
           "#pragma once", "", '#include "rv/tid.hpp"', "", "namespace rv::tid {", ""]
    out += [f'__attribute__((visibility("default"))) extern const Id {name} = Id({value});'
            for value, (name, _) in enumerate(entries)]
    out += ["", "/// Number of text ids.", f"inline constexpr unsigned kCount = {len(entries)};", "",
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
    _write(ids_out, ids_table(entries))
    _write(stored_out, stored_table(entries))


if __name__ == "__main__":
    main(*sys.argv[1:4])
