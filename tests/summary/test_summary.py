"""scripts/test-summary over a real CTest run: a failed GoogleTest program or pytest file is
shown with its failed assertions and the names of its failed cases, then the end of its output;
a passed test is only counted."""

import os
import subprocess
import sys
from pathlib import Path

SOURCE = Path(os.environ["QEL_SOURCE_DIR"])
SAMPLE_GTEST = os.environ["SUMMARY_SAMPLE_GTEST"]
SAMPLE_PYTEST = Path(__file__).with_name("sample_failing.py")


def cmake_args(*args):
    return " ".join('"' + a.replace("\\", "\\\\").replace('"', '\\"') + '"' for a in args)


def test_failed_cases_are_shown_with_their_assertions_then_the_tail(tmp_path):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    # The pytest options of qel_pytest (cmake/qel.cmake).
    pytest_cmd = ["/usr/bin/pytest", "-q", "-rsfE", "-p", "no:cacheprovider",
              "--basetemp", str(tmp_path / "pt"), str(SAMPLE_PYTEST)]
    (run_dir / "CTestTestfile.cmake").write_text(
        f"add_test(gtest_sample {cmake_args(SAMPLE_GTEST)})\n"
        f"add_test(pytest_sample {cmake_args(*pytest_cmd)})\n"
        f"add_test(passing {cmake_args(sys.executable, '-c', 'print(1)')})\n")
    # The options scripts/test gives CTest.
    ctest = subprocess.run(
        ["ctest", "--test-dir", str(run_dir), "--output-on-failure", "--output-junit",
         "junit.xml", "--test-output-size-passed", "65536", "--test-output-truncation", "tail"],
        capture_output=True, text=True, timeout=120)
    assert ctest.returncode != 0, ctest.stdout
    summary = subprocess.run(
        [str(SOURCE / "scripts/test-summary"), f"t={run_dir / 'junit.xml'}"],
        capture_output=True, text=True, timeout=60)
    assert summary.returncode == 1
    out = summary.stdout
    assert "t                1 passed    2 failed    0 skipped" in out, out

    gtest = out[out.index("[t] gtest_sample"):out.index("  [t] pytest_sample")]
    lines = [line.strip() for line in gtest.splitlines()]
    failure = next(i for i, line in enumerate(lines)
                   if line.endswith("sample_gtest.cc:14: Failure"))
    assert lines[failure + 1:failure + 6] == [
        "Expected equality of these values:", "answer", "Which is: 41", "42",
        "the answer is off by one"]
    assert "[  FAILED  ] 1 test, listed below:" in lines
    assert "[  FAILED  ] Sample.FailsOnce" in lines
    # The failure lines come before the tail, which still ends the test's part.
    assert lines.index("...") > failure
    assert lines[-1] == "1 FAILED TEST"
    assert "case 0 prints a line" not in lines  # the passing cases' output is no failure line

    pytest = out[out.index("[t] pytest_sample"):out.index("\nFAILED: see above")]
    lines = [line.strip() for line in pytest.splitlines()]
    assert any(line.startswith("_") and "test_fails_once" in line for line in lines), pytest
    assert "E       AssertionError: assert {'status': 500} == {'status': 200}".strip() in lines
    assert any(line.endswith("sample_failing.py:13: AssertionError") for line in lines), pytest
    assert any(line.startswith("FAILED") and "test_fails_once" in line for line in lines)
    assert "line 29 of the failing test's output" in lines  # the tail
    assert "line 0 of the failing test's output" not in lines

    assert "[t] passing" not in out
