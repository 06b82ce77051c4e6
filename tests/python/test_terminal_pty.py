"""The terminal layer on a real pseudo-terminal: the exact bytes of taking the terminal over and of
giving it back, the terminal attributes afterwards, events read through the poll (a bracketed
paste among them), and signals while raw mode is on. Also the whole module on a pseudo-terminal:
one that hangs up, two signals in a row during the save, SIGQUIT where core files are allowed, the
process's dumpable flag, and what root sees of the key when a user who is not root runs it.

The driver (tests/tools/term_driver.cpp) takes the terminal over as run() does, draws "ready",
logs the events it reads to a file and gives the terminal back on "q".
"""
import fcntl
import glob
import json
import os
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fake_gemini_server import FakeGeminiServer  # noqa: E402

DRIVER = os.environ.get("QH_TERM_DRIVER", "")
SCRIPTED_MCP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration", "scripted_mcp_server.py")

SETUP = (b"\x1b[?1049h"
         b"\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"
         b"\x1b[?2004h")
FIRST_FRAME = b"\x1b[?25l\x1b[1;1H\x1b[0mready"
RESTORE = (b"\x1b[?1049l"
           b"\x1b[?2004l"
           b"\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
           b"\x1b[?25h")

# Guards against a hung driver; never reached when things work.
GUARD_SECONDS = 20


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def make_controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def fill_output(slave_path):
    """Fills what the terminal holds for its reader, which reads nothing from now on (a stalled
    link): the program's next write finds no room. Written through a descriptor of our own, so
    the program's stay as they are."""
    fd = os.open(slave_path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        # Until a write finds no room even after the kernel has moved what it holds along.
        while True:
            try:
                while True:
                    os.write(fd, b"x" * 4096)
            except BlockingIOError:
                pass
            time.sleep(0.05)
            try:
                os.write(fd, b"x")
            except BlockingIOError:
                return
    finally:
        os.close(fd)


# How long a signal may take to end the program while its terminal takes nothing; far more than
# the leaving needs, and far less than a program held in a write would take (never).
STALLED_END_SECONDS = 10


@unittest.skipUnless(DRIVER and os.access(DRIVER, os.X_OK), "QH_TERM_DRIVER not built")
class TerminalOnPtyTest(unittest.TestCase):
    def setUp(self):
        self.master, self.slave = os.openpty()
        set_size(self.master, 80, 24)
        self.before = termios.tcgetattr(self.slave)
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "events")
        self.proc = None
        self.output = b""

    def spawn(self, ignore_sigterm=False):
        def prepare():
            make_controlling_terminal()
            if ignore_sigterm:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
        self.proc = subprocess.Popen([DRIVER, self.log], stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, preexec_fn=prepare)

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)
        self.tmp.cleanup()

    def read_until(self, want):
        end = time.monotonic() + GUARD_SECONDS
        while want not in self.output:
            left = end - time.monotonic()
            if left <= 0:
                self.fail("waited in vain for %r; got %r" % (want, self.output))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                self.output += os.read(self.master, 4096)

    def events(self, count):
        end = time.monotonic() + GUARD_SECONDS
        while True:
            lines = []
            if os.path.exists(self.log):
                with open(self.log) as f:
                    # Only whole lines: the driver may be halfway through writing the last one.
                    lines = f.read().split("\n")[:-1]
            if len(lines) >= count or time.monotonic() > end:
                return lines
            time.sleep(0.01)

    def assert_raw(self):
        lflag = termios.tcgetattr(self.slave)[3]
        for flag in (termios.ECHO, termios.ICANON, termios.ISIG, termios.IEXTEN):
            self.assertFalse(lflag & flag)

    def test_setup_events_and_restore(self):
        self.spawn()
        self.read_until(FIRST_FRAME)
        self.assertEqual(self.output, SETUP + FIRST_FRAME)
        self.assert_raw()

        # A key, an arrow, the wheel, a lone Esc settled by the poll's wait, then a resize.
        os.write(self.master, b"a\x1b[A\x1b[<64;10;5M")
        self.assertEqual(self.events(3), ["char 97 0", "up 0", "mouse 0 9 4"])
        os.write(self.master, b"\x1b")
        self.assertEqual(self.events(4)[3:], ["esc"])
        set_size(self.master, 100, 30)
        self.assertEqual(self.events(5)[4:], ["resize 100x30"])
        # A bracketed paste in two writes is one event; the keys inside it are text, and an Esc held
        # past the Esc wait may still be the start of the end marker or, as here, text.
        os.write(self.master, b"\x1b[200~one\r\nq\x03\x1b")
        time.sleep(0.1)
        os.write(self.master, b"x\x1b[201~")
        self.assertEqual(self.events(6)[5:], ["paste one\\x0d\\x0aq\\x03\\x1bx"])

        os.write(self.master, b"q")
        self.read_until(RESTORE)
        self.assertEqual(self.proc.wait(GUARD_SECONDS), 0)
        self.assertEqual(self.output, SETUP + FIRST_FRAME + RESTORE)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)

    def assert_sigterm_ends_it_with_the_terminal_back(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(GUARD_SECONDS), -signal.SIGTERM)
        self.read_until(RESTORE)
        self.assertEqual(self.output, SETUP + FIRST_FRAME + RESTORE)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)

    def test_sigterm_in_raw_mode_gives_the_terminal_back(self):
        self.spawn()
        self.read_until(FIRST_FRAME)
        self.assert_raw()
        self.assert_sigterm_ends_it_with_the_terminal_back()

    def test_signals_wait_for_a_held_loop_until_the_bound_then_give_the_terminal_back_at_once(self):
        self.held_loop_then_signals(stalled=False)

    def test_past_the_bound_a_signal_ends_a_held_loop_while_the_terminal_takes_nothing(self):
        # The last resort must not wait on the terminal before it has killed anything.
        self.held_loop_then_signals(stalled=True)

    def held_loop_then_signals(self, stalled):
        self.spawn()
        self.read_until(FIRST_FRAME)
        os.write(self.master, b"m")
        server = int(self.events(1)[0].split()[1])
        self.addCleanup(lambda: None if gone(server) else os.kill(server, signal.SIGKILL))
        os.write(self.master, b"s")
        self.assertEqual(self.events(2)[1:], ["held"])
        temp = self.log + ".tmp"
        self.assertTrue(os.path.exists(temp))
        if stalled:
            fill_output(os.ttyname(self.slave))
        # The first is left to the loop, which is not looking; the next ones wait for it, as a save
        # would be waited for.
        first = time.monotonic()
        # The second is sent once a thread has taken the first: sent together, each may be taken by
        # a thread of its own, and which handler runs first is then up to the scheduler.
        self.proc.send_signal(signal.SIGHUP)
        wait_until_taken(self, self.proc.pid, signal.SIGHUP)
        self.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(self.proc.poll())
        self.assert_raw()
        self.assertTrue(os.path.exists(temp))
        # Past the bound a signal gives the terminal back at once and takes the temporary file along;
        # the process still ends by the first one.
        if stalled:
            # One, well past the bound: a further one would be handled on another thread.
            time.sleep(max(0.0, first + 3.5 - time.monotonic()))
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STALLED_END_SECONDS)
            except subprocess.TimeoutExpired:
                self.fail("still running %d s after a signal past the bound" % STALLED_END_SECONDS)
        else:
            time.sleep(max(0.0, first + 3 - time.monotonic()))
            deadline = time.monotonic() + GUARD_SECONDS
            while self.proc.poll() is None and time.monotonic() < deadline:
                self.proc.send_signal(signal.SIGTERM)
                time.sleep(0.05)
        self.assertEqual(self.proc.wait(GUARD_SECONDS), -signal.SIGHUP)
        if not stalled:
            self.read_until(RESTORE)
            self.assertEqual(self.output, SETUP + FIRST_FRAME + RESTORE)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)
        self.assertFalse(os.path.exists(temp))
        # The server's group was stopped before the end: nothing of it outlives the process.
        deadline = time.monotonic() + GUARD_SECONDS
        while not gone(server) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(gone(server), "the MCP server is left running")

    def test_ignored_sigterm_is_left_alone(self):
        # A signal the parent ignores stays ignored: the handler is installed only over defaults.
        self.spawn(ignore_sigterm=True)
        self.read_until(SETUP + FIRST_FRAME)
        self.proc.send_signal(signal.SIGTERM)
        os.write(self.master, b"q")
        self.assertEqual(self.proc.wait(GUARD_SECONDS), 0)


def wait_until_taken(case, pid, sig):
    """Waits until no thread of `pid` has `sig` pending for the process any more, then a little
    longer, so that the thread that took it is well inside its handler."""
    deadline = time.monotonic() + GUARD_SECONDS
    while time.monotonic() < deadline:
        with open("/proc/%d/status" % pid) as f:
            pending = int(next(line for line in f if line.startswith("ShdPnd:")).split()[1], 16)
        if not pending & (1 << (sig - 1)):
            time.sleep(0.1)
            return
        time.sleep(0.005)
    case.fail("signal %d still pending after %d s" % (sig, GUARD_SECONDS))


def gone(pid):
    """True once the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:  # reaped before the open or between the open and the read
        return True


def lingering_server(case):
    """The entry of an MCP server that outlives the end of its input, so that only the leaving
    stops it, and a function that gives its pid once it has started."""
    tmp = tempfile.TemporaryDirectory()
    case.addCleanup(tmp.cleanup)
    pid_file = os.path.join(tmp.name, "server-pid")
    script = {"startup": [{"pid": pid_file}], "tools/list": [{"result": {"tools": []}}, {"hang": True}]}

    def started_pid():
        with open(pid_file) as f:
            server = int(f.read())
        case.addCleanup(lambda: None if gone(server) else os.kill(server, signal.SIGKILL))
        return server
    return [{"name": "lingering", "command": sys.executable, "args": [SCRIPTED_MCP, json.dumps(script)]}], started_pid


def assert_server_ends(case, pid):
    deadline = time.monotonic() + GUARD_SECONDS
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    case.assertTrue(gone(pid), "the MCP server is left running")


def module_path():
    try:
        import quillharbour
    except ImportError:
        return None
    return os.path.dirname(os.path.abspath(quillharbour.__file__))


class ModuleOnPty:
    """One Python process running the module on a pseudo-terminal of its own, in a fresh home,
    configuration and working folder."""

    def __init__(self, case, gemini, code="import quillharbour; quillharbour.run()", preexec=None, key="test-key",
                 user=None, servers=None):
        self.case = case
        master, slave = os.openpty()
        self.master = master
        self.slave_path = os.ttyname(slave)
        set_size(master, 100, 30)
        tmp = tempfile.TemporaryDirectory()
        case.addCleanup(tmp.cleanup)
        self.root = tmp.name
        for sub in ("home", "config", "work"):
            os.mkdir(os.path.join(self.root, sub))
        if servers is not None:
            os.mkdir(os.path.join(self.root, "config", "quillharbour"))
            with open(os.path.join(self.root, "config", "quillharbour", "mcp_servers.json"), "w") as f:
                json.dump({"servers": servers}, f)
        self.work = os.path.join(self.root, "work")
        env = {
            "QUILLHARBOUR_API_BASE": gemini.base_url,
            "GEMINI_API_KEY": key,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "HOME": os.path.join(self.root, "home"),
            "PYTHONPATH": module_path(),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }
        argv = [sys.executable, "-c", code]
        if user is not None:
            # Run by `user` (uid and gid alike): the folders and the terminal are the user's, and the
            # module is a copy the user can read.
            env["PYTHONPATH"] = os.path.join(self.root, "module")
            os.mkdir(env["PYTHONPATH"], 0o755)
            for built in glob.glob(os.path.join(module_path(), "quillharbour*")):
                shutil.copy(built, env["PYTHONPATH"])
            os.chmod(self.root, 0o755)
            for sub in ("home", "config", "work"):
                os.chown(os.path.join(self.root, sub), user, user)
            os.fchown(slave, user, -1)
            argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv

        def prepare():
            make_controlling_terminal()
            if preexec:
                preexec()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                     env=env, cwd=self.work, preexec_fn=prepare)
        os.close(slave)
        case.addCleanup(self.close)
        self.output = b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def read_until(self, want, since=0):
        """Reads until `want` shows at or after offset `since` of the output; returns the offset
        just past it."""
        end = time.monotonic() + GUARD_SECONDS
        while self.output.find(want, since) < 0:
            left = end - time.monotonic()
            if left <= 0:
                self.case.fail("waited in vain for %r; got %r" % (want, self.output[-2000:]))
            if select.select([self.master], [], [], left)[0]:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:  # the process is gone and the terminal with it
                    self.case.fail("the terminal closed before %r; got %r" % (want, self.output[-2000:]))
        return self.output.find(want, since) + len(want)

    def chat(self):
        self.read_until(b"Ready")
        os.write(self.master, b"hello\r")
        self.read_until(b"Echo: hello")

    def hold_a_reply(self, gemini):
        """Sends "again" after chat(); its reply is held back until the returned event is set."""
        hold = threading.Event()
        self.case.addCleanup(hold.set)
        gemini.push_text("late", hold=hold)
        os.write(self.master, b"again\r")
        deadline = time.monotonic() + GUARD_SECONDS
        while gemini.request_count() < 2:
            self.case.assertLess(time.monotonic(), deadline, "the second request never came")
            time.sleep(0.01)
        return hold

    def sessions_dir(self):
        return os.path.join(self.root, "config", "quillharbour", "sessions")

    def assert_chat_saved(self):
        files = glob.glob(os.path.join(self.sessions_dir(), "*.json"))
        self.case.assertEqual(len(files), 1)
        with open(files[0]) as f:
            self.case.assertEqual(json.load(f)["messages"], [{"User": "hello"}, {"Status": "Thinking..."},
                                                             {"Assistant": "Echo: hello"}])


@unittest.skipUnless(module_path(), "the quillharbour module is not built")
class ModuleOnPtyTest(unittest.TestCase):
    def setUp(self):
        self.gemini = FakeGeminiServer()
        self.addCleanup(self.gemini.close)

    def test_a_hangup_saves_the_chat_and_ends_the_process_by_sighup(self):
        module = ModuleOnPty(self, self.gemini)
        module.chat()
        # The window is closed: every later write to the terminal fails.
        os.close(module.master)
        module.master = None
        self.assertEqual(module.proc.wait(GUARD_SECONDS), -signal.SIGHUP)
        module.assert_chat_saved()

    def test_a_second_signal_right_after_the_first_waits_for_the_save(self):
        # A service manager sending SIGTERM then SIGHUP, a script sending two.
        for gap in (0, 0.001, 0.005):
            for attempt in range(6):
                with self.subTest(gap=gap, attempt=attempt):
                    module = ModuleOnPty(self, self.gemini)
                    module.chat()
                    module.proc.send_signal(signal.SIGTERM)
                    if gap:
                        time.sleep(gap)
                    module.proc.send_signal(signal.SIGHUP)
                    # By the first one it took: two pending at once are taken lowest number first.
                    self.assertIn(module.proc.wait(GUARD_SECONDS), (-signal.SIGTERM, -signal.SIGHUP))
                    module.assert_chat_saved()
                    self.assertEqual([n for n in os.listdir(module.sessions_dir()) if ".tmp." in n], [])
                    module.close()

    def test_a_signal_while_leaving_waits_until_the_mcp_servers_are_stopped(self):
        # A reply in flight keeps the worker busy, and the server outlives the end of its input:
        # only the leaving stops it, and that takes a while after the terminal is given back.
        def second_signal_a_second_later(module):
            module.proc.send_signal(signal.SIGTERM)
            time.sleep(1)
            module.proc.send_signal(signal.SIGHUP)

        def signal_after_a_quit(module):
            os.write(module.master, b"\x1b")  # cancels; the reply stays in flight
            module.read_until(b"Cancelled.")
            os.write(module.master, b"\x03")  # quits
            module.read_until(RESTORE)
            module.proc.send_signal(signal.SIGTERM)

        for leave in (second_signal_a_second_later, signal_after_a_quit):
            with self.subTest(leave.__name__):
                gemini = FakeGeminiServer()
                self.addCleanup(gemini.close)
                servers, server_pid = lingering_server(self)
                module = ModuleOnPty(self, gemini, servers=servers)
                module.chat()
                server = server_pid()
                hold = module.hold_a_reply(gemini)

                leave(module)
                self.assertEqual(module.proc.wait(GUARD_SECONDS), -signal.SIGTERM)
                files = glob.glob(os.path.join(module.sessions_dir(), "*.json"))
                self.assertEqual(len(files), 1)
                with open(files[0]) as f:
                    self.assertEqual(json.load(f)["messages"][:4], [{"User": "hello"}, {"Status": "Thinking..."},
                                                                    {"Assistant": "Echo: hello"}, {"User": "again"}])
                assert_server_ends(self, server)
                hold.set()

    def test_a_signal_saves_and_ends_while_the_terminal_takes_nothing(self):
        # A stalled link: the terminal stops reading, and a resize makes the next frame wait for it.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            for busy in (False, True):
                with self.subTest(signal=sig.name, busy=busy):
                    self.signal_on_a_stalled_terminal(sig, busy)

    def signal_on_a_stalled_terminal(self, sig, busy):
        gemini = FakeGeminiServer()
        self.addCleanup(gemini.close)
        # Busy: a reply held back, and a server that only the leaving stops.
        servers, server_pid = lingering_server(self) if busy else (None, None)
        module = ModuleOnPty(self, gemini, servers=servers)
        module.chat()
        if busy:
            server = server_pid()
            module.hold_a_reply(gemini)
        fill_output(module.slave_path)
        set_size(module.master, 90, 25)
        time.sleep(0.3)  # the frame for the new size finds no room
        module.proc.send_signal(sig)
        try:
            status = module.proc.wait(STALLED_END_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after %s" % (STALLED_END_SECONDS, sig.name))
        self.assertEqual(status, -sig)
        files = glob.glob(os.path.join(module.sessions_dir(), "*.json"))
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            messages = json.load(f)["messages"]
        said = [{"User": "hello"}, {"Status": "Thinking..."}, {"Assistant": "Echo: hello"}]
        self.assertEqual(messages[:4], said + [{"User": "again"}] if busy else said)
        if busy:
            assert_server_ends(self, server)
        module.close()

    def test_run_returns_once_the_worker_of_a_quit_session_has_ended(self):
        # The host may exit as soon as run() returns; a worker still inside the HTTP and TLS
        # libraries would then race their clean-up at exit. A quit while a reply is held back.
        code = ("import os, quillharbour; quillharbour.run(); "
                "open('threads', 'w').write(str(len(os.listdir('/proc/self/task'))))")
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                gemini = FakeGeminiServer()
                self.addCleanup(gemini.close)
                module = ModuleOnPty(self, gemini, code=code)
                module.chat()
                module.hold_a_reply(gemini)
                os.write(module.master, b"\x1b")  # stops waiting; the request stays in flight
                module.read_until(b"Cancelled.")
                os.write(module.master, b"\x03")  # quits
                self.assertEqual(module.proc.wait(GUARD_SECONDS), 0)
                with open(os.path.join(module.work, "threads")) as f:
                    self.assertEqual(f.read(), "1", "a thread of the session outlived run()")
                self.assertEqual(gemini.request_count(), 2)
                module.close()

    def test_the_process_stays_non_dumpable_so_sigquit_writes_no_core_file(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()

        def allow_core_files():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        module = ModuleOnPty(self, self.gemini, preexec=allow_core_files)
        module.chat()
        module.proc.send_signal(signal.SIGQUIT)
        # The raw status: the kernel marks a process whose core it dumped, wherever core_pattern
        # sends it (a file in the working folder here when the pattern is a plain name).
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            pid, status = os.waitpid(module.proc.pid, os.WNOHANG)
            if pid or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertTrue(pid, "the process did not end")
        module.proc.returncode = -signal.SIGQUIT if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(os.WTERMSIG(status), signal.SIGQUIT)
        self.assertFalse(os.WCOREDUMP(status))
        if not pattern.startswith("|") and "/" not in pattern:
            self.assertEqual(os.listdir(module.work), [])
        module.assert_chat_saved()

    def test_run_leaves_the_process_non_dumpable(self):
        # The key stays in memory after run() returns, so the process stays out of reach too.
        code = ("import ctypes, quillharbour; quillharbour.run(); "
                "open('dumpable', 'w').write(str(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0)))")  # PR_GET_DUMPABLE
        module = ModuleOnPty(self, self.gemini, code=code)
        module.read_until(b"Ready")
        os.write(module.master, b"\x03")
        self.assertEqual(module.proc.wait(GUARD_SECONDS), 0)
        with open(os.path.join(module.work, "dumpable")) as f:
            self.assertEqual(f.read(), "0")


NOBODY = 65534


@unittest.skipUnless(module_path(), "the quillharbour module is not built")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root, to run as another user and look on")
class KeyRunByAnotherUserTest(unittest.TestCase):
    """The module run by a user who is not root, who cannot open the process's own /proc/<pid>/mem
    once it is non-dumpable; root looks at what the process shows of itself."""
    KEY = "qh-first-key-5e1a"
    NEW_KEY = "qh-later-key-93c0"

    def setUp(self):
        self.gemini = FakeGeminiServer()
        self.addCleanup(self.gemini.close)

    def assert_key_out_of_proc(self, pid):
        proc = "/proc/%d" % pid
        with open(proc + "/status") as f:
            self.assertIn("\nUid:\t%d\t%d\t%d\t%d\n" % ((NOBODY,) * 4), f.read())
        # Non-dumpable: its files are root's, out of reach of every other program of the user (the
        # folder itself keeps showing the user, for ps).
        for name in ("environ", "mem"):
            self.assertEqual(os.stat(os.path.join(proc, name)).st_uid, 0, name)
        with open(proc + "/environ", "rb") as f:
            environ = f.read()
        self.assertIn(b"XDG_CONFIG_HOME=", environ)
        for text in ("GEMINI_API_KEY", self.KEY, self.NEW_KEY):
            self.assertNotIn(text.encode(), environ)

    def assert_key_sent_but_not_inherited(self, module, key):
        # The model runs `env`: its result goes back in the next request, sent with the key.
        self.gemini.push_calls([("run_command", {"command": "env"})])
        self.gemini.push_text("Looked around.")
        os.write(module.master, b"look around\r")
        module.read_until(b"Looked around.")
        result = [json.dumps(request["contents"][-1]) for _, request in self.gemini.requests
                  if any("functionResponse" in part for part in request["contents"][-1]["parts"])][0]
        self.assertIn("XDG_CONFIG_HOME=", result)
        for text in ("GEMINI_API_KEY", self.KEY, self.NEW_KEY):
            self.assertNotIn(text, result)
        self.assertEqual(set(self.gemini.keys), {key})

    def test_the_key_is_out_of_proc_environ_and_still_sent(self):
        module = ModuleOnPty(self, self.gemini, key=self.KEY, user=NOBODY)
        module.read_until(b"Ready")
        self.assert_key_out_of_proc(module.proc.pid)
        self.assert_key_sent_but_not_inherited(module, self.KEY)

    def test_a_key_set_for_a_second_run_is_kept_out_as_well(self):
        # The second run reads its key with the process already non-dumpable.
        code = ("import os, quillharbour; quillharbour.run(); os.environ['GEMINI_API_KEY'] = %r; quillharbour.run()"
                % self.NEW_KEY)
        module = ModuleOnPty(self, self.gemini, code=code, key=self.KEY, user=NOBODY)
        first_ready = module.read_until(b"Ready")
        os.write(module.master, b"\x03")
        given_back = module.read_until(b"\x1b[?1049l", since=first_ready)
        module.read_until(b"Ready", since=given_back)
        self.assert_key_out_of_proc(module.proc.pid)
        self.assert_key_sent_but_not_inherited(module, self.NEW_KEY)


class NoTerminalTest(unittest.TestCase):
    @unittest.skipUnless(DRIVER and os.access(DRIVER, os.X_OK), "QH_TERM_DRIVER not built")
    def test_no_controlling_terminal_fails_raw_mode_and_changes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = subprocess.run([DRIVER, os.path.join(tmp, "events")], stdin=subprocess.DEVNULL,
                                  capture_output=True, start_new_session=True, timeout=GUARD_SECONDS)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout, b"raw: No such device or address (os error 6)\n")


if __name__ == "__main__":
    unittest.main()
