"""Runs the LinuxCNC sim tests, or says why they cannot run here (exit 77: skipped)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linuxcnc_sim import missing  # noqa: E402

reason = missing()
if reason is None and os.geteuid() != 0:
    reason = "they make and remove their own users, so they run as root"
if reason is not None:
    print("LinuxCNC sim tests skipped: " + reason)
    sys.exit(77)
suite = unittest.defaultTestLoader.discover(os.path.dirname(os.path.abspath(__file__)),
                                            pattern="test_*.py")
result = unittest.TextTestRunner(verbosity=2).run(suite)
sys.exit(0 if result.wasSuccessful() and not result.skipped else 1)
