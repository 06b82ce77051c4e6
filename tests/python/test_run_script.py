"""scripts/run in a copy of the checkout whose install, build and module are small fakes: what it
shows before the interface, where the interface runs, and how a failing step ends it; and the
scripts around it (install-deps, build, test) with the programs they run faked."""

import errno
import os
import pty
import select
import shutil
import subprocess
import tempfile
import textwrap
import tty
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

# For the real install-deps: the packages of $FAKE_MISSING (separated by blanks) are not installed,
# each query is noted in $FAKE_DPKG_LOG when set, and apt-get notes what it is asked to do in
# $FAKE_APT_LOG, an install waiting for the file $FAKE_APT_WAIT.
FAKE_DPKG_QUERY = """#!/bin/sh
[ -n "${FAKE_DPKG_LOG:-}" ] && printf '%s\\n' "$*" >>"$FAKE_DPKG_LOG"
rc=0
for package; do
  case "$package" in -*) continue ;; esac
  case " ${FAKE_MISSING:-} " in
    *" $package "*) echo "dpkg-query: no packages found matching $package" >&2; rc=1 ;;
    *) printf '%s\\tinstall ok installed\\n' "$package" ;;
  esac
done
exit $rc
"""
FAKE_APT_GET = """#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
if [ "$1" = install ]; then
  while [ ! -e "$FAKE_APT_WAIT" ]; do sleep 0.05; done
  echo "Setting up $FAKE_MISSING"
fi
"""
# For the real build: cmake and ninja note their arguments in $FAKE_TOOL_LOG (ninja also the folder
# it runs in), ninja prints $FAKE_NINJA_OUT and exits with $FAKE_NINJA_RC; with $FAKE_NINJA_WAIT set
# it then waits for that file and notes "ninja done". The interpreter notes that it ran and exits
# with $FAKE_PYTHON_RC.
FAKE_TOOL = """#!/bin/sh
tool="$(basename "$0")"
where=""
[ "$tool" = ninja ] && where=" in $PWD"
printf '%s\\n' "$tool${*:+ $*}$where" >>"$FAKE_TOOL_LOG"
case "$tool" in
  ninja)
    printf '%s' "${FAKE_NINJA_OUT:-}"
    if [ -n "${FAKE_NINJA_WAIT:-}" ]; then
      while [ ! -e "$FAKE_NINJA_WAIT" ]; do sleep 0.05; done
      echo "ninja done" >>"$FAKE_TOOL_LOG"
    fi
    exit "${FAKE_NINJA_RC:-0}" ;;
  python3) exit "${FAKE_PYTHON_RC:-0}" ;;
esac
exit 0
"""
# A cmake that configures as the real one does, as far as the scripts can tell: it writes the cache
# (the -D values, the source and build folders, Ninja) and build.ninja, refuses a cache made for
# another source folder, and builds with ninja. Its commands are noted in $FAKE_TOOL_LOG.
FAKE_CMAKE = """#!/bin/sh
printf '%s\\n' "cmake $*" >>"$FAKE_TOOL_LOG"
if [ "$1" = --build ]; then
  cd "$2" && exec ninja
fi
src="" dir="" values=""
while [ $# -gt 0 ]; do
  case "$1" in
    -S) src="$2"; shift ;;
    -B) dir="$2"; shift ;;
    -D*) values="$values${1#-D}
" ;;
  esac
  shift
done
if [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$dir/CMakeCache.txt"; then
  echo "CMake Error: The source $src does not match the source used to generate cache." >&2
  exit 1
fi
mkdir -p "$dir"
printf '%sCMAKE_HOME_DIRECTORY:INTERNAL=%s\\nCMAKE_CACHEFILE_DIR:INTERNAL=%s\\nCMAKE_GENERATOR:INTERNAL=Ninja\\nprefix_result:INTERNAL=lib\\n' \\
  "$values" "$src" "$dir" >"$dir/CMakeCache.txt"
: >"$dir/build.ninja"
"""
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

NOTHING_BUILT = "[ 50%] Built target qh_core\n[100%] Built target quillharbour\n"
REBUILT = "[ 50%] Building CXX object src/tui/term/input.cpp.o\n[100%] Linking CXX shared module quillharbour.so\n"
FIRST_BUILD = "Building quillharbour; the first build takes a few minutes…\n"
REBUILDING = "Building quillharbour…\n"
NEEDS_TERMINAL = "quillharbour needs a terminal: start scripts/run with its input and output on one.\n"


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qh-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A blank in its path, as in a home folder's "my projects": every line the scripts run or
        # print must hold it.
        self.root = os.path.join(self.tmp, "my checkout")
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

    def fake_env(self, path=None, **fake):
        env = dict(os.environ, TMPDIR=self.scratch)
        env.pop("PYTHONPATH", None)
        env.pop("CMAKE_GENERATOR", None)  # the scripts' own choice is under test
        env.update({"FAKE_" + k.upper(): v for k, v in fake.items()})
        if path:
            env["PATH"] = path + os.pathsep + env["PATH"]
        return env

    def start(self, configured=True, as_user=(), path=None, terminal=("in", "out"), argv=None, **fake):
        """Starts scripts/run (or `argv`) with the standard streams named in `terminal` on a
        pseudo-terminal (raw, so its output reads as written) and the others on /dev/null (input)
        and a pipe (output); standard error is a pipe. `proc.out` is where its output is read."""
        # A build folder configured before is the usual case; one that is not means a first build.
        # None leaves the folder as the test made it.
        if configured:
            open(self.cache, "w").close()
        elif configured is not None and os.path.exists(self.cache):
            os.remove(self.cache)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        tty.setraw(slave)
        try:
            proc = subprocess.Popen([*as_user, *(argv or [os.path.join(self.root, "scripts", "run")])], cwd=self.project,
                                    env=self.fake_env(path, **fake),
                                    stdin=slave if "in" in terminal else subprocess.DEVNULL,
                                    stdout=slave if "out" in terminal else subprocess.PIPE, stderr=subprocess.PIPE)
        finally:
            os.close(slave)
        proc.out = master if "out" in terminal else proc.stdout.fileno()
        return proc

    def read(self, fd):
        """One read of `fd`; b"" at its end (a pseudo-terminal whose other side is closed says EIO)."""
        ready, _, _ = select.select([fd], [], [], 60)  # a guard against hanging, not a timing
        if not ready:
            return b""
        try:
            return os.read(fd, 4096)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            return b""

    def finish(self, proc):
        """The rest of the run's output and its standard error, once it has ended."""
        out = b""
        while chunk := self.read(proc.out):
            out += chunk
        _, err = proc.communicate(timeout=60)
        return out.decode(), err.decode()

    def run_script(self, configured=True, **fake):
        proc = self.start(configured, **fake)
        out, err = self.finish(proc)
        self.assertEqual(os.listdir(self.scratch), [])  # nothing is left in the temporary folder
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def stop(self, proc, release):
        """Ends a run a failed test left with its step waiting."""
        if proc.returncode is None:
            open(release, "w").close()
            proc.kill()
            proc.communicate(timeout=60)

    def read_until(self, proc, want):
        """Reads the run's output until it has given `want`, failing if it gives anything else or ends."""
        want, got = want.encode(), b""
        while len(got) < len(want):
            chunk = self.read(proc.out)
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
                self.read_until(proc, shown_before)
                open(release, "w").close()
                rest, err = self.finish(proc)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(rest, after + started)
                self.assertEqual(err, "")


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
            self.read_until(proc, "Installing missing packages: %s\n" % missing)
            open(release, "w").close()
            rest, err = self.finish(proc)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(rest, "Setting up %s\ninterface in %s\n" % (missing, self.project))
            with open(apt_log) as f:
                self.assertEqual(f.read(), "update -qq\ninstall -y -qq --no-install-recommends %s\n" % missing)
            os.remove(apt_log)

        with self.subTest("unprivileged"):
            proc = self.start(as_user=UNPRIVILEGED, path=bin_dir, missing=missing, apt_log=apt_log,
                              apt_wait=release)
            out, err = self.finish(proc)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(err, "Missing packages: %s\nRun as root: apt-get update && apt-get install -y %s\n"
                             % (missing, missing))
            self.assertEqual(out, "")
            self.assertFalse(os.path.exists(apt_log))

    def test_without_a_terminal_nothing_is_drawn(self):
        # Installing and building still show their progress wherever the output goes; then the
        # interface, which needs a terminal for both, does not start.
        cases = [
            ("no terminal", (), {"build_out": NOTHING_BUILT}, ""),
            ("output not to the terminal", ("in",), {"build_out": REBUILT}, REBUILDING + REBUILT),
            ("input not from the terminal", ("out",), {"build_out": NOTHING_BUILT}, ""),
        ]
        for name, terminal, fake, shown in cases:
            with self.subTest(name):
                proc = self.start(terminal=terminal, **fake)
                out, err = self.finish(proc)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(out, shown)
                self.assertEqual(err, NEEDS_TERMINAL)

    def test_help_and_unknown_options_do_nothing_else(self):
        # Every step of the scripts, and every program that installs or builds, only notes that it
        # ran; run and test start the steps' fakes, install-deps and build are the real ones.
        ran = os.path.join(self.tmp, "ran")
        os.makedirs(os.path.join(self.root, "tests", "integration"))
        for step in ("scripts/check-layers", "tests/integration/install-mcp-servers", "build/python/quillharbour.py"):
            self.write_script(os.path.join(self.root, step), "#!/bin/sh\necho %s >>%s\n" % (step, ran))
        for script in ("test", "build", "install-deps"):
            shutil.copy(os.path.join(SCRIPTS, script), os.path.join(self.root, "scripts", script))
        bin_dir, _ = self.fake_tools("cmake", "ninja", "apt-get")
        self.write_script(os.path.join(bin_dir, "dpkg-query"), FAKE_DPKG_QUERY)
        # What each usage must tell besides the options: where it builds, or what it installs.
        builds = {"run": os.path.join(self.root, "build"), "test": "build-asan/",
                  "build": os.path.join(self.root, "build"), "install-deps": "--test"}
        cases = [("run", ["-h"], 0), ("run", ["--help"], 0), ("test", ["-h"], 0), ("test", ["--help"], 0),
                 ("build", ["-h"], 0), ("build", ["--help"], 0), ("install-deps", ["-h"], 0),
                 ("install-deps", ["--help"], 0),
                 ("run", ["--verbose"], 64), ("run", ["my-project"], 64), ("run", ["--help", "now"], 64),
                 ("test", ["--quick"], 64), ("build", ["--quick"], 64), ("build", ["--help", "build"], 64),
                 ("install-deps", ["--quick"], 64)]
        for script, args, rc in cases:
            with self.subTest(script=script, args=args):
                self.logged(ran)  # what a failed case before left
                path = os.path.join(self.root, "scripts", script)
                proc = subprocess.run([path, *args], cwd=self.project, stdin=subprocess.DEVNULL,
                                      env=self.fake_env(bin_dir, tool_log=ran, dpkg_log=ran, apt_log=ran),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.returncode, rc)
                usage, other = (proc.stdout, proc.stderr) if rc == 0 else (proc.stderr, proc.stdout)
                self.assertTrue(usage.startswith("usage: %s [-h | --help]\n" % path), usage)
                self.assertIn("-h, --help", usage)
                self.assertIn(builds[script], usage)
                self.assertEqual(other, "")
                self.assertEqual(self.logged(ran), [])

    def test_a_folder_configured_for_make_is_built_again_for_ninja(self):
        # An earlier version configured for Make, whose check of an unchanged tree takes seconds:
        # the folder is configured anew (which needs its old cache gone) and said to build once more.
        bin_dir, _ = self.fake_tools("ninja")
        os.mkdir(os.path.join(self.root, "build", "CMakeFiles"))
        open(os.path.join(self.root, "build", "CMakeFiles", "Makefile.cmake"), "w").close()
        open(os.path.join(self.root, "build", "Makefile"), "w").close()
        with open(self.cache, "w") as f:
            f.write("CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n")
        proc = self.start(configured=None, path=bin_dir, build_out=REBUILT)
        out, err = self.finish(proc)
        self.assertEqual((proc.returncode, err), (0, ""))
        self.assertEqual(out, "Building quillharbour once more, for Ninja, which starts it quicker; this takes a few "
                              "minutes…\n" + REBUILT + "interface in %s\n" % self.project)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "build"))), ["Makefile", "python"])

    def real_build(self):
        """The real scripts/build in the checkout, with cmake (FAKE_CMAKE), ninja and ctest faked:
        the folder of the fakes and their log."""
        shutil.copy(os.path.join(SCRIPTS, "build"), os.path.join(self.root, "scripts", "build"))
        bin_dir, log = self.fake_tools("ninja", "ctest")
        self.write_script(os.path.join(bin_dir, "cmake"), FAKE_CMAKE)
        return bin_dir, log

    def spawn(self, argv, path, **fake):
        """Starts a script with its output in pipes and no input; `proc.out` as for `start`."""
        proc = subprocess.Popen(argv, cwd=self.project, env=self.fake_env(path, **fake), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.out = proc.stdout.fileno()
        return proc

    def test_a_build_folder_configured_for_another_checkout_is_configured_anew(self):
        # A copied or moved checkout, or a copied build folder: its build files run their commands in
        # the folders they were made for (or fail, those being gone), so the folder is configured
        # anew, said once, and nothing is written in the other checkout. This checkout under another
        # name (a link) is no other checkout.
        bin_dir, log = self.real_build()
        build = os.path.join(self.root, "build")
        original = os.path.join(self.tmp, "original")
        os.makedirs(os.path.join(original, "build"))
        open(os.path.join(original, "build", "build.ninja"), "w").close()
        moved = os.path.join(self.tmp, "moved away")
        link = os.path.join(self.tmp, "checkout link")
        os.symlink(self.root, link)
        jobs = subprocess.check_output(["nproc"], text=True).strip()
        configure = ["cmake -S %s -B %s -G Ninja -DPython_EXECUTABLE=%s -DQH_BUILD_TESTS=OFF"
                     % (self.root, build, shutil.which("python3")), "cmake --build %s -j%s" % (build, jobs),
                     "ninja in %s" % build]
        started = "interface in %s\n" % self.project

        def tree():
            return sorted((d, f, os.lstat(os.path.join(d, f)).st_mtime_ns)
                          for d, _, files in os.walk(original) for f in files)
        cases = [
            ("copied", {"source": original, "folder": os.path.join(original, "build")},
             "for the checkout in " + original),
            ("moved", {"source": moved, "folder": os.path.join(moved, "build")}, "for the checkout in " + moved),
            ("build folder copied", {"folder": os.path.join(self.root, "build-old")},
             "as the folder %s/build-old" % self.root),
            ("reached through a link", {"source": link, "folder": os.path.join(link, "build")}, None),
        ]
        for name, cache, elsewhere in cases:
            with self.subTest(name):
                self.logged(log)
                self.write_cache(**cache)
                before = tree()
                proc = self.start(configured=None, path=bin_dir, tool_log=log, ninja_out=REBUILT)
                out, err = self.finish(proc)
                self.assertEqual((proc.returncode, err), (0, ""))
                if elsewhere:
                    self.assertEqual(out, REBUILDING + "%s was configured %s: configuring it anew for %s, which builds "
                                     "all of it again (a few minutes).\n" % (build, elsewhere, self.root)
                                     + REBUILT + started)
                    self.assertEqual(self.logged(log), configure)
                else:
                    self.assertEqual(out, REBUILDING + REBUILT + started)
                    self.assertEqual(self.logged(log), ["ninja in %s" % build])
                # The next start finds the folder configured for this checkout.
                proc = self.start(configured=None, path=bin_dir, tool_log=log, ninja_out="ninja: no work to do.\n")
                self.assertEqual(self.finish(proc), (started, ""))
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(self.logged(log), ["ninja in %s" % build])
                self.assertEqual(tree(), before)
                self.assertFalse(os.path.exists(moved))

    def test_of_two_starts_at_once_one_builds_and_the_other_waits(self):
        # One installs, configures and builds while the other waits, saying so, then finds nothing
        # left to do; both reach the interface. scripts/build and scripts/test take the same lock
        # for the same folder, and a script that holds it starts scripts/build without it waiting
        # for its own caller.
        bin_dir, log = self.real_build()
        self.write_script(os.path.join(bin_dir, "clang++"), "#!/bin/sh\nexit 1\n")  # no fuzz stage
        shutil.copy(os.path.join(SCRIPTS, "test"), os.path.join(self.root, "scripts", "test"))
        os.makedirs(os.path.join(self.root, "tests", "integration"))
        for step in ("scripts/check-layers", "tests/integration/install-mcp-servers"):
            self.write_script(os.path.join(self.root, step), "#!/bin/sh\n")
        build = os.path.join(self.root, "build")
        started = "interface in %s\n" % self.project
        waits = "Waiting for another start or build of quillharbour in %s to end…\n" % build
        waiting = {"run": waits, "test": waits, "build": "Waiting for another build in %s to end…\n" % build}

        def launch(script, **fake):
            if script == "run":
                return self.start(configured=None, path=bin_dir, tool_log=log, **fake)
            argv = [os.path.join(self.root, "scripts", script)] + ([build, "-DQH_BUILD_TESTS=OFF"] if script == "build" else [])
            return self.spawn(argv, bin_dir, tool_log=log, **fake)
        for holder, waiter in [("run", "run"), ("run", "build"), ("run", "test"), ("test", "run")]:
            with self.subTest(holder=holder, waiter=waiter):
                # Not built yet: the first build, which takes longest.
                for old in ("build/CMakeCache.txt", "build/build.ninja", "build-asan"):
                    if os.path.isdir(os.path.join(self.root, old)):
                        shutil.rmtree(os.path.join(self.root, old))
                    elif os.path.exists(os.path.join(self.root, old)):
                        os.remove(os.path.join(self.root, old))
                release = os.path.join(self.tmp, "release-%s-%s" % (holder, waiter))
                first = launch(holder, ninja_out=REBUILT, ninja_wait=release)
                self.addCleanup(self.stop, first, release)
                self.read_until(first, (FIRST_BUILD if holder == "run" else "") + REBUILT)
                second = launch(waiter, ninja_out="ninja: no work to do.\n")
                self.addCleanup(self.stop, second, release)
                self.read_until(second, waiting[waiter])
                self.assertEqual(self.logged(log)[-1], "ninja in %s" % build)  # the waiting one ran nothing
                open(release, "w").close()
                first_out, first_err = self.finish(first)
                second_out, second_err = self.finish(second)
                self.assertEqual((first.returncode, second.returncode), (0, 0), first_err + second_err)
                # The waiting one ran nothing before the other's build had ended.
                after = self.logged(log)
                self.assertEqual(after[0], "ninja done", after)
                if holder == "run":
                    self.assertEqual(first_out, started)
                if waiter == "run":
                    self.assertEqual((second_out, second_err), (started, ""))
                    if holder == "run":
                        self.assertEqual(after, ["ninja done", "ninja in %s" % build])
                elif waiter == "build":
                    self.assertEqual((second_out, second_err), ("ninja: no work to do.\n", ""))

    def test_the_scripts_find_their_checkout_through_a_link(self):
        # Links on PATH, absolute, relative, or to another link: each script names the folders of
        # its own checkout, and the assistant starts.
        bin_dir, log = self.real_build()
        shutil.copy(os.path.join(SCRIPTS, "test"), os.path.join(self.root, "scripts", "test"))
        links = os.path.join(self.tmp, "links")
        os.mkdir(links)
        os.symlink(os.path.join(self.root, "scripts", "run"), os.path.join(links, "quillharbour"))
        os.symlink("quillharbour", os.path.join(links, "qh"))
        os.symlink(os.path.relpath(os.path.join(self.root, "scripts", "build"), links), os.path.join(links, "qh-build"))
        os.symlink(os.path.join(self.root, "scripts", "test"), os.path.join(links, "qh-test"))
        path = links + os.pathsep + bin_dir
        build = os.path.join(self.root, "build")
        for name, named in [("quillharbour", build), ("qh", build), ("qh-build", build), ("qh-test", self.root)]:
            with self.subTest(name):
                proc = subprocess.run([name, "--help"], cwd=self.project, env=self.fake_env(path, tool_log=log),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertIn(named, proc.stdout)
                self.assertEqual(self.logged(log), [])
        self.write_cache()
        for name in ("quillharbour", "qh"):
            with self.subTest("start", name=name):
                proc = self.start(configured=None, argv=[name], path=path, tool_log=log,
                                  ninja_out="ninja: no work to do.\n")
                self.assertEqual(self.finish(proc), ("interface in %s\n" % self.project, ""))
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(self.logged(log), ["ninja in %s" % build])

    def fake_tools(self, *names):
        """A folder of FAKE_TOOL programs under the given names, and the log they write to."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name in names:
            self.write_script(os.path.join(bin_dir, name), FAKE_TOOL)
        return bin_dir, os.path.join(self.scratch, "tools.log")

    def logged(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            lines = f.read().splitlines()
        os.remove(log)
        return lines

    def test_install_deps_asks_once_for_all_packages(self):
        # One dpkg-query for every package; the interpreter is asked for its headers only when
        # python3-dev is not installed, since that is all its answer can change.
        shutil.copy(os.path.join(SCRIPTS, "install-deps"), os.path.join(self.root, "scripts", "install-deps"))
        bin_dir, log = self.fake_tools("python3")
        self.write_script(os.path.join(bin_dir, "dpkg-query"), FAKE_DPKG_QUERY)
        self.write_script(os.path.join(bin_dir, "apt-get"), FAKE_APT_GET)
        dpkg_log, apt_log = os.path.join(self.tmp, "dpkg.log"), os.path.join(self.tmp, "apt.log")
        cases = [
            ("all installed", "", "0", 0, ""),
            ("an interpreter with headers of its own", "python3-dev", "0", 1, ""),
            ("the headers missing", "python3-dev", "1", 1, "python3-dev"),
        ]
        for name, missing, python_rc, python_runs, installed in cases:
            with self.subTest(name):
                proc = subprocess.run([os.path.join(self.root, "scripts", "install-deps")], capture_output=True,
                                      text=True, timeout=60,
                                      env=self.fake_env(bin_dir, missing=missing, python_rc=python_rc, tool_log=log,
                                                        dpkg_log=dpkg_log, apt_log=apt_log, apt_wait=self.tmp))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                queries = self.logged(dpkg_log)
                self.assertEqual(len(queries), 1, queries)
                self.assertIn(" cmake ninja-build ", queries[0])
                self.assertTrue(queries[0].endswith(" python3-dev"), queries[0])
                self.assertEqual(self.logged(log), ["python3 -"] * python_runs)
                self.assertEqual(self.logged(apt_log),
                                 ["update -qq", "install -y -qq --no-install-recommends " + installed] if installed else [])

    def write_cache(self, generator="Ninja", tests="OFF", python=None, failed=False, source=None, folder=None):
        """A cache as a configure by scripts/run leaves it, with its build files (older than it when
        that configure failed); configured for the checkout in `source` as the folder `folder`
        (these by default)."""
        files = os.path.join(self.root, "build", "build.ninja" if generator == "Ninja" else "Makefile")
        with open(self.cache, "w") as f:
            f.write("# This is the CMakeCache file.\n//Path to a program.\nPython_EXECUTABLE:FILEPATH=%s\n"
                    "QH_BUILD_TESTS:BOOL=%s\nCMAKE_CACHEFILE_DIR:INTERNAL=%s\nCMAKE_GENERATOR:INTERNAL=%s\n"
                    "CMAKE_HOME_DIRECTORY:INTERNAL=%s\n_Python_EXECUTABLE:INTERNAL=/usr/bin/python3\n"
                    % (python or shutil.which("python3"), tests, folder or os.path.dirname(self.cache), generator,
                       source or self.root))
        open(files, "w").close()
        cache_time = os.stat(self.cache).st_mtime_ns
        os.utime(files, ns=(cache_time, cache_time + (-10**9 if failed else 10**9)))

    def test_build_configures_only_when_the_values_changed(self):
        # A configure takes seconds; the build files re-run it themselves when a CMake file changes,
        # so it is needed only for a new folder, other values, or a configure that failed.
        shutil.copy(os.path.join(SCRIPTS, "build"), os.path.join(self.root, "scripts", "build"))
        bin_dir, log = self.fake_tools("cmake", "ninja")
        build = os.path.join(self.root, "build")
        python = shutil.which("python3")
        values = "-DPython_EXECUTABLE=%s -DQH_BUILD_TESTS=OFF" % python
        configure = "cmake -S %s -B %s %s" % (self.root, build, values)
        jobs = subprocess.check_output(["nproc"], text=True).strip()
        # Once configured for Ninja, it runs ninja itself, saving a start of cmake.
        ninja = "ninja in %s" % build
        compile_ = "cmake --build %s -j%s" % (build, jobs)
        cases = [
            ("configured with these values", {}, [ninja]),
            ("configured by an earlier version, for Make", {"generator": "Unix Makefiles"}, [compile_]),
            ("configured with other values", {"tests": "ON"}, [configure, compile_]),
            ("configured for another interpreter", {"python": "/opt/python/bin/python3"}, [configure, compile_]),
            ("its last configure failed", {"failed": True}, [configure, compile_]),
            ("a new folder", None, ["cmake -S %s -B %s -G Ninja %s" % (self.root, build, values), compile_]),
        ]
        for name, cache, commands in cases:
            with self.subTest(name):
                for old in ("build.ninja", "Makefile", "CMakeCache.txt"):
                    if os.path.exists(os.path.join(build, old)):
                        os.remove(os.path.join(build, old))
                if cache is not None:
                    self.write_cache(**cache)
                proc = subprocess.run([os.path.join(self.root, "scripts", "build"), build, "-DQH_BUILD_TESTS=OFF"],
                                      capture_output=True, text=True, timeout=60, env=self.fake_env(bin_dir, tool_log=log))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.logged(log), commands)

    def test_a_checkout_the_user_cannot_write(self):
        # The user may read the checkout, not write it: an up-to-date build starts without writing
        # anything; one that needs building says why it cannot and what to do instead.
        if os.geteuid() != 0:
            self.skipTest("needs root to make a checkout another user cannot write")
        shutil.copy(os.path.join(SCRIPTS, "build"), os.path.join(self.root, "scripts", "build"))
        bin_dir, log = self.fake_tools("cmake", "ninja")
        os.chmod(self.tmp, 0o755)
        os.chmod(self.scratch, 0o1777)
        build = os.path.join(self.root, "build")
        # The lines to paste, quoted as bash's printf %q quotes the blank in the checkout's path.
        quoted = self.root.replace(" ", "\\ ")
        cannot = ("quillharbour needs building, but you cannot write its checkout %s.\n"
                  "Build it as the checkout's owner with %s/scripts/run,\n%s"
                  "  PYTHONPATH=%s/build/python python3 -c 'import quillharbour; quillharbour.run()'\n")
        built = cannot % (self.root, quoted, "or start the module built there as it is with:\n", quoted)
        never_built = cannot % (self.root, quoted,
                                "or start a module built elsewhere, with its folder in PYTHONPATH:\n", quoted)
        started = "interface in %s\n" % self.project
        # The owner's interpreter lives in a home this user may not enter.
        denied = "ninja: error: stat(/home/owner/.pyenv/versions/3.12.1/include/python3.12/Python.h): Permission denied\n"
        cases = [
            ("up to date", "ninja: no work to do.\n", "0", True, 0, started, ""),
            ("a source changed", "[1/2] Building CXX object src/core/fs.cpp.o\n", "0", True, 1, "", built),
            ("cannot check", denied, "1", True, 0, started,
             "quillharbour could not check whether its build in %s is up to date:\n%sStarting it as it is.\n"
             % (build, denied)),
            ("not configured", "", "0", False, 1, "", built),
            ("never built", "", "0", False, 1, "", never_built),
        ]
        for name, ninja_out, ninja_rc, configured, rc, out, err in cases:
            with self.subTest(name):
                if name == "never built":
                    os.remove(os.path.join(build, "python", "quillharbour.py"))
                if configured:
                    # Built by its owner with an interpreter of their own, which this user may not find.
                    self.write_cache(python="/opt/owner/bin/python3")
                elif os.path.exists(self.cache):
                    os.remove(self.cache)

                def tree():
                    return sorted((d, f, os.lstat(os.path.join(d, f)).st_mtime_ns)
                                  for d, _, files in os.walk(self.root) for f in files)
                before = tree()
                proc = self.start(configured=None, as_user=UNPRIVILEGED, path=bin_dir, ninja_out=ninja_out,
                                  ninja_rc=ninja_rc, tool_log=log)
                got_out, got_err = self.finish(proc)
                self.assertEqual((proc.returncode, got_out, got_err), (rc, out, err))
                self.assertEqual(tree(), before)
                if err == built:
                    # The line works as pasted into a shell.
                    pasted = subprocess.run(["bash", "-c", err.splitlines()[-1]], cwd=self.project, env=self.fake_env(),
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual((pasted.returncode, pasted.stdout, pasted.stderr), (0, started, ""))
                # cmake neither configured nor built; ninja only looked, when there was a folder to look at.
                self.assertEqual(self.logged(log), ["ninja -n in %s" % build] if configured else [])


if __name__ == "__main__":
    unittest.main()
