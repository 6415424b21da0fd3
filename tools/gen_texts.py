"""Build step: turns the text file into C++ tables (id names; enciphered stored texts)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textcipher import encipher, read_texts  # noqa: E402


def main(texts_path, ids_out, stored_out):
    entries = read_texts(texts_path)
    with open(ids_out + ".tmp", "w") as f:
        f.write("// Generated from the text file: the text ids in declaration order.\n")
        f.write("static const char* const kTextIdNames[] = {\n")
        for name, _ in entries:
            f.write(f'    "{name}",\n')
        f.write("};\n")
    os.replace(ids_out + ".tmp", ids_out)
    offsets, blob = [0], bytearray()
    for value, (_, plain) in enumerate(entries):
        blob += encipher(value, plain)
        offsets.append(len(blob))
    with open(stored_out + ".tmp", "w") as f:
        f.write("// Generated from the text file: the stored (enciphered) texts.\n")
        f.write("static const unsigned char kStoredBytes[] = {\n")
        for i in range(0, len(blob), 24):
            f.write("    " + ",".join(str(b) for b in blob[i:i + 24]) + ",\n")
        f.write("    0};\n")
        f.write("static const unsigned kStoredOffsets[] = {\n")
        for i in range(0, len(offsets), 16):
            f.write("    " + ",".join(str(o) for o in offsets[i:i + 16]) + ",\n")
        f.write("};\n")
    os.replace(stored_out + ".tmp", stored_out)


if __name__ == "__main__":
    main(*sys.argv[1:4])
