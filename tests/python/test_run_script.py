"""scripts/run in a copy of the checkout whose install, build and module are small fakes: what it
shows before the interface, where the interface runs, and how a failing step ends it."""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run")

# Each fake step prints $FAKE_<STEP>_OUT and exits with $FAKE_<STEP>_RC.
FAKE_STEP = """#!/bin/sh
printf '%s' "${FAKE_STEP_OUT:-}"
exit "${FAKE_STEP_RC:-0}"
"""

FAKE_MODULE = """
import os


def run():
    print("interface in " + os.getcwd())
"""

NOTHING_BUILT = "[ 50%] Built target qh_core\n[100%] Built target quillharbour\n"
REBUILT = "[ 50%] Building CXX object src/tui/term/input.cpp.o\n[100%] Linking CXX shared module quillharbour.so\n"


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qh-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "build", "python"))
        shutil.copy(RUN, os.path.join(self.root, "scripts", "run"))
        for step in ("install-deps", "build"):
            path = os.path.join(self.root, "scripts", step)
            with open(path, "w") as f:
                f.write(FAKE_STEP.replace("STEP", step.replace("-", "_").upper()))
            os.chmod(path, 0o755)
        with open(os.path.join(self.root, "build", "python", "quillharbour.py"), "w") as f:
            f.write(textwrap.dedent(FAKE_MODULE))
        self.project = os.path.join(self.tmp, "project")
        self.scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(self.project)
        os.mkdir(self.scratch)

    def run_script(self, **fake):
        env = dict(os.environ, TMPDIR=self.scratch)
        env.pop("PYTHONPATH", None)
        env.update({"FAKE_" + k.upper(): v for k, v in fake.items()})
        proc = subprocess.run([os.path.join(self.root, "scripts", "run")], cwd=self.project, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(os.listdir(self.scratch), [])  # the kept output is removed in every case
        return proc

    def test_output_is_shown_only_when_work_was_done(self):
        started = "interface in %s\n" % self.project
        cases = [
            ("nothing to do", {"build_out": NOTHING_BUILT}, started),
            ("rebuilt", {"build_out": REBUILT}, REBUILT + started),
            ("installed", {"install_deps_out": "Installing missing packages: tmux\n", "build_out": NOTHING_BUILT},
             "Installing missing packages: tmux\n" + started),
        ]
        for name, fake, want in cases:
            with self.subTest(name):
                proc = self.run_script(**fake)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, want)
                self.assertEqual(proc.stderr, "")

    def test_a_failing_step_shows_its_output_and_ends_with_its_status(self):
        cases = [
            ("install", {"install_deps_out": "Missing packages: tmux\n", "install_deps_rc": "1",
                         "build_out": REBUILT}, 1, "Missing packages: tmux\n"),
            ("build", {"build_out": NOTHING_BUILT + "error: input.cpp:1\n", "build_rc": "2"}, 2,
             NOTHING_BUILT + "error: input.cpp:1\n"),
        ]
        for name, fake, rc, shown in cases:
            with self.subTest(name):
                proc = self.run_script(**fake)
                self.assertEqual(proc.returncode, rc)
                self.assertEqual(proc.stderr, shown)
                self.assertEqual(proc.stdout, "")  # neither a later step nor the interface ran


if __name__ == "__main__":
    unittest.main()
