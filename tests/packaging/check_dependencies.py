#!/usr/bin/env python3
"""Checks what the release packages depend on against packaging/host-libraries.tsv.

usage: check_dependencies.py TABLE DIST

DIST is the folder scripts/packages writes to (build/dist), holding one
tavik-desktop_*.deb and one tavik-desktop-*.rpm.

Every clause of the .deb's Depends and Recommends must be met on each Debian
and Ubuntu release in the table, and every requirement of the .rpm on each
Fedora release: a library its release lacks, or only in an older version or
with older symbol versions, fails the check with one line naming both. Each
release must also ship every library the client links against, whatever the
package kind, since the AppImage takes them from the host too.
"""

import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Row:
    distribution: str
    soname: str
    package: str
    version: str
    provides: tuple
    levels: tuple
    source: str


def read_table(path):
    rows = []
    header = None
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if header is None:
                header = fields
                continue
            if len(fields) != len(header):
                raise SystemExit(f"{path}:{number}: {len(fields)} fields, the header has {len(header)}")
            item = dict(zip(header, fields))
            if item["source"] not in ("here", "paper"):
                raise SystemExit(f"{path}:{number}: source must be 'here' or 'paper', not {item['source']!r}")
            listed = lambda text: tuple(text.split()) if text != "-" else ()
            rows.append(Row(item["distribution"], item["soname"], item["package"], item["version"],
                            listed(item["provides"]), listed(item["levels"]), item["source"]))
    return rows


def deb_version_satisfies(have, operator, wanted):
    return subprocess.run(["dpkg", "--compare-versions", have, operator, wanted]).returncode == 0


def deb_clause_met(clause, rows):
    """One Depends clause (alternatives joined by |) against one release's rows."""
    for alternative in clause.split("|"):
        match = re.fullmatch(r"\s*([a-z0-9][a-z0-9.+-]*)(?::any)?\s*(?:\(\s*(<<|<=|=|>=|>>)\s*([^)\s]+)\s*\))?\s*",
                             alternative)
        if not match:
            raise SystemExit(f"cannot read the dependency {alternative!r}")
        name, operator, wanted = match.groups()
        for row in rows:
            # A Provides carries the providing package's version here.
            if name == row.package or name in row.provides:
                if operator is None or deb_version_satisfies(row.version, operator, wanted):
                    return True
    return False


def level_key(level):
    family, _, number = level.rpartition("_")
    return family, tuple(int(part) for part in number.split("."))


def level_met(wanted, levels):
    """A symbol version (GLIBC_2.34) against the newest ones a library defines (GLIBC_2.36)."""
    family, number = level_key(wanted)
    return any(level_key(have)[0] == family and level_key(have)[1] >= number for have in levels)


def rpm_requirement_met(requirement, rows):
    # Requirements rpmbuild adds for rpm itself and for the dynamic linker's features.
    if requirement.startswith("rpmlib(") or requirement.startswith("rtld("):
        return True
    match = re.fullmatch(r"(\S+\.so(?:\.\d+)*)\(([^)]*)\)\(64bit\)", requirement)
    if not match:
        raise SystemExit(f"cannot read the requirement {requirement!r}")
    soname, level = match.groups()
    for row in rows:
        if row.soname == soname and (not level or level_met(level, row.levels)):
            return True
    return False


def needed_sonames(deb):
    """The sonames that the ELF files in the .deb link against."""
    needed = set()
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["dpkg-deb", "-x", deb, folder], check=True)
        for path in Path(folder).rglob("*"):
            if not path.is_file() or path.is_symlink() or path.read_bytes()[:4] != b"\x7fELF":
                continue
            out = subprocess.run(["readelf", "-d", "-W", str(path)], capture_output=True, text=True,
                                 check=True).stdout
            needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))
    return needed


def check(table, deb, rpm):
    rows = read_table(table)
    releases = sorted({row.distribution for row in rows})
    failures = []

    fields = {}
    for field in ("Depends", "Recommends"):
        text = subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True).stdout
        fields[field] = [c.strip() for c in " ".join(text.split()).split(",") if c.strip()]
    for release in (r for r in releases if r.startswith(("debian-", "ubuntu-"))):
        here = [row for row in rows if row.distribution == release]
        for field, clauses in fields.items():
            failures += [f"{release}: the .deb's {field} '{clause}' is not met"
                         for clause in clauses if not deb_clause_met(clause, here)]

    requirements = subprocess.run(["rpm", "-qRp", rpm], capture_output=True, text=True,
                                  check=True).stdout.splitlines()
    for release in (r for r in releases if r.startswith("fedora-")):
        here = [row for row in rows if row.distribution == release]
        failures += [f"{release}: the .rpm's requirement '{requirement}' is not met"
                     for requirement in requirements if not rpm_requirement_met(requirement, here)]

    linked = needed_sonames(deb)
    for release in releases:
        shipped = {row.soname for row in rows if row.distribution == release}
        failures += [f"{release}: the client links {soname}, which the table does not list there"
                     for soname in sorted(linked - shipped)]

    for field, clauses in fields.items():
        print(f"{field}: {', '.join(clauses) or '(none)'}")
    print("rpm requires: " + ", ".join(requirements))
    print(f"linked: {', '.join(sorted(linked))}")
    print(f"releases: {', '.join(releases)}")
    return failures


def one(folder, pattern):
    found = sorted(Path(folder).glob(pattern))
    if len(found) != 1:
        raise SystemExit(f"expected one {pattern} in {folder}, found {[p.name for p in found]}; "
                         "run scripts/packages first")
    return str(found[0])


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[2])
    table, dist = sys.argv[1:]
    failures = check(table, one(dist, "tavik-desktop_*.deb"), one(dist, "tavik-desktop-*.rpm"))
    for failure in failures:
        print(failure)
    print(f"{'FAILED' if failures else 'ok'}: {len(failures)} unmet")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
