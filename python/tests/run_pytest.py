# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs one pytest file for ctest. Exit status: 0 when something passed
and nothing failed; 77 (the test's SKIP_RETURN_CODE) when every test
skipped or pytest is missing, except under CI, where a skip is a failure
as for the other suites; 1 otherwise, including when nothing was collected."""

import os
import sys

SKIPPED = 77


def skip(reasons):
    # The form scripts/skipped-tests reads from GoogleTest.
    print("%s: Skipped" % os.path.basename(sys.argv[-1]))
    for reason in sorted(set(reasons)):
        print(reason)
    print("[  SKIPPED ] %s" % os.path.basename(sys.argv[-1]))
    sys.exit(1 if os.environ.get("CI") else SKIPPED)


try:
    import pytest
except ImportError:
    skip(["pytest is not installed for %s (Debian: python3-pytest)" % sys.executable])


class Outcomes:
    def __init__(self):
        self.passed = self.failed = 0
        self.skip_reasons = []

    def pytest_runtest_logreport(self, report):
        if report.failed:
            self.failed += 1
        elif report.skipped:
            longrepr = report.longrepr
            self.skip_reasons.append(longrepr[2] if isinstance(longrepr, tuple) else str(longrepr))
        elif report.passed and report.when == "call":
            self.passed += 1

    def pytest_collectreport(self, report):
        if report.skipped:
            longrepr = report.longrepr
            self.skip_reasons.append(longrepr[2] if isinstance(longrepr, tuple) else str(longrepr))


outcomes = Outcomes()
status = pytest.main(["-p", "no:cacheprovider", "-rs", "-q"] + sys.argv[1:], plugins=[outcomes])
if status == pytest.ExitCode.NO_TESTS_COLLECTED and not outcomes.skip_reasons:
    print("error: no tests collected")
    sys.exit(1)
if status not in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
    sys.exit(1)
if outcomes.skip_reasons and (outcomes.passed == 0 or os.environ.get("CI")):
    skip(outcomes.skip_reasons)
sys.exit(0)
