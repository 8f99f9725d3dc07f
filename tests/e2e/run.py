#!/usr/bin/env python3
"""Runs the end-to-end tests against a client binary, inside the workspace sandbox.

usage: tests/e2e/run.py CLIENT [--bad-url-client PATH] [--artifacts DIR] [TEST ...]

CLIENT is the built client (build/tavik-desktop). PATH is a build of the client
configured with a hosted URL it must refuse (build/tavik-desktop-bad-url).
Screenshots and each client's standard error go to DIR (default: e2e-artifacts
beside CLIENT). TEST names select tests, as unittest takes them
(test_navigation, test_navigation.NavigationRule.test_...).

Outside the sandbox the script re-runs itself through scripts/sandbox, always
on a private Xvfb display.
"""

import argparse
import os
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("client", type=Path)
    parser.add_argument("--bad-url-client", type=Path)
    parser.add_argument("--artifacts", type=Path)
    parser.add_argument("tests", nargs="*")
    args = parser.parse_intermixed_args()

    client = args.client.resolve()
    if not os.access(client, os.X_OK):
        parser.error(f"{client} is not an executable")
    artifacts = (args.artifacts or client.parent / "e2e-artifacts").resolve()

    if "TAVIK_SANDBOX_DIR" not in os.environ:
        command = [str(REPO / "scripts/sandbox"), "--display=xvfb", "--", sys.executable, str(Path(__file__).resolve()),
                   str(client), "--artifacts", str(artifacts)]
        if args.bad_url_client:
            command += ["--bad-url-client", str(args.bad_url_client.resolve())]
        os.execv(command[0], command + args.tests)

    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, str(HERE))
    import harness

    artifacts.mkdir(parents=True, exist_ok=True)
    harness.Settings.client = client
    harness.Settings.bad_url_client = args.bad_url_client.resolve() if args.bad_url_client else None
    harness.Settings.artifacts = artifacts

    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(args.tests) if args.tests else loader.discover(str(HERE), "test_*.py")
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    print(f"screenshots and client output: {artifacts}")
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
