#!/usr/bin/python3
"""Says why each native test entry failed, in a few lines printed last, where a run's log is read
first: a window test's tree dump or a test binary's whole output can run to thousands of lines
before the sentence that says what went wrong. Reads ctest's report of its entries (ctest
--output-junit FOLDER/ctest.xml).

  failed_tests.py REPORT

Prints nothing when no entry failed; else "failed: N entries", then for each entry its name and
the lines that say why: a window test's "FAIL: …" line, each GoogleTest failure with the lines that
explain it, a sanitizer's report line, or, when none of these is there, the last lines it printed.
"""

import re
import sys
import xml.etree.ElementTree as ET

# A GoogleTest failure: "file:line: Failure", then its explanation up to a blank line or the test's
# end line.
GTEST_FAILURE = re.compile(r".*:[0-9]+: Failure$")
GTEST_END = re.compile(r"^\[ *(FAILED|OK|SKIPPED) *\] ")
SANITIZER = re.compile(r"(ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|runtime error: )")
EXPLANATION_LINES = 8
LAST_LINES = 5
MOST_LINES = 40


def reasons(output):
    """The lines of one entry's output that say why it failed."""
    lines = output.splitlines()
    found = []
    i = 0
    while i < len(lines):
        line = lines[i].rstrip()
        if line.startswith("FAIL: ") or SANITIZER.search(line):
            found.append(line)
        elif GTEST_FAILURE.match(line):
            found.append(line)
            for follow in lines[i + 1:i + 1 + EXPLANATION_LINES]:
                follow = follow.rstrip()
                if not follow or GTEST_END.match(follow) or GTEST_FAILURE.match(follow):
                    break
                found.append("  " + follow)
                i += 1
        i += 1
    if not found:
        found = [line.rstrip() for line in lines if line.strip()][-LAST_LINES:]
    if len(found) > MOST_LINES:
        found = found[:MOST_LINES] + [f"(and {len(found) - MOST_LINES} lines more)"]
    return found


def failures(report):
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") != "fail":
            continue
        failure = case.find("failure")
        message = (failure.get("message") or "").strip() if failure is not None else ""
        lines = reasons(case.findtext("system-out") or "")
        yield case.get("name"), ([message] if message else []) + lines


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        failed = list(failures(argv[1]))
    except (OSError, ET.ParseError) as error:
        print(f"failed: the report {argv[1]} could not be read ({error})")
        return 1
    if not failed:
        return 0
    print(f"failed: {len(failed)} entr{'y' if len(failed) == 1 else 'ies'}")
    for name, lines in failed:
        print(f"  {name}:" + ("" if lines else " printed nothing"))
        for line in lines:
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
