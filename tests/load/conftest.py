"""The black-box harness of tests/blackbox, shared by the load tests."""

import importlib.util
import sys
from pathlib import Path

_path = Path(__file__).resolve().parents[1] / "blackbox" / "conftest.py"
_spec = importlib.util.spec_from_file_location("blackbox_harness", _path)
harness = importlib.util.module_from_spec(_spec)
sys.modules["blackbox_harness"] = harness
_spec.loader.exec_module(harness)

pki = harness.pki
pytest_collection_modifyitems = harness.pytest_collection_modifyitems
