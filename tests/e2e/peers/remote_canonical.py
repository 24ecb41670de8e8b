#!/usr/bin/env python3
"""Rebuilds the signed bytes of a profile's [remote] block from the profile
file alone, independently of the host: Python's tomllib reads the file and
the standard json module writes the compact text.

usage: remote_canonical.py <profiles/<id>.toml> <profile id> [<sidecar>]
Writes the canonical bytes (no trailing newline) to standard output; with the
sidecar, the bytes that are signed: the same followed by the installation
binding (`install_id`, `sequence`) the sidecar names.
"""
import json
import sys
import tomllib


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def key(text):
    # Byte-wise order of the UTF-8 text is code-point order.
    return text.encode("utf-8")


def pin(value):
    if isinstance(value, list):
        if all(isinstance(v, str) for v in value):
            return sorted(set(value), key=key)
        return sorted(set(value))
    return value


def main():
    path, profile_id = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        remote = tomllib.load(f)["remote"]
    entries = sorted(remote.get("expose", []), key=lambda e: key(e["tool"]))  # stable
    doc = {
        "profile_id": profile_id,
        "schema": remote["schema"],
        "port": remote["port"],
        "issuer": remote["issuer"],
        "audience": remote["audience"],
        "subjects": sorted(set(remote.get("subjects", [])), key=key),
        "expose": [
            {
                "tool": e["tool"],
                "artifact_digest": e["artifact_digest"],
                "schema_digest": e["schema_digest"],
                "constrain": {k: pin(v) for k, v in sorted(e.get("constrain", {}).items(), key=lambda kv: key(kv[0]))},
                "mode": e.get("mode", "read"),
            }
            for e in entries
        ],
    }
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as f:
            sidecar = json.load(f)
        doc["install_id"] = sidecar["install_id"]
        doc["sequence"] = sidecar["sequence"]
    sys.stdout.buffer.write(dumps(doc).encode("utf-8"))


if __name__ == "__main__":
    main()
