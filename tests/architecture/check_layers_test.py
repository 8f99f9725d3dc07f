#!/usr/bin/env python3
"""The layer check against small source trees: what it must refuse and pass."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")

# (file, its includes, whether the check must pass)
CASES = [
    ("core/run.cpp", ["shell/web/window.h", "config/url_policy.h", "url/url.h"], True),
    ("shell/web/window.cpp", ["shell/channel/command_channel.h", "shell/base/gobject_ptr.h"], True),
    ("main.cpp", ["shell/instance/client_entry.h", "core/run.h"], True),
    # upward: a feature into core, a room into a feature, config into a room
    ("desktop_shell/workspace.cpp", ["core/url_policy.h"], False),
    ("shell/app/application.cpp", ["updates/updates.h"], False),
    ("config/permissions.cpp", ["shell/base/poison_mutex.h"], False),
    ("url/url.cpp", ["config/configuration.h"], False),
    # a room into one above it in the declared order
    ("shell/app/application.cpp", ["shell/web/window.h"], False),
    ("shell/base/task_runtime.cpp", ["shell/app/application.h"], False),
    ("shell/instance/client_module.h", ["client_entry.h"], False),
    # side by side: feature modules do not include each other
    ("updates/updates.cpp", ["launch/launch_page.h"], False),
    # a file straight in src/shell belongs to no room
    ("shell/loose.cpp", [], False),
    # a module the layers do not know
    ("plugins/thing.cpp", [], False),
]


def run_check(tree: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(tree)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for source, includes, passes in CASES:
            with self.subTest(source=source, includes=includes), tempfile.TemporaryDirectory() as folder:
                tree = pathlib.Path(folder)
                for name in includes + [source]:
                    (tree / name).parent.mkdir(parents=True, exist_ok=True)
                    (tree / name).touch()
                (tree / source).write_text("".join(f'#include "{name}"\n' for name in includes) +
                                           "#include <gtk/gtk.h>\n#include \"not/ours.h\"\n")
                result = run_check(tree)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                if not passes:
                    self.assertIn(source, result.stdout)

    def test_missing_folder_is_an_error(self):
        self.assertEqual(run_check(pathlib.Path("/nonexistent-tavik-src")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
