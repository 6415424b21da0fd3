"""Runs wall_probe.py modes in interleaved rounds (fresh interpreters) and prints the median of
each numeric figure per mode. Usage: wall_probe_rounds.py ROUNDS 'mode args' ['mode args' ...]"""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def flat(d, pre=""):
    out = {}
    for k, v in d.items():
        if isinstance(v, dict):
            out.update(flat(v, pre + k + "."))
        elif isinstance(v, (int, float)) and not isinstance(v, bool):
            out[pre + k] = v
    return out


def main():
    rounds = int(sys.argv[1])
    modes = sys.argv[2:]
    res = {m: [] for m in modes}
    for _ in range(rounds):
        for m in modes:
            args, env = m.split(), dict(os.environ)
            if args[0].startswith("PKG="):  # the package tree to measure (else PYTHONPATH's)
                env["PYTHONPATH"] = env["RV_PKG_ROOT"] = args.pop(0)[4:]
            out = subprocess.run([sys.executable, os.path.join(HERE, "wall_probe.py"), *args],
                                 capture_output=True, text=True, timeout=600, env=env).stdout
            res[m].append(flat(json.loads(out.strip().splitlines()[-1])))
    for m in modes:
        keys = res[m][0].keys()
        med = {k: statistics.median(r.get(k, 0) for r in res[m]) for k in keys}
        for k in ("wall_ns", "wall_us", "p50_us", "p99_us"):
            if k in med:
                med[k + ".range"] = [min(r[k] for r in res[m]), max(r[k] for r in res[m])]
        print(json.dumps({"mode": m, "n": rounds, "load": os.getloadavg()[0], **med}))


if __name__ == "__main__":
    main()
