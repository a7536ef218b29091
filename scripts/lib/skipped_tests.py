#!/usr/bin/python3
"""Lists the native tests that skipped in a run, so that a new skip is seen: the GoogleTest reports
of every test binary run (GTEST_OUTPUT=xml:FOLDER/ writes one file per run, a binary run twice gets
a second file) and ctest's own report of its entries (ctest --output-junit FOLDER/ctest.xml), whose
skipped entries are those that ended with their SKIP_RETURN_CODE.

  skipped_tests.py FOLDER

Prints "skipped: N tests", then one line per skip: where it skipped, its name and its reason (the
test's skip message, or the last line an entry printed).
"""

import pathlib
import re
import sys
import xml.etree.ElementTree as ET

CTEST_REPORT = "ctest.xml"


def gtest_skips(report):
    # A binary's second report is "<binary>_1.xml".
    binary = re.sub(r"_[0-9]+$", "", report.stem)
    for case in ET.parse(report).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        # The message starts with the file and line of the skip.
        lines = (skipped.get("message") or "").splitlines()
        reason = " ".join(line.strip() for line in lines[1:] if line.strip())
        yield binary, f"{case.get('classname')}.{case.get('name')}", reason


def ctest_skips(report):
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") != "notrun":
            continue
        output = [line.strip() for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
        yield "ctest", case.get("name"), output[-1] if output else ""


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1])
    skips, unreadable = [], []
    for report in sorted(folder.glob("*.xml")):
        try:
            skips.extend(ctest_skips(report) if report.name == CTEST_REPORT else gtest_skips(report))
        except ET.ParseError as error:
            unreadable.append(f"{report.name} ({error})")
    print(f"skipped: {len(skips)} test{'' if len(skips) == 1 else 's'}")
    for where, name, reason in skips:
        print(f"  {where} {name}: {reason or 'no reason given'}")
    for report in unreadable:
        print(f"  a report could not be read: {report}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
