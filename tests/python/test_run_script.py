"""scripts/run in a copy of the checkout whose install, build and module are small fakes: what it
shows before the interface, where the interface runs, and how a failing step ends it."""

import os
import select
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
RUN = os.path.join(SCRIPTS, "run")

# Each fake step prints $FAKE_<STEP>_OUT and exits with $FAKE_<STEP>_RC; with $FAKE_<STEP>_WAIT set
# it first waits for that file to exist and then prints $FAKE_<STEP>_AFTER, so a test can read what
# is shown while the step is still running.
FAKE_STEP = """#!/bin/sh
printf '%s' "${FAKE_STEP_OUT:-}"
if [ -n "${FAKE_STEP_WAIT:-}" ]; then
  while [ ! -e "$FAKE_STEP_WAIT" ]; do sleep 0.05; done
  printf '%s' "${FAKE_STEP_AFTER:-}"
fi
exit "${FAKE_STEP_RC:-0}"
"""

FAKE_MODULE = """
import os


def run():
    print("interface in " + os.getcwd())
"""

# For the real install-deps: only $FAKE_MISSING is not installed, and apt-get notes what it is asked
# to do in $FAKE_APT_LOG, an install waiting for the file $FAKE_APT_WAIT.
FAKE_DPKG_QUERY = """#!/bin/sh
for package; do :; done
[ "$package" = "$FAKE_MISSING" ] && exit 1
printf 'install ok installed'
"""
FAKE_APT_GET = """#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
if [ "$1" = install ]; then
  while [ ! -e "$FAKE_APT_WAIT" ]; do sleep 0.05; done
  echo "Setting up $FAKE_MISSING"
fi
"""
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

NOTHING_BUILT = "[ 50%] Built target qh_core\n[100%] Built target quillharbour\n"
REBUILT = "[ 50%] Building CXX object src/tui/term/input.cpp.o\n[100%] Linking CXX shared module quillharbour.so\n"
FIRST_BUILD = "Building quillharbour; the first build takes a few minutes…\n"
REBUILDING = "Building quillharbour…\n"


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qh-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "build", "python"))
        self.cache = os.path.join(self.root, "build", "CMakeCache.txt")
        shutil.copy(RUN, os.path.join(self.root, "scripts", "run"))
        for step in ("install-deps", "build"):
            self.write_script(os.path.join(self.root, "scripts", step),
                              FAKE_STEP.replace("STEP", step.replace("-", "_").upper()))
        with open(os.path.join(self.root, "build", "python", "quillharbour.py"), "w") as f:
            f.write(textwrap.dedent(FAKE_MODULE))
        self.project = os.path.join(self.tmp, "project")
        self.scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(self.project)
        os.mkdir(self.scratch)

    def write_script(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def start(self, configured=True, as_user=(), path=None, **fake):
        # A build folder configured before is the usual case; one that is not means a first build.
        if configured:
            open(self.cache, "w").close()
        elif os.path.exists(self.cache):
            os.remove(self.cache)
        env = dict(os.environ, TMPDIR=self.scratch)
        env.pop("PYTHONPATH", None)
        env.update({"FAKE_" + k.upper(): v for k, v in fake.items()})
        if path:
            env["PATH"] = path + os.pathsep + env["PATH"]
        return subprocess.Popen([*as_user, os.path.join(self.root, "scripts", "run")], cwd=self.project, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run_script(self, configured=True, **fake):
        proc = self.start(configured, **fake)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(os.listdir(self.scratch), [])  # nothing is left in the temporary folder
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.decode(), err.decode())

    def stop(self, proc, release):
        """Ends a run a failed test left with its step waiting."""
        if proc.returncode is None:
            open(release, "w").close()
            proc.kill()
            proc.communicate(timeout=60)

    def read_until(self, stream, want):
        """Reads `stream` until it has given `want`, failing if it gives anything else or ends."""
        want, got = want.encode(), b""
        while len(got) < len(want):
            ready, _, _ = select.select([stream], [], [], 60)  # a guard against hanging, not a timing
            chunk = os.read(stream.fileno(), 4096) if ready else b""
            if not chunk:
                break
            got += chunk
        self.assertEqual(got.decode(), want.decode())

    def test_output_is_shown_only_when_work_was_done(self):
        started = "interface in %s\n" % self.project
        cases = [
            ("nothing to do", {"build_out": NOTHING_BUILT}, started),
            ("rebuilt", {"build_out": REBUILT}, REBUILDING + REBUILT + started),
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

    def test_a_step_that_fails_after_it_was_shown_ends_with_its_status(self):
        # The output already went out as it came; neither it nor anything else is repeated.
        failed = "error: input.cpp:1\n"
        cases = [
            ("rebuild", True, {"build_out": REBUILT + failed, "build_rc": "2"}, 2, REBUILDING + REBUILT + failed),
            ("first build", False, {"build_out": failed, "build_rc": "2"}, 2, FIRST_BUILD + failed),
            ("install", True, {"install_deps_out": "Installing missing packages: tmux\nE: no network\n",
                               "install_deps_rc": "100"}, 100,
             "Installing missing packages: tmux\nE: no network\n"),
        ]
        for name, configured, fake, rc, shown in cases:
            with self.subTest(name):
                proc = self.run_script(configured, **fake)
                self.assertEqual(proc.returncode, rc)
                self.assertEqual(proc.stdout, shown)
                self.assertEqual(proc.stderr, "")

    def test_a_step_at_work_is_shown_while_it_runs(self):
        # The step waits for a file that the test creates only once the notice and the output so far
        # have been read, so they cannot have come from the end of the step.
        started = "interface in %s\n" % self.project
        compiled = "[ 40%] Building CXX object src/core/fs.cpp.o\n"
        linked = "[100%] Linking CXX shared module quillharbour.so\n"
        cases = [
            # Configuring prints nothing for a while: the notice comes before any of it.
            ("first build", False, "build", "", linked, FIRST_BUILD),
            ("rebuild", True, "build", "[ 10%] Built target qh_core\n" + compiled, linked,
             REBUILDING + "[ 10%] Built target qh_core\n" + compiled),
            ("install", True, "install_deps", "Installing missing packages: tmux\n", "Setting up tmux\n",
             "Installing missing packages: tmux\n"),
        ]
        for name, configured, step, before, after, shown_before in cases:
            with self.subTest(name):
                release = os.path.join(self.tmp, "release-" + name.replace(" ", "-"))
                proc = self.start(configured, **{step + "_out": before, step + "_wait": release,
                                                 step + "_after": after})
                self.addCleanup(self.stop, proc, release)
                self.read_until(proc.stdout, shown_before)
                open(release, "w").close()
                rest, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(rest.decode(), after + started)
                self.assertEqual(err, b"")


    def test_packages_are_installed_only_by_root(self):
        # The real install-deps, with dpkg-query and apt-get faked: root sees what is installed at
        # once, anyone else gets the line to run as root and nothing is installed.
        if os.geteuid() != 0:
            self.skipTest("needs root to compare with an unprivileged user")
        shutil.copy(os.path.join(SCRIPTS, "install-deps"), os.path.join(self.root, "scripts", "install-deps"))
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        self.write_script(os.path.join(bin_dir, "dpkg-query"), FAKE_DPKG_QUERY)
        self.write_script(os.path.join(bin_dir, "apt-get"), FAKE_APT_GET)
        os.chmod(self.tmp, 0o755)  # the unprivileged user runs the copy too
        os.chmod(self.scratch, 0o1777)  # and has a temporary folder of its own as usual
        missing = "libutf8proc-dev"
        apt_log = os.path.join(self.tmp, "apt.log")
        release = os.path.join(self.tmp, "release")

        with self.subTest("root"):
            proc = self.start(path=bin_dir, missing=missing, apt_log=apt_log, apt_wait=release)
            self.addCleanup(self.stop, proc, release)
            self.read_until(proc.stdout, "Installing missing packages: %s\n" % missing)
            open(release, "w").close()
            rest, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(rest.decode(), "Setting up %s\ninterface in %s\n" % (missing, self.project))
            with open(apt_log) as f:
                self.assertEqual(f.read(), "update -qq\ninstall -y -qq --no-install-recommends %s\n" % missing)
            os.remove(apt_log)

        with self.subTest("unprivileged"):
            proc = self.start(as_user=UNPRIVILEGED, path=bin_dir, missing=missing, apt_log=apt_log,
                              apt_wait=release)
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(err.decode(), "Missing packages: %s\nRun as root: apt-get update && apt-get install -y %s\n"
                             % (missing, missing))
            self.assertEqual(out, b"")
            self.assertFalse(os.path.exists(apt_log))


if __name__ == "__main__":
    unittest.main()
