#!/usr/bin/env python3
"""Writes seed inputs for fuzz_redo_record from the real redo records (records.json).

    redo_record_seeds.py RECORDS_JSON OUT_DIR [MAX_LEN]

Each input is the parameter byte of fuzz_redo_record followed by the record's bytes: bit 0 for a
big-endian log, bit 5 for a record with 32-byte change headers. Those records are also written
with 24-byte change headers (the 11.2 path, which they fail to frame). The records of one source
test are also written back to back as one input, so that later records find what earlier ones
opened.
"""
import json
import os
import sys
from collections import OrderedDict


def main():
    records_json, out = sys.argv[1], sys.argv[2]
    max_len = int(sys.argv[3]) if len(sys.argv) > 3 else 16384
    with open(records_json) as f:
        records = json.load(f)
    os.makedirs(out, exist_ok=True)
    groups = OrderedDict()
    written = 0

    def write(name, data):
        nonlocal written
        if len(data) > max_len:
            return
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        written += 1

    for i, item in enumerate(records):
        body = bytes.fromhex(item["hex"])
        profile = item["log_profile"]
        base = 1 if profile["endianness"] == "big" else 0
        wide = profile["change_header_length"] == 32
        write("real%03d" % i, bytes([base]) + body)
        if wide:
            write("real%03d_wide" % i, bytes([base | 0x20]) + body)
        key = (item["id"].rsplit("/", 1)[0], base | (0x20 if wide else 0))
        groups.setdefault(key, []).append(body)
    for n, ((_, param), bodies) in enumerate(groups.items()):
        if len(bodies) > 1:
            write("group%03d" % n, bytes([param]) + b"".join(bodies))
    print("redo_record_seeds: %d inputs in %s" % (written, out))


if __name__ == "__main__":
    main()
