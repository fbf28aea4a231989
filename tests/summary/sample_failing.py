"""A pytest file for the summary's own test (test_summary.py): one test fails among passing
ones, and its captured output runs on past the summary's tail. It is no test of the product."""


def test_passes_first():
    assert "a" * 2 == "aa"


def test_fails_once():
    for i in range(30):
        print(f"line {i} of the failing test's output")
    got = {"status": 500}
    assert got == {"status": 200}


def test_passes_after():
    assert True
