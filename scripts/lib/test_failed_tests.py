"""The summary of failed entries (failed_tests.py) read from a ctest report: each failed entry is
named with the lines that say why, whatever came before them."""

import os
import subprocess
import sys
from xml.sax.saxutils import escape

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failed_tests.py")

TREE = "\n".join(f"  push button | Control {n} | " for n in range(3000))

GTEST_OUTPUT = """[ RUN      ] Pool.RunsEachJobOnce
/src/tests/pool_test.cpp:41: Failure
Expected equality of these values:
  runs
    Which is: 2
  1

[  FAILED  ] Pool.RunsEachJobOnce (3 ms)
[ RUN      ] Pool.StopsWhenAsked
[       OK ] Pool.StopsWhenAsked (0 ms)
[ RUN      ] Pool.KeepsOrder
/src/tests/pool_test.cpp:77: Failure
Value of: ordered
  Actual: false
Expected: true
[  FAILED  ] Pool.KeepsOrder (1 ms)
[==========] 3 tests ran.
[  FAILED  ] 2 tests, listed below:
[  FAILED  ] Pool.RunsEachJobOnce
[  FAILED  ] Pool.KeepsOrder
"""


def report(tmp_path, cases):
    """A report in ctest's own form (as `ctest --output-junit` writes it) of (name, status, output)."""
    body = "".join(
        f'\t<testcase name="{name}" classname="{name}" time="1.5" status="{status}">\n'
        + ('\t\t<failure message=""/>\n' if status == "fail" else "")
        + f"\t\t<system-out>{escape(output)}</system-out>\n\t</testcase>\n"
        for name, status, output in cases
    )
    path = tmp_path / "ctest.xml"
    path.write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="{len(cases)}">\n{body}</testsuite>')
    return path


def run(path):
    done = subprocess.run([sys.executable, SCRIPT, str(path)], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout


@pytest.mark.parametrize(
    "output, expected",
    [
        # A window test: the tree its probe dumped, then the sentence.
        (f"{TREE}\nFAIL: clicking push button \"Use candidate 1\" did not show \"Block 1 · digital\"\n",
         ['    FAIL: clicking push button "Use candidate 1" did not show "Block 1 · digital"']),
        # GoogleTest: each failure with its explanation, not the summary that repeats the names.
        (GTEST_OUTPUT,
         ["    /src/tests/pool_test.cpp:41: Failure", "      Expected equality of these values:", "        runs",
          "          Which is: 2", "        1",
          "    /src/tests/pool_test.cpp:77: Failure", "      Value of: ordered", "        Actual: false",
          "      Expected: true"]),
        # A sanitizer's report.
        ("[ RUN      ] Job.Stops\n/src/job.cpp:99:7: runtime error: member call on address 0x1 which does not point to an object of type 'Clock'\n",
         ["    /src/job.cpp:99:7: runtime error: member call on address 0x1 which does not point to an object of type 'Clock'"]),
        # Nothing recognised (a time limit, a crash): the last lines printed.
        ("one\ntwo\n\nthree\nfour\nfive\nsix\n", ["    two", "    three", "    four", "    five", "    six"]),
        ("", []),
    ],
)
def test_each_failed_entry_is_named_with_why(tmp_path, output, expected):
    status, printed = run(report(tmp_path, [("fine", "run", "all good\n"), ("broken", "fail", output),
                                            ("skipped", "notrun", "needs a bus\n")]))
    assert status == 0
    lines = printed.splitlines()
    assert lines[0] == "failed: 1 entry"
    assert lines[1] == ("  broken:" if expected else "  broken: printed nothing")
    assert lines[2:] == expected


def test_a_run_without_failures_prints_nothing(tmp_path):
    assert run(report(tmp_path, [("fine", "run", "FAIL: a line a passing test printed\n")])) == (0, "")


def test_an_unreadable_report_is_said(tmp_path):
    broken = tmp_path / "ctest.xml"
    broken.write_text("<testsuite><testcase")
    status, printed = run(broken)
    assert status == 1
    assert printed.startswith(f"failed: the report {broken} could not be read")
    status, printed = run(tmp_path / "missing.xml")
    assert status == 1 and "could not be read" in printed


def test_a_long_list_of_reasons_is_cut(tmp_path):
    output = "".join(f"FAIL: step {n}\n" for n in range(100))
    _, printed = run(report(tmp_path, [("many", "fail", output)]))
    lines = printed.splitlines()
    assert lines[2:4] == ["    FAIL: step 0", "    FAIL: step 1"]
    assert lines[-1] == "    (and 60 lines more)"
    assert len(lines) == 2 + 40 + 1
