#!/usr/bin/env python3
"""Searches test output for the shared values of a settings file.

    scan-secrets.py SETTINGS PATH...     exit 1 when a value shows in a PATH
    scan-secrets.py --self-test SETTINGS exit 1 when a planted value goes unseen

The values of [peer] (numbers, the transfer key, phrases and replies) and the
factory access code only prove a peer genuine and must never be printed. The
test command runs this over the CTest log (every test's output, the output of
the programs the end-to-end tests start included) with the test settings.

A value is searched in every form a program could print it in: a number in hex
(upper and lower case, with and without leading zeros) and in decimal, bytes as
hex (with and without blanks) and as the text they spell. Forms shorter than
six characters, and numbers below 0x10000, are not searched (they occur by
chance): the 8-bit values are not covered. A hit is reported by file, line and key, never by value.
PATHs that are directories are searched through.
"""
import os
import sys
import tempfile
import tomllib

MIN_FORM = 6


def hex_bytes(text):
    digits = "".join(c for c in text if c not in " _:")
    try:
        return bytes.fromhex(digits)
    except ValueError:
        return None


def byte_forms(data):
    forms = set()
    if len(data) >= 3:
        forms.add(data.hex().upper())
        forms.add(data.hex())
        forms.add(" ".join(f"{b:02X}" for b in data))
        forms.add(" ".join(f"{b:02x}" for b in data))
    # The text the bytes spell, where they spell one.
    run = ""
    for b in data + b"\0":
        if 0x20 <= b < 0x7F:
            run += chr(b)
            continue
        if len(run) >= MIN_FORM:
            forms.add(run)
        run = ""
    return forms


def number_forms(n):
    # A byte or a word is too short to be told from chance.
    if n < 0x10000:
        return set()
    return {f"{n:X}", f"{n:x}", f"{n:08X}", f"{n:08x}", str(n)}


def values(settings_path):
    """(key, forms) for every shared value of the settings file."""
    with open(settings_path, "rb") as f:
        doc = tomllib.load(f)
    out = []
    peer = doc.get("peer", {})
    for key, v in peer.items():
        if key in ("phrase", "reply") and isinstance(v, dict):
            for kk, vv in v.items():
                data = hex_bytes(vv) if isinstance(vv, str) else None
                if data:
                    out.append((f"[peer.{key}] {kk}", byte_forms(data)))
            continue
        if isinstance(v, bool):
            continue
        if isinstance(v, int):
            out.append((f"[peer] {key}", number_forms(v)))
        elif isinstance(v, str):
            data = hex_bytes(v)
            forms = byte_forms(data) if data else set()
            forms.add(v)
            out.append((f"[peer] {key}", forms))
    code = doc.get("factory", {}).get("access_code")
    if isinstance(code, str):
        out.append(("[factory] access_code", {code}))
    return [(k, {f for f in forms if len(f) >= MIN_FORM}) for k, forms in out]


def files(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                for n in sorted(names):
                    yield os.path.join(root, n)
        elif os.path.isfile(p):
            yield p


def scan(table, paths):
    hits = 0
    for path in files(paths):
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        for key, forms in table:
            for form in forms:
                at = text.find(form)
                while at >= 0:
                    line = text.count("\n", 0, at) + 1
                    print(f"{path}:{line}: the value of {key} shows here")
                    hits += 1
                    at = text.find(form, at + 1)
    return hits


def self_test(settings_path):
    """Every searched form of every value is found when planted, and the report never holds it."""
    table = values(settings_path)
    missed = 0
    with tempfile.TemporaryDirectory() as d:
        probe = os.path.join(d, "probe.log")
        for key, forms in table:
            for form in forms:
                with open(probe, "w", encoding="latin-1") as f:
                    f.write("a line before\nsaid: " + form + " and more\n")
                saved = sys.stdout
                try:
                    with open(os.path.join(d, "report"), "w") as sys.stdout:
                        found = scan(table, [probe])
                finally:
                    sys.stdout = saved
                with open(os.path.join(d, "report")) as f:
                    report = f.read()
                if found == 0 or form in report or f"probe.log:2: the value of {key}" not in report:
                    print(f"self-test: a form of {key} goes unseen or shows in the report")
                    missed += 1
    searched = sum(1 for _, forms in table if forms)
    print(f"self-test: {searched} of {len(table)} values searched, {missed} failures")
    return missed


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return 1 if self_test(argv[2]) else 0
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    hits = scan(values(argv[1]), argv[2:])
    if hits:
        print(f"scan-secrets: {hits} place(s) show a shared value of {argv[1]}")
        return 1
    print(f"scan-secrets: no shared value of {argv[1]} in the output searched")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
