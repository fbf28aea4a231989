#!/usr/bin/python3
"""The shipped program carries no test code: check_shipped.py NM AR PROGRAM --product LIB...
--testing LIB...

  - no symbol of PROGRAM names a test seam ("ForTest");
  - no function or object that a test-only library defines is defined in PROGRAM;
  - no product library holds an object of a test-only library, or of a *_test.cc file (by the
    member's name; a unity build's members, "unity_<n>_cxx.cxx.o", are named for their batch,
    not for the files they hold, so only the symbols above speak for them).

Prints every offence and exits 1 when there is one."""

import re
import subprocess
import sys

STRONG = set("TDBR")  # defined text, data, bss and read-only data; weak copies are shared
UNITY = re.compile(r"unity_\d+_c(xx)?\.c(xx)?\.o")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def defined(nm, path):
    """The strongly defined, external symbols of an object file or archive (mangled)."""
    out = set()
    for line in run(nm, "--defined-only", "--extern-only", path).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in STRONG:
            out.add(fields[2])
    return out


def main():
    nm, ar, program, *rest = sys.argv[1:]
    product = rest[rest.index("--product") + 1:rest.index("--testing")]
    testing = rest[rest.index("--testing") + 1:]
    offences = []

    seams = [line for line in run(nm, "-C", program).splitlines() if "ForTest" in line]
    offences += [f"{program}: a test seam: {s}" for s in seams]

    shipped = defined(nm, program)
    test_members = {}
    for lib in testing:
        for sym in sorted(defined(nm, lib) & shipped):
            offences.append(f"{program}: defines {sym} of the test-only {lib}")
        for member in run(ar, "t", lib).split():
            if not UNITY.fullmatch(member):
                test_members.setdefault(member, lib)

    for lib in product:
        for member in run(ar, "t", lib).split():
            if member.endswith("_test.cc.o"):
                offences.append(f"{lib}: holds the test {member}")
            elif member in test_members:
                offences.append(f"{lib}: holds {member}, as the test-only {test_members[member]}")

    for o in offences:
        print(o)
    print(f"{len(product)} product libraries, {len(testing)} test-only libraries, "
          f"{len(offences)} offences")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
