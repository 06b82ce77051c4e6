#!/usr/bin/env python3
"""A scripted MCP server for tests: it answers over stdin/stdout as the script given as its first
argument (a JSON object) says, so tests can make it misbehave in exact ways.

Script keys:
  "startup": actions run before any input is read.
  "<method>#<n>": actions for the n-th request (1-based) of that method; else "<method>".
  "record": a file path; every line received is appended to it, byte for byte.
Without a script entry, initialize, tools/list and tools/call get a plain answer (tools/call
echoes its params) and notifications get nothing.

Actions (run in order, output flushed after each):
  {"result": X}            the answer with the request's id and result X
  {"error": E}             the answer with the request's id and error E
  {"send": OBJ}            OBJ as one compact line; a value "$id" anywhere is the request's id
  {"raw": TEXT}            TEXT and a line feed ("nl": false leaves the line feed out)
  {"raw_hex": HEX}         the bytes, as they are
  {"lines": N, "text": T}  N lines of T
  {"blob": N}              one line of N bytes "x"
  {"stderr": TEXT}         TEXT on the error output, as it is
  {"stderr_blob": N}       N bytes "e" and a line feed on the error output
  {"echo": true}           the answer whose result holds the params as text content
  {"getenv": NAME}         the answer whose result is {"value": the variable or null}
  {"fork_holder": PATH}    fork a process that keeps the output streams open for 60 s and
                           write its pid to PATH
  {"exit": CODE}           exit at once
  {"hang": true}           never answer again (reads and ignores further input)
  {"stall": true}          never answer again and stop reading input
  {"argv0": true}          the answer whose result is {"value": the program's argv[0]}
  {"pid": PATH}            write the server's own pid to PATH
"""
import json
import os
import sys
import time

DEFAULTS = {
    "initialize": [{"result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                               "serverInfo": {"name": "scripted", "version": "1"}}}],
    "tools/list": [{"result": {"tools": []}}],
    "tools/call": [{"echo": True}],
}

out = sys.stdout.buffer
err = sys.stderr.buffer


def substitute(value, rid):
    if value == "$id":
        return rid
    if isinstance(value, dict):
        return {k: substitute(v, rid) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, rid) for v in value]
    return value


def line(obj):
    out.write(json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")


def run(actions, rid=None, params=None):
    for a in actions:
        if "result" in a:
            line({"jsonrpc": "2.0", "id": rid, "result": a["result"]})
        elif "error" in a:
            line({"jsonrpc": "2.0", "id": rid, "error": a["error"]})
        elif "send" in a:
            line(substitute(a["send"], rid))
        elif "raw" in a:
            out.write(a["raw"].encode() + (b"\n" if a.get("nl", True) else b""))
        elif "raw_hex" in a:
            out.write(bytes.fromhex(a["raw_hex"]))
        elif "lines" in a:
            out.write((a["text"].encode() + b"\n") * a["lines"])
        elif "blob" in a:
            out.write(b"x" * a["blob"] + b"\n")
        elif "stderr" in a:
            err.write(a["stderr"].encode())
            err.flush()
        elif "stderr_blob" in a:
            err.write(b"e" * a["stderr_blob"] + b"\n")
            err.flush()
        elif "echo" in a:
            text = json.dumps(params, sort_keys=True, separators=(",", ":"))
            line({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}]}})
        elif "getenv" in a:
            line({"jsonrpc": "2.0", "id": rid, "result": {"value": os.environ.get(a["getenv"])}})
        elif "fork_holder" in a:
            out.flush()
            pid = os.fork()
            if pid == 0:
                time.sleep(60)
                os._exit(0)
            with open(a["fork_holder"], "w") as f:
                f.write(str(pid))
        elif "pid" in a:
            with open(a["pid"], "w") as f:
                f.write(str(os.getpid()))
        elif "argv0" in a:
            line({"jsonrpc": "2.0", "id": rid, "result": {"value": sys.orig_argv[0]}})
        elif "stall" in a:
            out.flush()
            while True:
                time.sleep(3600)
        elif "exit" in a:
            out.flush()
            os._exit(a["exit"])
        elif "hang" in a:
            out.flush()
            for _ in sys.stdin.buffer:
                pass
            while True:
                time.sleep(3600)
        out.flush()


def main():
    script = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    record = script.get("record")
    run(script.get("startup", []))
    counts = {}
    for raw in sys.stdin.buffer:
        if record:
            with open(record, "ab") as f:
                f.write(raw)
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        method = msg.get("method", "")
        counts[method] = counts.get(method, 0) + 1
        key = "%s#%d" % (method, counts[method])
        actions = script.get(key, script.get(method))
        if actions is None:
            actions = DEFAULTS.get(method, []) if "id" in msg else []
        run(actions, msg.get("id"), msg.get("params"))


if __name__ == "__main__":
    main()
