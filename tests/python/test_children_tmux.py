"""The programs the assistant starts, seen from a real terminal (tmux): none of them gets at the
terminal, and none of the shell commands outlives the interface, however it ends."""

import glob
import http.server
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time
import unittest
import uuid

from test_terminal_pty import GUARD_SECONDS, NOBODY, ModuleOnPty, gone
from test_tui_tmux import WAIT_SECONDS, TmuxTest
from fake_gemini_server import FakeGeminiServer  # noqa: E402 (found through the path set above)

# Tries to open the terminal for reading and for writing; one line per try into the given file.
TTY_PROBE = r"""
import os, sys
with open(sys.argv[1], "a") as out:
    for mode, flag in (("read", os.O_RDONLY), ("write", os.O_WRONLY)):
        try:
            fd = os.open("/dev/tty", flag | os.O_NOCTTY)
        except OSError as e:
            out.write("%s %s refused: %s\n" % (sys.argv[2], mode, e.strerror))
        else:
            if mode == "write":
                os.write(fd, b"\x1b]2;owned\x07")
            os.close(fd)
            out.write("%s %s opened\n" % (sys.argv[2], mode))
print("probe %s done" % sys.argv[2])
"""


class UnauthorisedHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request for a password, as a protected git remote does."""

    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="git"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def unique_duration(whole):
    """A sleep duration no other process on the machine uses, so its sleepers can be told apart."""
    return "%d.%d" % (whole, uuid.uuid4().int % 10**9)


def processes_in(folder):
    """The live processes whose working folder is `folder` or below it (zombies have none)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % entry)
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/"):
            found.append(int(entry))
    return found


def comm(pid):
    """The process's name, or "" once it is gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def sleeper_pids(duration):
    """The pids of the live processes whose command line is exactly `sleep <duration>`."""
    want = b"sleep\0" + duration.encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if f.read() == want:
                    found.append(int(entry))
        except OSError:
            pass
    return found


class ChildrenTest(TmuxTest):
    def git(self, *args):
        subprocess.run(["git", *args], cwd=os.path.join(self.tmp, "work"), check=True, capture_output=True,
                       env=dict(os.environ, HOME=os.path.join(self.tmp, "home")))

    def repository_with_a_change(self):
        """The work folder as a repository with one commit of a.txt and a change to it not staged."""
        work = os.path.join(self.tmp, "work")
        self.git("init", "-q")
        self.git("config", "user.email", "dev@example.com")
        self.git("config", "user.name", "Dev")
        with open(os.path.join(work, "a.txt"), "w") as f:
            f.write("one\n")
        self.git("add", "a.txt")
        self.git("commit", "-q", "-m", "first")
        with open(os.path.join(work, "a.txt"), "w") as f:
            f.write("two\n")
        return work

    def script(self, path, body):
        """An executable shell script."""
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def wait_for_sleepers(self, duration, what):
        """Waits until a sleep of `duration` runs; `what` names the program that should start it."""
        deadline = time.monotonic() + WAIT_SECONDS
        while not sleeper_pids(duration):
            if time.monotonic() > deadline:
                self.fail("%s did not start; the screen:\n%s" % (what, self.screen()))
            time.sleep(0.05)

    def close_terminal(self):
        """Closes the terminal and waits until the program has ended."""
        pid = self.module_pid()
        self.tmux("kill-server")
        deadline = time.monotonic() + WAIT_SECONDS
        while not gone(pid):
            if time.monotonic() > deadline:
                self.fail("the program lives on without its terminal")
            time.sleep(0.05)

    def lines_in(self, path):
        try:
            with open(path) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def test_commands_and_git_have_no_terminal_to_read_or_write(self):
        probe = os.path.join(self.tmp, "probe.py")
        with open(probe, "w") as f:
            f.write(TTY_PROBE)
        tries = os.path.join(self.tmp, "tries")
        run_probe = "%s %s %s " % (shlex.quote(sys.executable), shlex.quote(probe), shlex.quote(tries))

        # A remote that asks for a user name: git would ask for it on the terminal.
        remote = http.server.ThreadingHTTPServer(("127.0.0.2", 0), UnauthorisedHandler)
        remote.daemon_threads = True
        threading.Thread(target=remote.serve_forever, daemon=True).start()
        self.addCleanup(remote.server_close)
        self.addCleanup(remote.shutdown)
        self.git("init", "-q")
        self.git("remote", "add", "origin", "http://127.0.0.2:%d/repo.git" % remote.server_address[1])

        self.gemini.push_calls([("run_command", {"command": run_probe + "model"}), ("git_pull", {})])
        self.gemini.push_text("Probed.")
        # Nothing else may answer for git: no helper, no askpass program, prompts allowed.
        self.start(code="import os\nfor name in ('GIT_ASKPASS', 'SSH_ASKPASS', 'GIT_TERMINAL_PROMPT'):\n"
                        "    os.environ.pop(name, None)\nos.environ['GIT_CONFIG_NOSYSTEM'] = '1'\n"
                        "import quillharbour\nquillharbour.run()\n")
        self.prompt("probe")
        self.wait_for_text("Probed.")
        self.wait_idle()
        self.prompt("!" + run_probe + "shell")
        # Its output is shown once it has ended; a Ctrl+C before that would only stop it.
        self.wait_for_text("probe shell done")
        self.assertEqual(self.lines_in(tries), 4)
        self.quit()

        with open(tries) as f:
            self.assertEqual(f.read().splitlines(), [
                "model read refused: No such device or address",
                "model write refused: No such device or address",
                "shell read refused: No such device or address",
                "shell write refused: No such device or address",
            ])
        results = [request["contents"][-1]["parts"] for _, request in self.gemini.requests
                   if any("functionResponse" in p for p in request["contents"][-1]["parts"])][0]
        pulled = results[1]["functionResponse"]["response"]
        self.assertFalse(pulled["success"], pulled)
        self.assertIn("could not read Username for 'http://127.0.0.2:", pulled["error"])

    # Each way the program ends, with a model command still running that started a child of its
    # own: both are gone afterwards.

    def check_running_command_is_stopped(self, end, command="sleep %s & sleep %s"):
        durations = ["1006.%d" % (uuid.uuid4().int % 10**9), "1006.%d" % (uuid.uuid4().int % 10**9)]
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for d in durations for pid in sleeper_pids(d)])
        returned = os.path.join(self.tmp, "returned")
        self.gemini.push_calls([("run_command", {"command": command % tuple(durations)})])
        self.gemini.push_text("Slept.")
        # The host program lives on after run() returns.
        self.start(code="import quillharbour, time\nquillharbour.run()\nopen(%r, 'w').close()\ntime.sleep(60)\n"
                   % returned)
        self.prompt("take a nap")
        deadline = time.monotonic() + WAIT_SECONDS
        while not all(sleeper_pids(d) for d in durations):
            if time.monotonic() > deadline:
                self.fail("the command did not start; the screen:\n" + self.screen())
            time.sleep(0.05)
        end(returned)
        deadline = time.monotonic() + WAIT_SECONDS
        while any(sleeper_pids(d) for d in durations) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([sleeper_pids(d) for d in durations], [[], []])

    def test_ctrl_c_twice_stops_a_running_model_command(self):
        def end(returned):
            self.send("C-c")  # cancels the turn
            self.wait_for_text("Cancelled.")
            self.send("C-c")  # quits
            self.wait_for_file(returned)

        self.check_running_command_is_stopped(end)

    def end_by(self, *signals):
        def end(returned):
            pid = self.module_pid()
            for sig in signals:
                os.kill(pid, sig)
            self.assertEqual(self.wait_for_exit(), 128 + signals[-1], self.stderr())
            self.assertFalse(os.path.exists(returned))

        return end

    def test_sigterm_stops_a_running_model_command(self):
        self.check_running_command_is_stopped(self.end_by(signal.SIGTERM))

    def test_sighup_stops_a_running_model_command(self):
        self.check_running_command_is_stopped(self.end_by(signal.SIGHUP))

    def test_two_quick_signals_stop_a_running_model_command(self):
        self.check_running_command_is_stopped(self.end_by(signal.SIGTERM, signal.SIGTERM))

    # Quitting while the model's command runs ends the turn there: the next call of the same reply
    # does not run, the model's next answer is never asked for, and the worker ends, also while the
    # host has called run() again. That answer is held until then, so it would come after the quit.

    def threads(self, pid):
        return len(os.listdir("/proc/%d/task" % pid))

    def check_quit_ends_the_turn(self, run_again):
        duration = unique_duration(1020)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in sleeper_pids(duration)])
        returned = os.path.join(self.tmp, "returned")
        self.gemini.push_calls([("run_command", {"command": "sleep %s" % duration}),
                                ("run_command", {"command": "echo ran > early"})])
        answer = self.held()
        self.gemini.push_calls([("run_command", {"command": "echo ran > marker"})], hold=answer)
        self.gemini.push_text("Done.")
        self.start(code="import quillharbour, time\nquillharbour.run()\nopen(%r, 'w').close()\n%s\n"
                   % (returned, "quillharbour.run()" if run_again else "time.sleep(60)"))
        pid = self.module_pid()
        self.wait_idle()
        session_threads = self.threads(pid)  # those of an idle session: the host's own among them
        self.prompt("take a nap")
        self.wait_for_sleepers(duration, "the command")
        self.send("C-c")  # stops waiting; the turn runs on
        self.wait_for_text("Cancelled.")
        self.send("C-c")  # quits
        self.wait_for_file(returned)
        if run_again:  # drawn once the second session has started its worker
            self.wait_for(lambda s: "take a nap" not in s and "Ask me anything" in s, "the second run")
        # Only the second session's threads are left, or the host's alone.
        want = session_threads if run_again else 1
        deadline = time.monotonic() + WAIT_SECONDS
        while self.threads(pid) != want:
            if time.monotonic() > deadline:
                self.fail("the first session's worker lives on: %d threads, not %d" % (self.threads(pid), want))
            time.sleep(0.05)
        answer.set()
        self.assertEqual(self.gemini.request_count(), 1)
        for marker in ("early", "marker"):
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "work", marker)), marker)
        if run_again:
            self.quit()
            self.assertEqual(self.gemini.request_count(), 1)

    def test_quitting_during_a_model_command_ends_the_turn(self):
        self.check_quit_ends_the_turn(run_again=False)

    def test_quitting_during_a_model_command_ends_the_turn_while_run_is_called_again(self):
        self.check_quit_ends_the_turn(run_again=True)

    def test_a_model_command_that_ignores_sigterm_is_killed_after_the_grace(self):
        self.check_running_command_is_stopped(self.end_by(signal.SIGTERM), "trap '' TERM; sleep %s & sleep %s")

    # The model's commit stopped while git holds the index lock (waiting on a slow fsmonitor hook):
    # git is asked to end first, so it removes the lock, and the repository stays usable.

    def stop_git_holding_the_index_lock(self, end, timeout=False):
        work = self.repository_with_a_change()
        lock = os.path.join(work, ".git", "index.lock")
        duration = unique_duration(4100)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in sleeper_pids(duration)])
        hook = os.path.join(self.tmp, "fsmonitor")
        # Slow for "git add" only: the system prompt's git status and the commit go on.
        self.script(hook, "case \"$(tr '\\0' ' ' < /proc/$PPID/cmdline)\" in\n"
                          "*' add -A '*) exec sleep %s ;;\nesac\nexit 1\n" % duration)
        self.git("config", "core.fsmonitor", hook)

        self.gemini.push_calls([("git_commit", {"message": "two", "add_all": True})])
        self.gemini.push_text("Committed.")
        self.start()
        if timeout:
            self.prompt("/config set command_timeout 5")
            self.wait_for_text("Command timeout set to 5s")
        self.prompt("commit it")
        deadline = time.monotonic() + WAIT_SECONDS
        while not (sleeper_pids(duration) and os.path.exists(lock)):
            if time.monotonic() > deadline:
                self.fail("git add did not wait on the hook holding the lock; the screen:\n" + self.screen())
            time.sleep(0.05)
        end()

        def left():  # the terminal's own shell, when the terminal is still there, stays in the folder
            return [pid for pid in processes_in(work) if comm(pid) == "git"] + sleeper_pids(duration)

        deadline = time.monotonic() + WAIT_SECONDS
        while left() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(left(), [])
        self.assertFalse(os.path.exists(lock), "git was killed holding its lock")
        self.git("config", "--unset", "core.fsmonitor")
        self.git("commit", "-q", "-a", "-m", "by hand")  # fails while the lock is there

    def test_closing_the_terminal_lets_git_remove_its_index_lock(self):
        def close():
            self.close_terminal()
            self.assertEqual(len(self.sessions()), 1)

        self.stop_git_holding_the_index_lock(close)

    def test_sigterm_lets_git_remove_its_index_lock(self):
        self.stop_git_holding_the_index_lock(lambda: self.end_by(signal.SIGTERM)(os.path.join(self.tmp, "returned")))

    def test_a_time_out_lets_git_remove_its_index_lock(self):
        def wait_for_the_time_out():
            self.wait_for_text("Committed.")
            self.wait_idle()

        self.stop_git_holding_the_index_lock(wait_for_the_time_out, timeout=True)
        self.quit()

    # A clipboard program that hangs: /copy gives up on it after a few seconds, and a terminal closed
    # meanwhile still ends the program with the chat saved.

    def start_with_a_hanging_clipboard(self):
        folder = os.path.join(self.tmp, "bin")
        os.mkdir(folder)
        duration = unique_duration(4200)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in sleeper_pids(duration)])
        self.script(os.path.join(folder, "xclip"), "PATH=/usr/bin:/bin exec sleep %s\n" % duration)
        self.gemini.push_text("copy me")
        self.start(path=folder)
        self.prompt("say something")
        self.wait_idle("copy me")
        self.prompt("/copy")
        self.wait_for_sleepers(duration, "the clipboard program")
        return duration

    def test_a_clipboard_program_that_hangs_fails_within_the_bound(self):
        duration = self.start_with_a_hanging_clipboard()
        self.wait_for_text("Copy failed: xclip: Command timed out after 3s")
        self.assertEqual(sleeper_pids(duration), [])
        self.gemini.push_text("still here")
        self.send("Escape")  # the command popup
        self.prompt("hello again")
        self.wait_idle("still here")
        self.quit()

    def test_closing_the_terminal_while_a_clipboard_program_hangs_saves_the_chat(self):
        duration = self.start_with_a_hanging_clipboard()
        self.close_terminal()
        files = self.sessions()
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            self.assertIn({"Assistant": "copy me"}, json.load(f)["messages"])
        self.assertEqual(sleeper_pids(duration), [])

    # Closing the terminal while git runs a slow program of the user's: the program ends, the chat
    # is saved, and neither git nor what it started is left.

    def close_terminal_while_git_runs(self, run_git):
        work = self.repository_with_a_change()
        duration = unique_duration(4000)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in sleeper_pids(duration)])
        slow = os.path.join(self.tmp, "slow")
        self.script(slow, "exec sleep %s\n" % duration)

        self.start()
        self.prompt("hello")
        self.wait_for_text("Echo: hello")
        self.wait_idle()
        run_git(slow)
        self.wait_for_sleepers(duration, "the slow program git runs")
        self.close_terminal()
        files = self.sessions()
        self.assertEqual(len(files), 1)
        with open(files[0]) as f:
            messages = json.load(f)["messages"]
        self.assertEqual(messages[:3], [{"User": "hello"}, {"Status": "Thinking..."}, {"Assistant": "Echo: hello"}])
        deadline = time.monotonic() + WAIT_SECONDS
        while processes_in(work) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_in(work), [])
        return messages

    def test_closing_the_terminal_during_diff_stops_git_and_saves_the_chat(self):
        def diff(slow):
            self.git("config", "diff.external", slow)
            self.prompt("/diff")

        messages = self.close_terminal_while_git_runs(diff)
        self.assertEqual(messages[3:], [{"User": "/diff"},
                                        {"Assistant": "Failed to run git diff: Operation canceled (os error 125)"}])

    def test_closing_the_terminal_during_the_models_commit_stops_git_and_its_hook(self):
        def commit(slow):
            self.git("add", "a.txt")
            os.symlink(slow, os.path.join(self.tmp, "work", ".git", "hooks", "pre-commit"))
            self.gemini.push_calls([("git_commit", {"message": "two"})])
            self.gemini.push_text("Committed.")
            self.prompt("commit it")

        messages = self.close_terminal_while_git_runs(commit)
        self.assertEqual(messages[3], {"User": "commit it"})

    def test_a_timed_out_model_command_is_stopped_with_what_it_runs(self):
        duration = unique_duration(1010)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in sleeper_pids(duration)])
        self.gemini.push_calls([("run_command", {"command": "sleep %s; echo finished" % duration})])
        self.gemini.push_text("Gave up.")
        self.start()
        self.prompt("/config set command_timeout 5")
        self.wait_for_text("Command timeout set to 5s")
        self.prompt("take a nap")
        self.wait_for_text("[run_command] Error: Command timed out after 5s")
        deadline = time.monotonic() + WAIT_SECONDS
        while sleeper_pids(duration) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(sleeper_pids(duration), [])
        self.quit()

    # A "!" command whose shell has ended while what it started holds its output: Esc stops what
    # is left in the shell's own group, and nothing else. Once the shell is reaped its pid is free,
    # and a process that escaped into a session of its own does not keep it taken.

    def shell_escape_left_running(self, leave):
        """Runs "!" with `leave` after the shell's pid is written; returns that pid once the shell
        has ended and a few exit checks have passed."""
        leader = os.path.join(self.tmp, "work", "leader")
        self.prompt("!echo $$ > leader; " + leave)
        self.wait_for_text("Running shell command")
        self.wait_for_file(leader)
        with open(leader) as f:
            pid = int(f.read())
        deadline = time.monotonic() + WAIT_SECONDS
        while not gone(pid):
            if time.monotonic() > deadline:
                self.fail("the shell did not end; the screen:\n" + self.screen())
            time.sleep(0.02)
        time.sleep(0.4)  # the interface would have reaped it by now, were it to do so before the stop
        os.remove(leader)
        return pid

    def spawn_at(self, pid):
        """A sleep that leads a session and group of its own at `pid`, placed through ns_last_pid
        while the pid is free; None when the pid is taken (by the unreaped shell, or by another
        process of the machine first)."""
        for _ in range(50):
            if os.path.exists("/proc/%d" % pid):
                return None
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
            proc = subprocess.Popen(["sleep", "60"], start_new_session=True)
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)  # a child of this test, not reaped until the wait above
            if proc.pid == pid:
                return proc
        return None

    @unittest.skipUnless(os.geteuid() == 0 and os.access("/proc/sys/kernel/ns_last_pid", os.W_OK),
                         "placing a pid takes root")
    def test_esc_after_the_shell_ended_stops_its_group_and_nothing_at_its_pid(self):
        escaped = unique_duration(4300)
        left = unique_duration(4301)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for d in (escaped, left) for pid in sleeper_pids(d)])
        self.start()

        pid = self.shell_escape_left_running("setsid sleep %s &" % escaped)
        self.assertTrue(sleeper_pids(escaped))
        victim = self.spawn_at(pid)
        if victim is None and not os.path.exists("/proc/%d" % pid):
            self.skipTest("another process took the shell's pid first")
        if victim is None:  # the shell is not reaped yet: nothing can take its pid
            victim = subprocess.Popen(["sleep", "60"], start_new_session=True)
            self.addCleanup(victim.wait)
            self.addCleanup(victim.kill)
        self.send("Escape")
        self.wait_for_text("Cancelled.")
        # The stop's SIGTERM and SIGKILL both come before "Cancelled." is drawn.
        self.assertIsNone(victim.poll(), "the process at the shell's pid was signalled")

        self.shell_escape_left_running("sleep %s & echo started" % left)
        self.assertTrue(sleeper_pids(left))
        self.send("Escape")
        self.wait_for(lambda s: s.count("Cancelled.") == 2, "the second cancel")
        deadline = time.monotonic() + WAIT_SECONDS
        while sleeper_pids(left) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(sleeper_pids(left), [], "what the shell left in its group lives on")
        self.quit()


class HangupsIgnoredTest(unittest.TestCase):
    """Closing the terminal of a host that ignores SIGHUP (as under nohup): the program still stops
    what runs, saves the chat and ends, with run() returning as after a quit; for root and for a
    user who is not root."""

    CODE = "import signal, quillharbour\nsignal.signal(signal.SIGHUP, signal.SIG_IGN)\nquillharbour.run()\n"

    def setUp(self):
        self.gemini = FakeGeminiServer()
        self.addCleanup(self.gemini.close)

    def close_terminal_during(self, start):
        for user in (None, NOBODY):
            with self.subTest(user=user):
                duration = unique_duration(1030)
                self.addCleanup(lambda d=duration: [os.kill(pid, signal.SIGKILL) for pid in sleeper_pids(d)])
                module = ModuleOnPty(self, self.gemini, code=self.CODE, user=user)
                module.chat()
                command = start(module, duration, user)
                deadline = time.monotonic() + GUARD_SECONDS
                while not sleeper_pids(duration):
                    if time.monotonic() > deadline:
                        self.fail("the command did not start; got %r" % module.output[-2000:])
                    time.sleep(0.05)
                os.close(module.master)
                module.master = None
                self.assertEqual(module.proc.wait(GUARD_SECONDS), 0)  # run() returned None
                files = glob.glob(os.path.join(module.sessions_dir(), "*.json"))
                self.assertEqual(len(files), 1)
                with open(files[0]) as f:
                    self.assertEqual(json.load(f)["messages"][:4], [
                        {"User": "hello"}, {"Status": "Thinking..."}, {"Assistant": "Echo: hello"}, {"User": command}])
                deadline = time.monotonic() + GUARD_SECONDS
                while sleeper_pids(duration) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(sleeper_pids(duration), [])

    def test_during_a_shell_command(self):
        def start(module, duration, user):
            os.write(module.master, b"!sleep %s\r" % duration.encode())
            return "!sleep " + duration

        self.close_terminal_during(start)

    def test_during_a_slow_external_diff(self):
        def start(module, duration, user):
            slow = os.path.join(module.root, "slow")
            with open(slow, "w") as f:
                f.write("#!/bin/sh\nexec sleep %s\n" % duration)
            os.chmod(slow, 0o755)
            git = ["git", "-c", "safe.directory=*", "-c", "user.email=dev@example.com", "-c", "user.name=Dev"]
            env = dict(os.environ, HOME=os.path.join(module.root, "home"))
            with open(os.path.join(module.work, "a.txt"), "w") as f:
                f.write("one\n")
            for args in (["init", "-q"], ["add", "a.txt"], ["commit", "-q", "-m", "first"],
                         ["config", "diff.external", slow]):
                subprocess.run(git + args, cwd=module.work, env=env, check=True, capture_output=True)
            with open(os.path.join(module.work, "a.txt"), "w") as f:
                f.write("two\n")
            if user is not None:
                subprocess.run(["chown", "-R", "%d:%d" % (user, user), module.work], check=True)
            os.write(module.master, b"/diff\r")
            return "/diff"

        self.close_terminal_during(start)


def load_tests(loader, tests, pattern):
    # Only this file's tests: the harnesses it borrows from bring their own.
    return unittest.TestSuite([ChildrenTest(name) for name in vars(ChildrenTest) if name.startswith("test_")] +
                              [HangupsIgnoredTest(name) for name in vars(HangupsIgnoredTest)
                               if name.startswith("test_")])


if __name__ == "__main__":
    unittest.main()
