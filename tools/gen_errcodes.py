"""Build step: turns the error-code file into the error-code table (every constant's definition,
the names and values) included by coreerrorcodes.cpp."""
import os
import sys


def read_codes(path):
    """[(name, value)] in declaration order."""
    codes = []
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 4:
                raise ValueError(f"{path}:{lineno}: expected '<prefix> <digits> <base> <runs...>'")
            prefix, digits, base = line[0], int(line[1]), sum(int(t, 0) for t in line[2].split("+"))
            for run in line[3:]:
                first, _, last = run.partition("-")
                for n in range(int(first), int(last or first) + 1):
                    codes.append((f"{prefix}{n:0{digits}d}", base + n))
    names = [n for n, _ in codes]
    if len(set(names)) != len(names) or len({v for _, v in codes}) != len(codes):
        raise ValueError(f"{path}: duplicate error-code names or values")
    return codes


def table(codes):
    """The table unit's part (coreerrorcodes.cpp): every constant's definition, the names and
    the values. Units see the constants through their own rv/ec.hpp (gen_unit_ids.py)."""
    out = ["// Generated from the error-code file: every error code's constant (its position in",
           "// declaration order), name and member value. Included once, by the error-code table.",
           "#pragma once", "", '#include "rv/ec.hpp"', "", "namespace rv::ec {", ""]
    out += [f'__attribute__((visibility("default"))) extern const Code {name} = Code({i});'
            for i, (name, _) in enumerate(codes)]
    out += ["", "/// Number of error codes.", f"inline constexpr unsigned kCount = {len(codes)};", "",
            "/// The member name of each error code, by position.", "inline constexpr const char* kNames[kCount] = {"]
    out += [f'    "{name}",' for name, _ in codes]
    out += ["};", "", "/// The member value of each error code, by position.", "inline constexpr int kValues[kCount] = {"]
    out += ["    " + ",".join(str(v) for _, v in codes[i:i + 16]) + "," for i in range(0, len(codes), 16)]
    out += ["};", "", "}  // namespace rv::ec", ""]
    return "\n".join(out)


def main(codes_path, out_path):
    text = table(read_codes(codes_path))
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    # An unchanged table keeps its time stamp, so the build (restat) rebuilds nothing.
    if os.path.exists(out_path):
        with open(out_path) as f:
            if f.read() == text:
                return
    with open(out_path + ".tmp", "w") as f:
        f.write(text)
    os.replace(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main(*sys.argv[1:3])
