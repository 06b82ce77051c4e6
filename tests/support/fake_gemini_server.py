"""A scripted generateContent endpoint on loopback, in its own thread or its own process.

Replies are served in the order they were pushed, error answers (push_error) among them. When the
script is empty, a request is answered with "Echo: " and the newest user text, so a long chat needs
no script. A reply may be held until the test releases it, which keeps the interface busy for as
long as a test needs.

Run standalone: python3 fake_gemini_server.py  (prints the base URL for QUILLHARBOUR_API_BASE,
then echoes until killed).
"""

import collections
import http.server
import json
import sys
import threading
import urllib.parse

PREFIX = "/v1beta/models/"


def reply_body(parts, total_tokens=100):
    return {
        "candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}],
        "usageMetadata": {
            "promptTokenCount": total_tokens // 2,
            "candidatesTokenCount": total_tokens // 4,
            "totalTokenCount": total_tokens,
            "thoughtsTokenCount": total_tokens - total_tokens // 2 - total_tokens // 4,
        },
    }


def newest_user_text(request):
    for content in reversed(request.get("contents", [])):
        if content.get("role") != "user":
            continue
        for part in content.get("parts", []):
            if isinstance(part.get("text"), str):
                return part["text"]
    return ""


class FakeGeminiServer:
    def __init__(self):
        self._lock = threading.Lock()
        self._script = collections.deque()
        self.requests = []  # (model, request JSON), in arrival order
        self.keys = []  # the "key" query value of each request, None when absent
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                owner._answer(self, body)

            def log_message(self, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1beta/models" % self._httpd.server_address[1]

    def push_text(self, text, hold=None, total_tokens=100):
        self._push(reply_body([{"text": text}], total_tokens), hold)

    def push_calls(self, calls, hold=None, total_tokens=100):
        parts = [{"functionCall": {"name": name, "args": args}} for name, args in calls]
        self._push(reply_body(parts, total_tokens), hold)

    def push_error(self, code, message, hold=None):
        self._push({"error": {"code": code, "message": message}}, hold, code)

    def request_count(self):
        with self._lock:
            return len(self.requests)

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def _push(self, body, hold, code=200):
        with self._lock:
            self._script.append((body, hold, code))

    def _answer(self, handler, raw):
        path = handler.path
        model = path[len(PREFIX):].split(":", 1)[0] if path.startswith(PREFIX) else ""
        try:
            request = json.loads(raw)
        except ValueError:
            request = {}
        key = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True).get("key", [None])[0]
        with self._lock:
            self.requests.append((model, request))
            self.keys.append(key)
            body, hold, code = self._script.popleft() if self._script else (None, None, 200)
        if hold is not None:
            hold.wait()
        if body is None:
            body = reply_body([{"text": "Echo: " + newest_user_text(request)}])
        data = json.dumps(body).encode()
        try:
            handler.send_response(code)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
        except OSError:
            pass  # the client gave up


if __name__ == "__main__":
    server = FakeGeminiServer()
    print(server.base_url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
