"""The terminal layer on a real pseudo-terminal: the exact bytes of taking the terminal over and of
giving it back, the terminal attributes afterwards, events read through the poll (a bracketed
paste among them), and SIGTERM while raw mode is on. Also the whole module on a pseudo-terminal
that hangs up.

The driver (tests/tools/term_driver.cpp) takes the terminal over as run() does, draws "ready",
logs the events it reads to a file and gives the terminal back on "q".
"""
import fcntl
import glob
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fake_gemini_server import FakeGeminiServer  # noqa: E402

DRIVER = os.environ.get("QH_TERM_DRIVER", "")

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

    def test_a_second_signal_while_the_loop_is_held_gives_the_terminal_back_at_once(self):
        self.spawn()
        self.read_until(FIRST_FRAME)
        os.write(self.master, b"s")
        self.assertEqual(self.events(1), ["held"])
        # The first is left to the loop, which is not looking.
        self.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(self.proc.poll())
        self.assert_raw()
        self.assert_sigterm_ends_it_with_the_terminal_back()

    def test_ignored_sigterm_is_left_alone(self):
        # A signal the parent ignores stays ignored: the handler is installed only over defaults.
        self.spawn(ignore_sigterm=True)
        self.read_until(SETUP + FIRST_FRAME)
        self.proc.send_signal(signal.SIGTERM)
        os.write(self.master, b"q")
        self.assertEqual(self.proc.wait(GUARD_SECONDS), 0)


def module_path():
    try:
        import quillharbour
    except ImportError:
        return None
    return os.path.dirname(os.path.abspath(quillharbour.__file__))


@unittest.skipUnless(module_path(), "the quillharbour module is not built")
class ModuleOnPtyTest(unittest.TestCase):
    def test_a_hangup_saves_the_chat_and_ends_the_process_by_sighup(self):
        master, slave = os.openpty()
        set_size(master, 100, 30)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for sub in ("home", "config", "work"):
            os.mkdir(os.path.join(tmp.name, sub))
        gemini = FakeGeminiServer()
        self.addCleanup(gemini.close)
        env = {
            "QUILLHARBOUR_API_BASE": gemini.base_url,
            "GEMINI_API_KEY": "test-key",
            "XDG_CONFIG_HOME": os.path.join(tmp.name, "config"),
            "HOME": os.path.join(tmp.name, "home"),
            "PYTHONPATH": module_path(),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }
        proc = subprocess.Popen([sys.executable, "-c", "import quillharbour; quillharbour.run()"], stdin=slave,
                                stdout=slave, stderr=slave, env=env, cwd=os.path.join(tmp.name, "work"),
                                preexec_fn=make_controlling_terminal)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))

        output = b""

        def read_until(want):
            nonlocal output
            end = time.monotonic() + GUARD_SECONDS
            while want not in output:
                left = end - time.monotonic()
                if left <= 0:
                    self.fail("waited in vain for %r; got %r" % (want, output[-2000:]))
                if select.select([master], [], [], left)[0]:
                    output += os.read(master, 65536)

        read_until(b"Ready")
        os.write(master, b"hello\r")
        read_until(b"Echo: hello")
        # The window is closed: every later write to the terminal fails.
        os.close(master)
        self.assertEqual(proc.wait(GUARD_SECONDS), -signal.SIGHUP)

        files = glob.glob(os.path.join(tmp.name, "config", "quillharbour", "sessions", "*.json"))
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            self.assertEqual(json.load(f)["messages"], [{"User": "hello"}, {"Status": "Thinking..."},
                                                    {"Assistant": "Echo: hello"}])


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
