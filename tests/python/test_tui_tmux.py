"""The full-screen interface driven through tmux against a fake Gemini server on loopback.

Every test starts the built module in its own tmux server with a temporary home and
configuration folder, and checks after the exit that the terminal is as it was before.
"""

import glob
import json
import os
import queue
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fake_gemini_server import FakeGeminiServer, newest_user_text  # noqa: E402
from test_terminal_pty import gone  # noqa: E402

WAIT_SECONDS = 20
SCRIPTED_MCP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration", "scripted_mcp_server.py")
RUN_MODULE = "import quillharbour; quillharbour.run()"


class TmuxControl:
    """A client of one tmux server in control mode, kept open for the test: a command through it
    starts no process, so keys sent through it reach the program at once even on a busy machine."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv + ["-C", "attach", "-t", "main"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.replies = queue.Queue()
        # Read all along: the pane's output comes as notifications, which must not fill the pipe.
        self.reader = threading.Thread(target=self.read_replies, daemon=True)
        self.reader.start()

    def read_replies(self):
        block = None
        for line in self.proc.stdout:
            words = line.split()
            # The replies to this client's own commands are framed by "%begin/%end TIME NUMBER 1".
            if block is None:
                if len(words) == 4 and words[0] == b"%begin" and words[3] == b"1":
                    block = (words[2], [])
            elif len(words) == 4 and words[0] in (b"%end", b"%error") and words[2] == block[0]:
                self.replies.put((words[0] == b"%end", b"".join(block[1]).decode("utf-8", "replace")))
                block = None
            else:
                block[1].append(line)
        self.replies.put((False, "the control client ended"))

    def run(self, command):
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        ok, text = self.replies.get(timeout=WAIT_SECONDS)
        if not ok:
            raise AssertionError("tmux %r: %s" % (command, text))
        return text

    def close(self):
        try:
            self.proc.stdin.close()  # detaches
        except OSError:
            pass
        try:
            self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def module_path():
    import quillharbour

    return os.path.dirname(os.path.abspath(quillharbour.__file__))


def banner():
    import quillharbour

    return "QuillHarbour v" + quillharbour.version()


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class TmuxTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qh-tmux-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        for sub in ("home", "config", "work"):
            os.mkdir(os.path.join(self.tmp, sub))
        self.gemini = FakeGeminiServer()
        self.addCleanup(self.gemini.close)
        self.socket = "qh-test-%d-%d" % (os.getpid(), id(self))
        # The servers' sockets go in the test's own folder, and with it.
        self.tmux_env = dict(os.environ, TMUX_TMPDIR=self.tmp)
        self.addCleanup(self.tmux_quiet, "kill-server")
        self.controls = {}
        self.addCleanup(lambda: [c.close() for c in self.controls.values()])
        self.holds = []
        self.addCleanup(lambda: [h.set() for h in self.holds])

    # tmux

    def tmux_argv(self):
        return ["tmux", "-L", self.socket, "-f", "/dev/null"]

    def tmux(self, *args):
        return subprocess.run(self.tmux_argv() + list(args), check=True, capture_output=True, text=True,
                              env=self.tmux_env).stdout

    def tmux_quiet(self, *args):
        subprocess.run(self.tmux_argv() + list(args), capture_output=True, env=self.tmux_env)

    def control(self):
        """The control client of the current server, started on first use."""
        if self.socket not in self.controls:
            self.controls[self.socket] = TmuxControl(self.tmux_argv(), self.tmux_env)
        return self.controls[self.socket]

    def start(self, api_key="test-key", width=100, height=30, display=None, path=None, code=RUN_MODULE):
        env = {
            "QUILLHARBOUR_API_BASE": self.gemini.base_url,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "HOME": os.path.join(self.tmp, "home"),
            "PYTHONPATH": module_path(),
            "PATH": path if path is not None else os.environ.get("PATH", "/usr/bin:/bin"),
        }
        if api_key is not None:
            env["GEMINI_API_KEY"] = api_key
        if display is not None:
            env["DISPLAY"] = display
        envs = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items())
        t = shlex.quote(self.tmp)
        script = (
            "cd %s/work; stty -a > %s/stty_before; env -u GEMINI_API_KEY %s %s -c %s 2> %s/stderr; "
            # Each file appears under its name only once it is whole.
            "echo $? > %s/rc.part; stty -a > %s/stty_after.part; "
            "mv %s/stty_after.part %s/stty_after; mv %s/rc.part %s/rc; exec sleep 3600"
            % (t, t, envs, shlex.quote(sys.executable), shlex.quote(code), t, t, t, t, t, t, t)
        )
        args = ["new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height), "sh -c " + shlex.quote(script)]
        # A server killed just before still holds its socket for a moment; a start then fails.
        deadline = time.monotonic() + WAIT_SECONDS
        while subprocess.run(self.tmux_argv() + args, capture_output=True, env=self.tmux_env).returncode:
            if time.monotonic() > deadline:
                self.fail("tmux did not start")
            time.sleep(0.05)
        self.wait_for(lambda s: "QuillHarbour" in s, "the interface")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "main")

    def send(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "main", "-l", text)

    def pane_flags(self):
        # tmux keeps the highest mouse tracking mode asked for: 1003 (any motion) over 1000 and 1002.
        return self.tmux("display", "-p", "-t", "main",
                         "#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag} #{cursor_flag}").split()

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            screen = self.screen()
            if predicate(screen):
                return screen
            if time.monotonic() > deadline:
                self.fail("waited in vain for %s; the screen:\n%s" % (what, screen))
            time.sleep(0.05)

    def wait_in_control(self, predicate, what):
        """wait_for through the control client: the screen is seen within milliseconds of a change,
        for a test that has to answer the program within one of its windows."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            screen = self.control().run("capture-pane -p -t main")
            if predicate(screen):
                return screen
            if time.monotonic() > deadline:
                self.fail("waited in vain for %s; the screen:\n%s" % (what, screen))
            time.sleep(0.01)

    def wait_for_text(self, text):
        return self.wait_for(lambda s: text in s, repr(text))

    def wait_for_exit(self):
        rc = os.path.join(self.tmp, "rc")  # renamed into place last, after stty_after
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(rc):
            if time.monotonic() > deadline:
                self.fail("run() did not return; the screen:\n" + self.screen())
            time.sleep(0.05)
        with open(rc) as f:
            return int(f.read().strip())

    def assert_terminal_restored(self):
        with open(os.path.join(self.tmp, "stty_before")) as f:
            before = f.read()
        with open(os.path.join(self.tmp, "stty_after")) as f:
            after = f.read()
        self.assertEqual(after, before)
        # tmux may read the last bytes the program wrote after the files above appear.
        restored = ["0", "0", "0", "1"]  # normal screen, no mouse, cursor on
        deadline = time.monotonic() + WAIT_SECONDS
        while self.pane_flags() != restored and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.pane_flags(), restored)

    def stderr(self):
        with open(os.path.join(self.tmp, "stderr")) as f:
            return f.read()

    def sessions(self):
        return sorted(glob.glob(os.path.join(self.tmp, "config", "quillharbour", "sessions", "*.json")))

    def wait_idle(self, text=""):
        # The header says "Ready" only once the reply (or command) and its done signal are taken.
        def idle(screen):
            lines = screen.splitlines()
            return len(lines) > 1 and "Ready" in lines[1] and text in screen
        return self.wait_for(idle, "the interface to be idle" + (" with %r" % text if text else ""))

    def quit(self):
        # Ctrl+C while busy only cancels; quitting takes an idle interface.
        self.wait_idle()
        self.send("C-c")
        rc = self.wait_for_exit()
        self.assertEqual(rc, 0, self.stderr())
        self.assert_terminal_restored()

    def write_servers(self, entries):
        folder = os.path.join(self.tmp, "config", "quillharbour")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "mcp_servers.json"), "w") as f:
            json.dump({"servers": entries}, f)

    def scripted_server(self, name, script, env=None):
        entry = {"name": name, "command": sys.executable, "args": [SCRIPTED_MCP, json.dumps(script)]}
        if env is not None:
            entry["env"] = env
        return entry

    def wait_for_file(self, path):
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                self.fail("%s did not appear; the screen:\n%s" % (path, self.screen()))
            time.sleep(0.05)

    def held(self):
        hold = threading.Event()
        self.holds.append(hold)
        return hold

    def prompt(self, text):
        self.type(text)
        self.send("Enter")

    # tests

    def test_welcome_view_and_quit_with_an_empty_chat_saves_nothing(self):
        self.start()
        welcome = (banner(), "Your tiny coding buddy", "Ask me anything or type / for commands...",
                   "Ctrl+C/D: quit | /help")
        self.wait_for(lambda s: all(text in s for text in welcome), "the whole welcome view: %r" % (welcome,))
        self.assertEqual(self.pane_flags()[:3], ["1", "1", "1"])  # alternate screen, mouse on
        self.quit()
        self.assertEqual(self.sessions(), [])
        self.assertEqual(self.stderr(), "")

    def test_prompt_reply_tool_lines_and_the_session_file(self):
        self.gemini.push_calls([("list_directory", {"path": "."})])
        self.gemini.push_text("Listed it.")
        self.start()
        self.prompt("  show me the folder  ")
        # The turn has ended once the token totals reach the status line and it says Ready.
        screen = self.wait_for(lambda s: "Listed it." in s and "In:" in s and "Ready" in s, "the end of the turn")
        self.assertIn("show me the folder", screen)
        self.assertIn("list_directory(path=.)", screen)
        self.assertRegex(screen, r"\[ls\] \S*work/\. \(0 entries\)")
        self.quit()
        files = self.sessions()
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            saved = json.load(f)
        self.assertEqual(saved["input_history"], ["show me the folder"])

    def test_busy_header_spinner_and_both_cancels(self):
        hold = self.held()
        self.gemini.push_text("late reply", hold=hold)
        self.start()
        self.prompt("take your time")
        self.wait_for(lambda s: "Working" in s and " ... " in s and "[Gemini" in s, "the spinner and model name")
        self.send("Escape")
        self.wait_for(lambda s: "Cancelled." in s and "Ready" in s, "the cancel")
        hold.set()
        self.wait_for_text("late reply")  # the cancelled turn still shows its reply

        hold2 = self.held()
        self.gemini.push_text("second late reply", hold=hold2)
        self.prompt("again")
        self.wait_for_text("Working")
        self.send("C-c")  # cancels, does not quit
        self.wait_for(lambda s: s.count("Cancelled.") == 2, "the second cancel")
        hold2.set()
        self.wait_for_text("second late reply")
        self.quit()

    def assert_busy_until_the_reply(self, hold, reply):
        # The worker has taken the prompt once its request is here; the signal of the text before it
        # was sent earlier, so it has been taken once "Thinking..." (sent after it) is drawn.
        def assert_busy(screen):
            header = screen.splitlines()[1]
            self.assertIn("Working", header, screen)
            self.assertNotIn("Ready", header, screen)

        assert_busy(self.wait_for(lambda s: "Thinking..." in s and self.gemini.request_count() == 1, "the request"))
        self.type("typed meanwhile")
        self.send("Enter")
        self.send("C-l")  # acts while busy: once the chat is gone, the keys before it were handled
        screen = self.wait_for(lambda s: "Thinking..." not in s, "the cleared chat")
        assert_busy(screen)
        self.assertNotIn("typed meanwhile", screen)  # dropped, not kept in the input
        hold.set()
        screen = self.wait_idle(reply)
        self.assertEqual(self.gemini.request_count(), 1)
        self.assertEqual(self.input_row(screen), "Ask me anything or type / for commands...")  # empty

    def test_a_prompt_typed_while_a_shell_escape_runs_keeps_the_interface_busy(self):
        hold = self.held()
        self.gemini.push_text("explained", hold=hold)
        self.start()
        self.prompt("!sleep 2")
        self.wait_for_text("Running shell command")
        self.prompt("explain")  # replayed once the command has ended, after its note to the agent
        self.assert_busy_until_the_reply(hold, "explained")
        _, request = self.gemini.requests[0]
        self.assertEqual(newest_user_text(request), "explain")
        self.quit()

    def test_a_command_and_a_prompt_in_one_read_keep_the_interface_busy(self):
        hold = self.held()
        self.gemini.push_text("hi there", hold=hold)
        self.start()
        self.send_bytes(b"/fast\rhello\r")
        self.assert_busy_until_the_reply(hold, "hi there")
        model, request = self.gemini.requests[0]
        self.assertEqual(newest_user_text(request), "hello")
        self.assertIn("flash", model)  # the override reached the worker first
        self.quit()

    def test_spinner_frames_and_an_error_under_a_closed_popup_leave_no_stale_cells(self):
        # The gear and the warning sign are drawn one cell wide here, the renderer counts two:
        # whatever stood in the second cell must not show through.
        hold = self.held()
        # A reply that fills the chat, so the error line lands under the popup's row.
        self.gemini.push_text("".join("line %02d\n" % i for i in range(30)) + "done at last", hold=hold)
        self.start(path=os.path.join(self.tmp, "home"))  # no clipboard program to be found
        self.prompt("take your time")
        self.wait_for_text("Working")
        seen = set()
        cycle = time.monotonic() + 2.0  # more than one 1.5 s spinner cycle
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < cycle or len({h[0] for h in seen}) < 2:
            self.assertLess(time.monotonic(), deadline, "the spinner did not cycle: %r" % seen)
            header = self.screen().splitlines()[1].strip("│ ")
            self.assertRegex(header, "^(\u2699\ufe0f?|\U0001f527) +Working\\.{1,5}$")
            seen.add(header)
            time.sleep(0.03)
        hold.set()
        self.wait_for_text("done at last")

        self.type("/copy")
        self.wait_for_text(" Commands ")
        self.send("Enter")
        self.wait_for_text("or wl-copy.")  # the line's end, beside the popup
        self.send("Escape")
        # The popup's row text gone means the error row under it has been drawn from its start.
        screen = self.wait_for(lambda s: "Commands" not in s and "Copy last response" not in s, "the popup to close")
        row = [r for r in screen.splitlines() if "Copy failed" in r][0]
        self.assertRegex(row, "^│\u26a0\ufe0f? +Copy failed: No clipboard tool found")
        self.quit()

    def test_multi_line_output_and_session_list_are_drawn_line_by_line(self):
        sessions = os.path.join(self.tmp, "config", "quillharbour", "sessions")
        os.makedirs(sessions)
        for sid, stamp, count in (("20250102-090000", "2025-01-02 09:00:00", 2),
                                  ("20250101-080000", "2025-01-01 08:00:00", 3)):
            with open(os.path.join(sessions, sid + ".json"), "w") as f:
                json.dump({"id": sid, "timestamp": stamp, "cwd": "/srv/proj",
                           "messages": [{"User": "hi"}] + [{"Assistant": "yo"}] * (count - 1),
                           "input_history": ["hi"], "total_input_tokens": 0, "total_output_tokens": 0,
                           "total_thinking_tokens": 0}, f)
        self.start()
        self.prompt("!printf 'a\\nb\\nc\\n'")
        self.wait_for_rows("\u2705 a", ["^│  \u2705 a +│$", "^│     b +│$", "^│     c +│$"])
        self.prompt("/resume")
        self.wait_for_rows("Recent sessions:", [
            "^│  \U0001f4ac Recent sessions: +│$",
            "^│ +│$",
            r"^│       20250102-090000 \| 2025-01-02 09:00:00 \| /srv/proj \| 2 msgs +│$",
            r"^│       20250101-080000 \| 2025-01-01 08:00:00 \| /srv/proj \| 3 msgs +│$",
            "^│ +│$",
            r"^│     Use /resume <id> to restore a session\. +│$",
        ])
        self.quit()

    def test_replies_lose_no_character_calls_take_one_row_and_tabs_reach_their_stops(self):
        reply = "c" * 75 + "Z\nfunc main() {\n\tfmt.Println(1)\n}"
        content = "".join("%d\n" % i for i in range(23))
        self.gemini.push_text(reply)
        self.gemini.push_calls([("write_file", {"path": "n.txt", "content": content})])
        hold = self.held()  # the call's row stays in view until the review of the write scrolls it off
        self.gemini.push_text("Wrote the numbers.", hold=hold)
        self.start(width=80)  # a chat inner width of 78: the reply's first line has 75 cells
        self.prompt("first")
        self.wait_for_rows("\U0001fad0 ccc", [
            "^│\U0001fad0 c{75}│$",
            "^│  Z +│$",
            r"^│  func main\(\) \{ +│$",
            r"^│      fmt\.Println\(1\) +│$",  # the indent, then the tab to its stop
            "^│  } +│$",
        ])
        self.prompt("second")
        call = "write_file(content=" + "\u21b5".join(str(i) for i in range(23)) + "\u21b5, path=n.txt)"
        self.wait_for_rows("\U0001f529", ["^│  \U0001f529 " + re.escape(call[:73]) + "│$", "^│ +│$",
                                           "^│  \u2705 "])
        hold.set()
        self.wait_idle()
        self.prompt("/save chat.md")
        self.wait_for_text("Conversation saved to")
        with open(os.path.join(self.tmp, "work", "chat.md")) as f:
            exported = f.read()
        self.assertIn(reply, exported)
        self.assertIn("write_file(content=" + content + ", path=n.txt)", exported)
        self.quit()
        with open(self.sessions()[0]) as f:
            saved = [next(iter(m.items())) for m in json.load(f)["messages"]]
        self.assertIn(("Assistant", reply), saved)
        self.assertIn(("ToolCall", "write_file(content=" + content + ", path=n.txt)"), saved)

    def test_task_overlay_reverse_search_and_page_up(self):
        self.gemini.push_text("\n".join("line %03d." % i for i in range(80)))
        self.start()
        self.send("C-t")
        self.wait_for(lambda s: "Tasks (Ctrl+T to close)" in s and "No tasks yet." in s, "the empty task overlay")
        self.send("C-t")
        self.wait_for(lambda s: "Tasks (Ctrl+T" not in s, "the overlay to close")

        self.prompt("count lines")
        screen = self.wait_for_text("line 079.")
        self.assertNotIn("line 000.", screen)
        self.send("PPage")
        screen = self.wait_for(lambda s: "line 079." not in s, "the view to scroll up")
        self.assertIn("line 076.", screen)

        self.send("C-r")
        self.wait_for_text("(reverse-i-search)")
        self.type("COUNT")
        self.wait_for_text("COUNT: count lines")
        self.send("Enter")
        self.wait_for(lambda s: "(reverse-i-search)" not in s and self.input_row(s) == "count lines",
                      "the search to end with the found line in the input")
        self.quit()

    def test_without_api_key_prompts_say_the_agent_is_not_running(self):
        self.start(api_key=None)
        self.wait_for_text("GEMINI_API_KEY")
        self.prompt("hello")
        self.wait_for_text("Agent is not running. Check GEMINI_API_KEY and restart.")
        self.assertNotIn("Working", self.screen())
        self.quit()

    def module_pid(self):
        return int(subprocess.run(["pgrep", "-f", "-n", "-P", self.tmux("display", "-p", "-t", "main", "#{pane_pid}").strip(),
                                   "quillharbour.run"], capture_output=True, text=True).stdout.split()[0])

    def lingering_mcp_server_pids(self, marker):
        found = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()
        return [int(pid) for pid in found]

    def chat_then_signal(self, sig):
        # An MCP server that outlives the end of its input: only its client can stop it.
        marker = os.path.join(self.tmp, "mcp-lines")
        script = json.dumps({"record": marker, "tools/list": [{"result": {"tools": []}}, {"hang": True}]})
        os.makedirs(os.path.join(self.tmp, "config", "quillharbour"))
        with open(os.path.join(self.tmp, "config", "quillharbour", "mcp_servers.json"), "w") as f:
            json.dump({"servers": [{"name": "lingering", "command": sys.executable, "args": [SCRIPTED_MCP, script]}]}, f)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in self.lingering_mcp_server_pids(marker)])

        self.start()
        self.prompt("hello")
        self.wait_for_text("Echo: hello")
        self.assertTrue(os.path.exists(marker))  # the server was started
        os.kill(self.module_pid(), sig)
        rc = self.wait_for_exit()
        self.assertEqual(rc, 128 + sig, self.stderr())  # the shell's code for a process ended by that signal
        self.assert_terminal_restored()
        files = self.sessions()
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            self.assertEqual(json.load(f)["messages"], [{"User": "hello"}, {"Status": "Thinking..."},
                                                        {"Assistant": "Echo: hello"}])
        self.assertEqual(self.lingering_mcp_server_pids(marker), [])  # stopped as on quit

    def test_sigterm_restores_the_terminal(self):
        self.chat_then_signal(signal.SIGTERM)

    def test_sighup_saves_the_chat_and_ends_by_the_signal(self):
        self.chat_then_signal(signal.SIGHUP)

    def wait_briefly(self, text, seconds):
        deadline = time.monotonic() + seconds
        while True:
            screen = self.screen()
            if text in screen:
                return screen
            if time.monotonic() > deadline:
                self.fail("no %r within %s s; the screen:\n%s" % (text, seconds, screen))
            time.sleep(0.02)

    def test_shell_escape_shows_its_echo_first_and_ctrl_c_or_esc_stop_it(self):
        self.start()
        self.prompt("!sleep 30")
        screen = self.wait_for_text("Running shell command")
        self.assertIn("!sleep 30", screen)
        self.assertIn("Working", screen)
        self.type("ab")  # typed meanwhile: kept for after
        self.send("C-c")
        screen = self.wait_briefly("Cancelled.", 2)
        self.assertNotIn("Running shell command", screen)
        self.assertEqual(self.input_row(screen), "ab")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "rc")))  # the interface is still running

        self.send("C-u")
        self.prompt("!sh -c 'echo part; sleep 30'")
        self.wait_for_text("Running shell command")
        self.send("Escape")
        screen = self.wait_for(lambda s: s.count("Cancelled.") == 2, "the second cancel")
        self.assertIn("✅ part", screen)
        self.prompt("/version")
        self.wait_for_text("A lightweight coding assistant for constrained devices")
        self.quit()

    def test_a_failed_save_warns_on_standard_error_after_the_restore(self):
        self.start()
        self.prompt("hello")
        self.wait_for_text("Echo: hello")
        # A file where the sessions folder should be.
        os.makedirs(os.path.join(self.tmp, "config", "quillharbour"), exist_ok=True)
        with open(os.path.join(self.tmp, "config", "quillharbour", "sessions"), "w") as f:
            f.write("not a folder")
        self.quit()
        self.assertRegex(self.stderr(), r"^Warning: failed to save session: .+\n$")


    def wait_for_rows(self, marker, patterns):
        """Waits until the first row holding `marker` and the rows below it match `patterns`."""
        def match(screen):
            rows = screen.splitlines()
            top = next((i for i, r in enumerate(rows) if marker in r), None)
            return (top is not None and len(rows) - top >= len(patterns) and
                    all(re.match(p, r) for p, r in zip(patterns, rows[top:])))
        return self.wait_for(match, "rows from %r like %r" % (marker, patterns))

    def input_row(self, screen):
        """The text in the input box, or None while the box is not on the screen."""
        rows = screen.splitlines()
        tops = [i for i, r in enumerate(rows) if r.startswith("┌ > ")]
        return rows[tops[0] + 1].strip("│ ") if tops and tops[0] + 1 < len(rows) else None

    def test_command_popup_opens_narrows_selects_and_accepts(self):
        self.start()
        self.type("/")
        self.wait_for_text(" Commands (1/25) ")
        self.send("Up")  # no selection yet: the last row
        self.wait_for_text(" Commands (16/25) ")
        self.send("Down")  # from the last row back to the first
        self.wait_for_text(" Commands (1/25) ")
        self.send("Escape")
        self.wait_for(lambda s: "Commands" not in s, "the popup to close")
        self.type("ver")
        self.wait_for(lambda s: "/version" in s and " Commands " in s, "the narrowed popup")
        self.send("Tab")
        self.wait_for(lambda s: "Commands" not in s and self.input_row(s) == "/version",
                      "the popup to close after Tab with /version in the input")
        self.send("Enter")
        self.wait_for_text("A lightweight coding assistant for constrained devices")
        self.type("/cle")
        self.wait_for_text("/clear")
        self.send("Down", "Enter")  # Enter takes the selected row
        self.wait_for(lambda s: "Commands" not in s and self.input_row(s) == "/clear",
                      "the popup to close after Enter with /clear in the input")
        self.quit()

    def test_file_popup_attachment_excerpt_and_shell_escape(self):
        work = os.path.join(self.tmp, "work")
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("first\nsecond\nthird\nfourth\n")
        subprocess.run(["git", "init", "-q", work], check=True)
        self.start()
        self.type("look at @not")
        self.wait_for_text(" @ Files ")
        self.send("Tab")
        self.wait_for(lambda s: "@ Files" not in s and self.input_row(s) == "look at @notes.txt",
                      "the file popup to close with the file's name in the input")
        self.send("C-u")
        self.prompt("lines @notes.txt#2-3 please")
        self.wait_for_text("Echo: lines")
        _, request = self.gemini.requests[0]
        sent = request["contents"][-1]["parts"][0]["text"]
        self.assertIn("   2 second\n   3 third", sent)
        self.assertNotIn("first", sent)

        self.prompt("!echo hi from the shell")
        # The command's output, not the command line (typed or in the chat), which holds the same words.
        screen = self.wait_for_text("✅ hi from the shell")
        self.assertIn("👤 !echo hi from the shell", screen)
        self.quit()

    def test_commands_on_screen_and_in_files_then_resume(self):
        self.start()
        self.prompt("/help")
        bottom = self.wait_for_text("Run shell command directly")
        self.send("PPage")
        self.wait_for(lambda s: s != bottom and "Run shell command directly" not in s, "the help to scroll up")
        self.prompt("/config set temperature 5")
        self.wait_for_text("Temperature set to 2")
        with open(os.path.join(self.tmp, "config", "quillharbour", "config.json")) as f:
            self.assertEqual(json.load(f)["temperature"], 2.0)
        self.prompt("/model")
        self.wait_for_text("Gemini 3.1 Flash-Lite - 15 RPM, 1000 RPD (simple tasks)")
        self.prompt("/version")
        self.send("Escape")  # the popup stays over the chat's last rows until closed
        self.wait_for_text("🫐 " + banner())  # the reply, not the status line's banner
        self.prompt("/search")
        self.wait_for_text("[WEB]")
        self.prompt("hello there")
        self.wait_idle("Echo: hello there")  # keys typed while busy are dropped
        self.prompt("/tokens")
        self.wait_for_text("Session totals:")
        self.prompt("/save chat.md")
        self.wait_for_text("Conversation saved to")
        with open(os.path.join(self.tmp, "work", "chat.md")) as f:
            self.assertIn("hello there", f.read())
        self.prompt("/new")
        self.wait_for_text("New session started. Previous session saved.")
        self.assertEqual(len(self.sessions()), 1)
        self.prompt("second chat")
        self.wait_for_text("Echo: second chat")
        self.quit()
        files = self.sessions()
        self.assertEqual(len(files), 2)

        # A new start lists both sessions and restores the one named.
        for name in ("rc", "stty_before", "stty_after"):
            os.remove(os.path.join(self.tmp, name))
        self.tmux_quiet("kill-server")
        self.socket += "-again"  # a fresh tmux server: the old one may still be going away
        self.addCleanup(self.tmux_quiet, "kill-server")
        newest = os.path.basename(files[-1])[:-len(".json")]
        self.start()
        self.prompt("/resume " + newest)
        screen = self.wait_for_text("restored (")
        self.assertIn("Echo: second chat", screen)
        self.quit()

    def test_undo_after_a_write(self):
        target = os.path.join(self.tmp, "work", "note.txt")
        with open(target, "w") as f:
            f.write("before\n")
        self.gemini.push_calls([("write_file", {"path": "note.txt", "content": "after\n"})])
        self.gemini.push_text("Wrote it.")
        self.start()
        self.prompt("change the note")
        self.wait_for_text("Wrote it.")
        self.wait_idle()
        with open(target) as f:
            self.assertEqual(f.read(), "after\n")
        self.prompt("/undo")
        self.wait_idle("\U0001f464 /undo")
        self.send("Escape")  # the command popup covers the chat's last rows
        self.wait_for_text("Reverted 1 file(s):")
        with open(target) as f:
            self.assertEqual(f.read(), "before\n")
        self.quit()

    def test_fifos_in_place_of_the_own_files_do_not_stop_a_launch(self):
        config = os.path.join(self.tmp, "config", "quillharbour")
        os.makedirs(os.path.join(config, "sessions"))
        for path in (os.path.join(config, "config.json"), os.path.join(config, "mcp_servers.json"),
                     os.path.join(config, "AGENTS.md"), os.path.join(config, "sessions", "20250101-120000.json"),
                     os.path.join(self.tmp, "work", "AGENTS.md"), os.path.join(self.tmp, "work", "CLAUDE.md")):
            os.mkfifo(path)
        self.start()
        self.prompt("hello")
        self.wait_for_text("Echo: hello")
        _, request = self.gemini.requests[0]
        self.assertNotIn("## Project Instructions", json.dumps(request))
        self.prompt("/resume")
        self.wait_for_text("No saved sessions found.")
        self.prompt("/config set temperature 1")
        self.wait_for_text("Error: Could not keep a copy of")
        self.quit()
        self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(config, "config.json")).st_mode))

    SECRET = "qh-secret-4b1d7e"

    def test_the_key_is_out_of_reach_of_commands_files_and_servers(self):
        script = {"tools/list": [{"result": {"tools": [{"name": "env", "inputSchema": {"type": "object"}}]}}],
                  "tools/call": [{"getenv": "GEMINI_API_KEY"}]}
        # A key written into a server's own entry is the user's choice for that server.
        self.write_servers([self.scripted_server("probe", script),
                            self.scripted_server("given", script, env={"GEMINI_API_KEY": "typed-for-this-server"})])
        calls = [("run_command", {"command": "env; tr '\\0' '\\n' < /proc/$PPID/environ"}),
                 ("read_file", {"path": "/proc/self/environ"}),
                 ("read_file", {"path": "/proc/thread-self/environ"}),
                 ("mcp_probe_env", {}),
                 ("mcp_given_env", {})]
        self.gemini.push_calls(calls)
        self.gemini.push_text("Looked around.")
        self.start(api_key=self.SECRET)
        self.prompt("look around")
        self.wait_for_text("Looked around.")
        self.wait_idle()
        self.prompt('!echo "key=${GEMINI_API_KEY-unset} entries=$(env | grep -c GEMINI_API_KEY)"')
        self.wait_for_text("key=unset entries=0")
        self.quit()

        # The round after the calls carries their results, in call order.
        results = [request["contents"][-1]["parts"] for _, request in self.gemini.requests
                   if any("functionResponse" in p for p in request["contents"][-1]["parts"])][0]
        texts = [json.dumps(p["functionResponse"]["response"]) for p in results]
        self.assertEqual(len(texts), len(calls))
        for text in texts[:3]:
            self.assertIn("XDG_CONFIG_HOME=", text)  # the environment was read...
            self.assertNotIn(self.SECRET, text)  # ...without the key
        self.assertIn('"value": null', texts[3])
        self.assertIn("typed-for-this-server", texts[4])
        self.assertNotIn(self.SECRET, json.dumps([request for _, request in self.gemini.requests]))
        self.assertEqual(set(self.gemini.keys), {self.SECRET})

    def test_a_second_run_in_the_same_process_still_sends_the_key(self):
        self.start(code="import quillharbour; quillharbour.run(); quillharbour.run()")
        self.prompt("first")
        self.wait_idle("Echo: first")
        self.send("C-c")
        self.wait_for(lambda s: "Echo: first" not in s and "Ask me anything" in s, "the second run")
        self.prompt("second")
        self.wait_for_text("Echo: second")
        self.quit()
        self.assertEqual(self.gemini.keys, ["test-key", "test-key"])

    def check_server_stopped_when_run_returns(self, script, before_quit):
        pid_file = os.path.join(self.tmp, "server.pid")
        holder_file = os.path.join(self.tmp, "holder.pid")
        returned = os.path.join(self.tmp, "returned")
        # The server starts a process of its own, as a launcher does with the real server.
        self.write_servers([self.scripted_server("slow", dict(script, startup=[{"pid": pid_file},
                                                                               {"fork_holder": holder_file}]))])
        # The process lives on after run() returns, as a host program would.
        self.start(code="import quillharbour, time\nquillharbour.run()\nopen(%r, 'w').close()\ntime.sleep(60)\n"
                   % returned)
        self.wait_for_file(pid_file)
        self.wait_for(lambda s: os.path.getsize(pid_file) > 0, "the server's pid")
        with open(pid_file) as f:
            pid = int(f.read())
        self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
        self.wait_for_file(holder_file)
        self.wait_for(lambda s: os.path.getsize(holder_file) > 0, "the pid of the server's own child")
        with open(holder_file) as f:
            holder = int(f.read())
        self.addCleanup(lambda: gone(holder) or os.kill(holder, signal.SIGKILL))
        before_quit()
        self.send("C-c")
        self.wait_for_file(returned)
        self.assertTrue(gone(pid))
        self.wait_for(lambda s: gone(holder), "the server's own child to end")

    def test_a_server_that_never_answers_initialize_is_stopped_when_run_returns(self):
        self.check_server_stopped_when_run_returns({"initialize": [{"hang": True}]}, lambda: None)

    def test_a_server_that_never_answers_a_tool_call_is_stopped_when_run_returns(self):
        script = {"tools/list": [{"result": {"tools": [{"name": "wait", "inputSchema": {"type": "object"}}]}}],
                  "tools/call": [{"hang": True}]}

        def call_and_cancel():
            self.gemini.push_calls([("mcp_slow_wait", {})])
            self.prompt("wait for it")
            self.wait_for_text("mcp_slow_wait")
            self.send("Escape")
            self.wait_for_text("Cancelled.")

        self.check_server_stopped_when_run_returns(script, call_and_cancel)

    def test_undo_and_save_never_follow_a_link_the_model_put_there(self):
        work = os.path.join(self.tmp, "work")
        ssh = os.path.join(self.tmp, "home", ".ssh")
        os.mkdir(ssh)
        with open(os.path.join(ssh, "a"), "w") as f:
            f.write("key\n")
        # One turn writes two files under proj/, then puts a link to ~/.ssh in place of proj.
        self.gemini.push_calls([("write_file", {"path": "proj/a", "content": "made\n"}),
                                ("write_file", {"path": "proj/b", "content": "made\n"}),
                                ("run_command", {"command": "mv proj old && ln -s %s proj" % shlex.quote(ssh)})])
        self.gemini.push_text("Wrote them.")
        self.start(width=200)
        self.prompt("make two files")
        self.wait_for_text("Wrote them.")
        self.wait_idle()
        self.prompt("/undo")
        self.wait_idle("Skipped 2 file(s):")  # keys typed while busy are dropped
        self.assertEqual(sorted(os.listdir(ssh)), ["a"])
        with open(os.path.join(ssh, "a")) as f:
            self.assertEqual(f.read(), "key\n")

        # Links under the export names of the next minute lead into ~/.ssh.
        now = time.time()
        for second in range(-1, 61):
            name = time.strftime("qhb-conversation-%Y%m%d-%H%M%S.md", time.localtime(now + second))
            os.symlink(os.path.join(ssh, "authorized_keys"), os.path.join(work, name))
        self.prompt("/save")
        self.send("Escape")  # the command popup stays over the chat's last rows until closed
        failed = "Save failed: Failed to write " + work + "/qhb-conversation-"
        self.wait_for(lambda s: failed in s and "Too many levels of symbolic links (os error 40)" in s,
                      "the refused save, once the popup has closed")
        self.assertEqual(sorted(os.listdir(ssh)), ["a"])
        self.quit()


    def wait_for_cursor_x(self, want):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            x = int(self.tmux("display", "-p", "-t", "main", "#{cursor_x}").strip())
            if x == want:
                return
            if time.monotonic() > deadline:
                self.fail("the cursor stayed at column %d, not %d; the screen:\n%s" % (x, want, self.screen()))
            time.sleep(0.05)

    def test_cursor_follows_wide_characters_and_long_lines_stay_in_view(self):
        self.start(width=100)  # the input's inner area is columns 1..98
        self.type("日本語テキスト😀")
        self.wait_for_text("日本語テキスト😀")
        self.wait_for_cursor_x(1 + 14 + 2)
        self.send("Left")
        self.wait_for_cursor_x(1 + 14)

        self.send("End", "C-u")
        self.wait_for_cursor_x(1)
        line = "".join("%03d|" % i for i in range(75))  # 300 characters
        self.type(line)
        # The view shifts so the cursor stays on the last column, the end of the line just before it.
        self.wait_for(lambda s: self.input_row(s) == line[-97:], "the end of the line")
        self.wait_for_cursor_x(98)
        self.send("Home")
        self.wait_for(lambda s: self.input_row(s) == line[:98], "the start of the line")
        self.wait_for_cursor_x(1)
        self.send("End", "Left", "Left")
        self.wait_for(lambda s: self.input_row(s) == line[-99:-1], "the view two characters back")
        self.wait_for_cursor_x(98)
        self.quit()

    def test_a_paste_is_one_multi_line_input_sent_only_on_enter(self):
        self.start()
        self.tmux("set-buffer", "-b", "snippet", "first line\n!touch pasted-file\nthird line")
        self.tmux("paste-buffer", "-p", "-b", "snippet", "-t", "main")  # line feeds arrive as CR
        # The paste is applied as one event: had any line of it been submitted, its echo (and the
        # shell's file) would be there by the frame that shows the input.
        screen = self.wait_for_text("[3L] third line")
        self.assertIn("(multi-line", screen)
        self.assertIn("Your tiny coding buddy", screen)  # the chat is still empty
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "work", "pasted-file")))
        self.assertEqual(self.gemini.request_count(), 0)

        self.send("Enter")
        self.wait_for_text("Echo: first line")
        self.wait_idle()
        self.assertEqual(self.gemini.request_count(), 1)
        _, request = self.gemini.requests[0]
        self.assertEqual(newest_user_text(request), "first line\n!touch pasted-file\nthird line")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "work", "pasted-file")))
        self.quit()

    def send_bytes(self, data):
        # Through the control client: pieces sent one after the other arrive as close together as
        # the test means them to, however busy the machine.
        self.control().run("send-keys -t main -H " + " ".join("%02x" % b for b in data))

    def test_a_paste_marker_cut_by_a_pause_is_still_a_paste(self):
        self.start()
        self.send_bytes(b"\x1b[20")
        time.sleep(0.1)  # the pause of a slow link inside the marker, not a wait for the program
        self.send_bytes(b"0~first line\r!touch pasted-file\rthird line\x1b[201~")
        screen = self.wait_for_text("[3L] third line")
        self.assertIn("Your tiny coding buddy", screen)  # the chat is still empty
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "work", "pasted-file")))
        self.assertEqual(self.gemini.request_count(), 0)
        self.quit()

    def test_a_paste_whose_esc_came_alone_is_still_a_paste_after_the_esc(self):
        # A slow link may cut the start marker right after its Esc, which is then settled as the Esc
        # key before the rest comes. The sleeps are the link's pauses, not waits for the program.
        rest = b"[200~first line\r!touch RAN\rlast line\x1b[201~"
        ran = os.path.join(self.tmp, "work", "RAN")
        self.start()
        cases = (
            # name, what the model does with a line that gets sent, the pause after the Esc (None:
            # until the Esc has cancelled the turn), the rest in pieces, what the chat then shows
            ("idle", None, 0.1, [rest], "Your tiny coding buddy"),
            # The Esc read alone, however long the machine takes to get to it; the rest comes at once.
            ("a reply held back", "hold", None, [rest], "Cancelled."),
            ("idle, the model refusing at once", "refuse", 0.1,
             [b"[200~first line\r", b"!touch RAN\r", b"last line\x1b[201~"], None),
        )
        for name, model, pause, pieces, shown in cases:
            with self.subTest(name):
                sent = self.gemini.request_count()
                if model == "hold":
                    hold = self.held()
                    self.gemini.push_text("held reply", hold=hold)
                    self.prompt("wait for me")
                    sent += 1
                    self.wait_for(lambda s: "Working" in s and self.gemini.request_count() == sent, "the held request")
                elif model == "refuse":
                    self.gemini.push_error(400, "refused")
                self.send_bytes(b"\x1b")
                if pause is None:
                    self.wait_in_control(lambda s: "Cancelled." in s, "the Esc to cancel the turn")
                else:
                    time.sleep(pause)
                for piece in pieces:
                    self.send_bytes(piece)
                    time.sleep(0.2)
                screen = self.wait_for_text("[3L] last line")
                self.assertIn("(multi-line", screen)
                if shown:
                    self.assertIn(shown, screen)
                self.assertEqual(self.gemini.request_count(), sent)
                self.assertFalse(os.path.exists(ran))
                if model == "hold":
                    hold.set()
                    self.wait_idle("held reply")  # the cancelled turn still shows its reply
                self.send("C-u")
                self.wait_for(lambda s: (self.input_row(s) or "").startswith("Ask me anything"), "an empty input line")
        self.quit()
        self.assertEqual(self.gemini.request_count(), 1)

    def test_a_paste_without_its_end_marker_ends_after_a_silence(self):
        self.start()
        self.send_bytes(b"\x1b[200~half a paste")
        # Inserted once no byte has come for a while; until then it is not on screen.
        screen = self.wait_for(lambda s: self.input_row(s) == "half a paste", "the paste in the input line")
        self.assertIn("Your tiny coding buddy", screen)
        self.send_bytes(b"\x1b[201~")  # a late end marker is dropped, not typed
        self.type("!")
        self.wait_for(lambda s: self.input_row(s) == "half a paste!", "a key typed after the paste")
        self.quit()  # Ctrl+C is a key again
        self.assertEqual(self.gemini.request_count(), 0)

    def start_xvfb(self):
        """An X server on a display it picks itself; returns the display once it takes connections."""
        ready_r, ready_w = os.pipe()
        log = open(os.path.join(self.tmp, "xvfb.log"), "w")
        self.addCleanup(log.close)
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(ready_w), "-nolisten", "tcp"], pass_fds=(ready_w,),
                                stdout=subprocess.DEVNULL, stderr=log)
        os.close(ready_w)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        # Xvfb writes the display number once it is ready; end of file means it gave up.
        number = b""
        deadline = time.monotonic() + WAIT_SECONDS
        with os.fdopen(ready_r, "rb", buffering=0) as ready:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                chunk = ready.read(16) if left > 0 and select.select([ready], [], [], left)[0] else b""
                if not chunk:
                    self.fail("Xvfb did not start: " + open(os.path.join(self.tmp, "xvfb.log")).read())
                number += chunk
        display = ":" + number.decode().strip()
        with socket.socket(socket.AF_UNIX) as probe:
            probe.connect("/tmp/.X11-unix/X" + display[1:])
        return display

    def wait_for_clipboard(self, display, want):
        """What `xclip -o` reads once it is `want`, or the last try's output when the deadline passes."""
        # The copying xclip leaves before its background copy has told the X server it owns the text.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            pasted = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                                    env=dict(os.environ, DISPLAY=display), timeout=WAIT_SECONDS)
            if pasted.stdout == want or time.monotonic() > deadline:
                return pasted
            time.sleep(0.05)

    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xclip"), "Xvfb and xclip are not installed")
    def test_copy_puts_the_last_reply_on_a_real_clipboard(self):
        display = self.start_xvfb()
        self.gemini.push_text("copy me, please")
        self.start(display=display)
        self.prompt("say something")
        self.wait_idle("copy me, please")
        self.prompt("/copy")
        self.wait_for_text("Copied to clipboard!")
        pasted = self.wait_for_clipboard(display, "copy me, please")
        self.assertEqual(pasted.stdout, "copy me, please", "xclip's standard error: %r" % pasted.stderr)
        self.quit()

    @unittest.skipUnless(shutil.which("xclip"), "xclip is not installed")
    def test_copy_without_a_display_says_which_program_failed_and_why(self):
        folder = os.path.join(self.tmp, "bin")
        os.mkdir(folder)
        os.symlink(shutil.which("xclip"), os.path.join(folder, "xclip"))
        self.gemini.push_text("copy me, please")
        self.start(path=folder, code="import os\nos.environ.pop('DISPLAY', None)\n" + RUN_MODULE)
        self.prompt("say something")
        self.wait_idle("copy me, please")
        self.prompt("/copy")
        self.send("Escape")  # the command popup
        screen = self.wait_for(lambda s: "Copy failed" in s and "Commands" not in s, "the failure")
        row = [r for r in screen.splitlines() if "Copy failed" in r][0]
        self.assertRegex(row, "Copy failed: xclip: .*Can't open display")
        self.quit()


class NoTerminalTest(unittest.TestCase):
    def test_run_without_a_terminal_raises(self):
        code = (
            "import quillharbour\n"
            "try:\n"
            "    quillharbour.run()\n"
            "except RuntimeError as e:\n"
            "    print(e)\n"
        )
        out = subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             start_new_session=True, env=dict(os.environ, PYTHONPATH=module_path()), timeout=60)
        self.assertTrue(out.stdout.startswith("Failed to enable raw mode: "), out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
