#!/usr/bin/python3
"""Every test of the tree runs in exactly one tier: check_labels.py CTEST TREE MAINTAINERS_MD

The tiers are the labels that docs/maintainers.md names in its line "Labels select tiers:".
Every test must carry exactly one of them and no label the guide does not name, and
`ctest -L <tier>` (a regular expression, matched against each label) must select exactly the
tests of that tier, so that running the tiers one by one runs every test once. Prints the tests
of each tier and every offence; exits 1 when there is one."""

import json
import re
import subprocess
import sys


def documented_tiers(guide):
    for line in open(guide, encoding="utf-8"):
        if "Labels select tiers:" in line:
            return re.findall(r"-L (\w+)", line)
    return []


def test_labels(ctest, tree):
    out = subprocess.run([ctest, "--test-dir", tree, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    labels = {}
    for test in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels[test["name"]] = props.get("LABELS", [])
    return labels


def main():
    ctest, tree, guide = sys.argv[1:]
    tiers = documented_tiers(guide)
    offences = []
    if not tiers:
        offences.append(f'{guide}: no line "Labels select tiers:" naming `-L <label>`')
    labels = test_labels(ctest, tree)
    for name, own in sorted(labels.items()):
        in_tiers = [l for l in own if l in tiers]
        if len(in_tiers) != 1:
            offences.append(f"{name}: {len(in_tiers)} tier labels {in_tiers} (labels: {own})")
        for l in own:
            if l not in tiers:
                offences.append(f"{name}: the label {l!r} is not named in {guide}")
    counted = 0
    for tier in tiers:
        members = sorted(n for n, own in labels.items() if tier in own)
        selected = sorted(n for n, own in labels.items() if any(re.search(tier, l) for l in own))
        if selected != members:
            extra = sorted(set(selected) - set(members))
            offences.append(f"ctest -L {tier} also selects {extra}")
        counted += len(selected)
        print(f"ctest -L {tier}: {len(selected)} tests: {' '.join(selected)}")
    print(f"{counted} selected by the {len(tiers)} tiers, {len(labels)} tests in the tree")
    if counted != len(labels):
        offences.append(f"the tiers select {counted} tests, the tree has {len(labels)}")
    for o in offences:
        print(o)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
