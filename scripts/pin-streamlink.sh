#!/bin/sh
# Fills in the hash lines of data/streamlink-requirements.txt (or the file given) from the Python
# Package Index: for every "name==version" entry, one "--hash=sha256:" line per wheel file that
# the index lists for that version (the installer takes binaries only). The comment lines and
# the versions stay; entries are written in alphabetical order. Run it where the index is
# reachable after changing a version, and review the diff.
#
#   scripts/pin-streamlink.sh [requirements-file]
#
# PIN_INDEX_URL names another index's JSON interface (default https://pypi.org/pypi), which
# answers "<url>/<name>/<version>/json".
set -eu

index=${PIN_INDEX_URL:-https://pypi.org/pypi}
file=${1:-$(dirname "$0")/../data/streamlink-requirements.txt}

exec python3 - "$index" "$file" <<'PY'
import json
import os
import sys
import urllib.request

index, path = sys.argv[1].rstrip("/"), sys.argv[2]
with open(path, encoding="utf-8") as f:
    lines = f.read().split("\n")

header = []
while lines and lines[0].startswith("#"):
    header.append(lines.pop(0))

entries = []
for line in lines:
    text = line.strip().rstrip("\\").strip()
    if not text or text.startswith("--hash=") or text.startswith("#"):
        continue
    name, sep, version = text.partition("==")
    if not sep:
        sys.exit(f"not a pinned entry: {line!r}")
    entries.append((name.strip(), version.strip()))

out = header + [""]
for name, version in sorted(entries, key=lambda e: e[0].lower()):
    url = f"{index}/{name}/{version}/json"
    with urllib.request.urlopen(url, timeout=60) as answer:
        files = json.load(answer)["urls"]
    wheels = sorted((f for f in files if f.get("packagetype") == "bdist_wheel"),
                    key=lambda f: f["filename"])
    if not wheels:
        sys.exit(f"{name}=={version}: the index lists no wheel")
    out.append(f"{name}=={version} \\")
    for i, wheel in enumerate(wheels):
        end = " \\" if i + 1 < len(wheels) else ""
        out.append(f"    --hash=sha256:{wheel['digests']['sha256'].lower()}{end}")

temporary = path + ".tmp"
with open(temporary, "w", encoding="utf-8", newline="\n") as f:
    f.write("\n".join(out) + "\n")
os.replace(temporary, path)
print(f"{path}: {len(entries)} entries, "
      f"{sum(1 for l in out if l.lstrip().startswith('--hash='))} hashes")
PY
