"""The black-box harness of tests/blackbox, shared by the load tests, and what they need
beside it."""

import importlib.util
import resource
import sys
from pathlib import Path

_path = Path(__file__).resolve().parents[1] / "blackbox" / "conftest.py"
_spec = importlib.util.spec_from_file_location("blackbox_harness", _path)
harness = importlib.util.module_from_spec(_spec)
sys.modules["blackbox_harness"] = harness
_spec.loader.exec_module(harness)

pki = harness.pki
pytest_collection_modifyitems = harness.pytest_collection_modifyitems


def raise_open_files(need):
    """Raises this process's soft open-files limit to need (at most the hard limit); the service
    inherits it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
