"""Runs one pytest file for ctest. Exit status: 0 when something passed
and nothing failed, 77 (ctest's skip) when every test skipped or pytest is
missing, 1 otherwise, including when no test was collected at all."""

import sys

SKIPPED = 77

try:
    import pytest
except ImportError:
    print("skipped: pytest is not installed for %s (Debian: python3-pytest)" % sys.executable)
    sys.exit(SKIPPED)


class Outcomes:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def pytest_runtest_logreport(self, report):
        if report.failed:
            self.failed += 1
        elif report.skipped:
            self.skipped += 1
        elif report.passed and report.when == "call":
            self.passed += 1


outcomes = Outcomes()
status = pytest.main(["-p", "no:cacheprovider", "-rs", "-q"] + sys.argv[1:], plugins=[outcomes])
if status == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("error: no tests collected")
    sys.exit(1)
if status == pytest.ExitCode.OK and outcomes.passed == 0 and outcomes.skipped > 0:
    sys.exit(SKIPPED)
sys.exit(0 if status == pytest.ExitCode.OK else 1)
