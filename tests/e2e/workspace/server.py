#!/usr/bin/env python3
"""The demo workspace server: a local stand-in for every remote site the client meets.

It answers, on 127.0.0.1 inside the workspace sandbox (scripts/sandbox):

  https :443   app.tavik.app          the hosted workspace (root page, frames, pages, and the
                                      browser sign-in: /auth/desktop/authorize, /auth/desktop/token)
               acme.tavik.app, beta.tavik.app   managed workspaces (/auth/land?t=... and pages)
               tavik.app              the product website
               elsewhere.test         an outside site
  http  :80    any host               plain http, which the client must never load
  https :8443  any host               another port, which the client must never load

On every https host, /redirect?to=URL answers 302 to URL and /slow?seconds=N
answers a page only after N seconds: together they hold the window between a
shown document and the next one.

Downloads, on the hosted workspace (each takes body=TEXT, the bytes to send):
  /downloads/attachment?name=N   the body as an attachment named N (N is sent as it is)
  /downloads/text                the body as a plain text page, for <a download> links
  /downloads/raw/N               the body as application/octet-stream, no name of its own
  /downloads/cut?name=N&size=B&hold=S   an attachment that promises 2*B bytes and sends B (at
                                 most 1 MiB), then after S seconds (at most 10) cuts the connection
  /downloads/held?name=N&size=B&key=K   the same, but held after the first B bytes until the
                                 control endpoint's POST /release ends it: "finish" sends the
                                 other B bytes, "cut" cuts the connection; the log entry says
                                 "end": "closed" when the client closes the connection first

/drop on the hosted workspace is an upload page (site/drop.html): an upload area and
file inputs that report what files they got.

Every page carries the agent script (site/agent.js): it reports what the page
observes to POST /report on its own origin and runs commands that the tests
queue for it. The tests steer and read the server through a plain-HTTP control
endpoint on 127.0.0.1 (--control-port), which no page is ever sent to:

  GET  /state            switches: {"root": "ok"|"503"|"404"|"hang", "listening": bool}
  POST /state            change switches (JSON object with any of the keys above)
  POST /reset            clear the request log, reports and commands; switches to default
  GET  /log?since=N      the request log (every request, also hanging ones)
  GET  /reports?since=N  what the pages reported
  GET  /accepted?since=N connections accepted on the https ports: port and wall-clock time
                         (seconds since the epoch), before the TLS handshake
  POST /command          {"page": ID, "code": JS} queue a command for one page
  POST /release          {"key": K, "end": "finish"|"cut"} ends the held download K (also one
                         that has not arrived yet)
  POST /website          {"path": P, "status": N, "body": TEXT | "file": FILE, "headers": [[K, V]],
                         "delay": S} what the product website answers at P (release feed and files)

Browser sign-in, as the hosted workspace would run it: the user's browser asks
for /auth/desktop/authorize with exactly redirect_uri, code_challenge and state
(in that order, form-urlencoded, the redirect URI on the loopback callback) and
is sent on to the redirect URI with a fresh code and the state; the page then
trades the code and its PKCE verifier at POST /auth/desktop/token, which checks
base64url(SHA-256(verifier)) against the challenge the authorization saw. Both
endpoints put what they saw under "authorize" or "token" in the request log.
"""

import argparse
import base64
import hashlib
import html
import json
import os
import re
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

SITE = Path(__file__).resolve().parent / "site"
WORKSPACE_HOST = "app.tavik.app"
MANAGED_HOSTS = {"acme.tavik.app": "Acme Robotics", "beta.tavik.app": "Beta Labs"}
ROOT_MODES = {"ok", "503", "404", "hang"}
# Upper bounds, so that nothing held by a forgotten test lives for ever.
HANG_LIMIT_SECONDS = 300
POLL_WAIT_SECONDS = 5
# The authorization query exactly as the client must build it: three pairs in
# this order, the redirect URI fully percent-encoded, two 43-character tokens.
AUTHORIZE_QUERY = re.compile(r"redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A([1-9][0-9]{0,4})%2Ftavik%2Fdesktop%2Fcallback"
                             r"&code_challenge=([A-Za-z0-9_-]{43})&state=([A-Za-z0-9_-]{43})")
SIGNED_IN_USER = "Robin"
CONTENT_TYPES = {".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".svg": "image/svg+xml", ".png": "image/png"}


class State:
    """Switches, request log, reports and command queues, shared by all listeners."""

    def __init__(self):
        self.changed = threading.Condition()
        self.reset_locked()

    def reset_locked(self):
        self.root = "ok"
        self.listening = True
        self.log = []
        self.reports = []
        self.commands = {}  # page id -> list of pending commands
        self.next_command = 1
        self.codes = {}  # authorization code -> the challenge it was issued for
        self.website = {}  # path on the product website -> the answer set by POST /website
        self.released = {}  # held download key -> "finish" or "cut"
        self.accepted = []  # https connections: {"port", "time"}

    def add_log(self, entry):
        with self.changed:
            entry["seq"] = len(self.log)
            entry["time"] = time.monotonic()
            self.log.append(entry)
            self.changed.notify_all()
            return entry

    def finish_log(self, entry, status, **extra):
        with self.changed:
            entry["status"] = status
            entry["done"] = True
            entry.update(extra)
            self.changed.notify_all()

    def add_report(self, host, report):
        with self.changed:
            self.reports.append({"seq": len(self.reports), "time": time.monotonic(), "host": host,
                                 "report": report})
            self.changed.notify_all()

    def wait_while_hanging(self):
        deadline = time.monotonic() + HANG_LIMIT_SECONDS
        with self.changed:
            while self.root == "hang" and time.monotonic() < deadline:
                self.changed.wait(deadline - time.monotonic())
            return self.root

    def wait_for_release(self, key, closed):
        """The end POST /release set for key, or "closed" as soon as closed() says so."""
        deadline = time.monotonic() + HANG_LIMIT_SECONDS
        with self.changed:
            while key not in self.released and time.monotonic() < deadline:
                self.changed.wait(min(0.2, deadline - time.monotonic()))
                if closed():
                    return "closed"
            return self.released.get(key, "cut")

    def take_command(self, page):
        deadline = time.monotonic() + POLL_WAIT_SECONDS
        with self.changed:
            while not self.commands.get(page) and time.monotonic() < deadline:
                self.changed.wait(deadline - time.monotonic())
            queue = self.commands.get(page)
            return queue.pop(0) if queue else None


def page(template, **values):
    text = (SITE / template).read_text(encoding="utf-8")
    for key, value in values.items():
        text = text.replace("{{" + key + "}}", value)
    return text.encode("utf-8")


class SiteHandler(BaseHTTPRequestHandler):
    """Serves the sites of the sandbox hosts; one instance per connection."""

    protocol_version = "HTTP/1.1"
    server_version = "TavikDemoWorkspace/1"
    state: State
    port: int
    scheme: str

    def log_message(self, format, *args):  # the request log replaces the access log
        pass

    def host(self):
        header = self.headers.get("Host", "")
        name = header.rsplit(":", 1)[0] if not header.endswith("]") else header
        return name.lower()

    def send_body(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        url = urllib.parse.urlsplit(self.path)
        host = self.host()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = self.state.add_log({
            "port": self.port, "scheme": self.scheme, "host": host, "method": self.command,
            "path": url.path, "query": url.query, "cookie": self.headers.get("Cookie", ""),
            "referer": self.headers.get("Referer", ""), "done": False,
        })
        status, extra = 500, {}
        try:
            status, extra = self.route(host, url, body)
        finally:
            self.state.finish_log(entry, status, **extra)

    def route(self, host, url, body):
        path = url.path
        if path == "/report" and self.command == "POST":
            try:
                report = json.loads(body or b"null")
            except ValueError:
                report = {"unparsed": body.decode("utf-8", "replace")}
            self.state.add_report(host, report)
            self.send_body(204, b"")
            return 204, {}
        if path == "/__agent/poll":
            page_id = urllib.parse.parse_qs(url.query).get("page", [""])[0]
            command = self.state.take_command(page_id)
            if command is None:
                self.send_body(204, b"")
                return 204, {}
            self.send_body(200, json.dumps(command).encode(), "application/json")
            return 200, {}
        if path.startswith("/assets/"):
            asset = (SITE / "assets" / path[len("/assets/"):]).resolve()
            if asset.parent == (SITE / "assets") and asset.is_file():
                self.send_body(200, asset.read_bytes(), CONTENT_TYPES.get(asset.suffix, "application/octet-stream"))
                return 200, {}
            return self.not_found(host, path)
        if path == "/favicon.ico":
            self.send_body(404, b"", "text/plain")
            return 404, {}

        if self.scheme == "https" and self.port == 443 and path in ("/redirect", "/slow"):
            return self.detour(host, path, url.query)
        if self.scheme != "https" or self.port != 443:
            # The client must never load these: the page tells the tests if it does.
            return self.simple_page(200, host, path, f"{self.scheme} on port {self.port}",
                                    "This address is not the hosted workspace.")
        if host == WORKSPACE_HOST:
            return self.workspace(host, path, url.query, body)
        if host in MANAGED_HOSTS:
            return self.managed(host, path, url.query)
        if host == "tavik.app":
            with self.state.changed:
                answer = self.state.website.get(path)
            if answer is not None:
                return self.website_answer(answer)
            return self.simple_page(200, host, path, "Tavik", "The product website.")
        if host == "elsewhere.test":
            return self.simple_page(200, host, path, "Elsewhere", "An outside site.")
        return self.not_found(host, path)

    def website_answer(self, answer):
        time.sleep(min(float(answer.get("delay", 0)), HANG_LIMIT_SECONDS))
        body = Path(answer["file"]).read_bytes() if "file" in answer else answer.get("body", "").encode()
        self.send_body(answer.get("status", 200), body, "application/octet-stream",
                       [tuple(header) for header in answer.get("headers", [])])
        return answer.get("status", 200), {}

    def workspace(self, host, path, query, body):
        if path.startswith("/downloads/"):
            return self.download(path, query)
        if path == "/auth/desktop/authorize":
            return self.authorize(query)
        if path == "/auth/desktop/token" and self.command == "POST":
            return self.token(body)
        if path == "/":
            mode = self.state.root
            if mode == "hang":
                mode = self.state.wait_while_hanging()
            if mode == "503":
                return self.simple_page(503, host, path, "Service unavailable",
                                        "The workspace is down for maintenance.")
            if mode == "404":
                return self.not_found(host, path)
            cookies = self.headers.get("Cookie", "")
            headers, extra = [], {}
            if "tavik_session=" not in cookies:
                session = secrets.token_hex(8)
                headers.append(("Set-Cookie", f"tavik_session={session}; Path=/; Max-Age=2592000; "
                                              "Secure; HttpOnly; SameSite=Lax"))
                extra["set_session"] = session
            self.send_body(200, page("workspace.html", status="200"), headers=headers)
            return 200, extra
        if path == "/painted":
            self.send_body(204, b"")
            return 204, {}
        if path == "/frame":
            self.send_body(200, page("frame.html", host=html.escape(host)))
            return 200, {}
        if path == "/drop":
            # Under a policy as strict as a real workspace's: requests to its own origin only
            # (eval is for the test agent's commands).
            policy = "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'"
            self.send_body(200, page("drop.html"), headers=[("Content-Security-Policy", policy)])
            return 200, {}
        if path == "/server-error":
            return self.simple_page(500, host, path, "Server error", "A part of the page failed.")
        return self.simple_page(200, host, path, "Workspace page", "A page of the hosted workspace.")

    def authorize(self, query):
        match = AUTHORIZE_QUERY.fullmatch(query)
        port = int(match[1]) if match else 0
        if not match or port > 65535:
            self.send_body(400, page("page.html", status="400", title="Sign-in link not valid",
                                     text="This sign-in link is not valid.", host=WORKSPACE_HOST,
                                     path="/auth/desktop/authorize"))
            return 400, {"authorize": {"ok": False, "query": query}}
        challenge, state = match[2], match[3]
        code = secrets.token_urlsafe(32)  # 43 characters of the token alphabet
        with self.state.changed:
            self.state.codes[code] = challenge
        location = f"http://127.0.0.1:{port}/tavik/desktop/callback?code={code}&state={state}"
        self.send_body(302, b"", "text/plain", headers=[("Location", location)])
        return 302, {"authorize": {"ok": True, "port": port, "challenge": challenge, "state": state,
                                   "code": code, "location": location}}

    def token(self, body):
        try:
            request = json.loads(body)
            code, verifier = str(request["code"]), str(request["verifier"])
        except (ValueError, KeyError, TypeError):
            code, verifier = "", ""
        digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        with self.state.changed:
            challenge = self.state.codes.get(code)
            if challenge is None:
                outcome = {"ok": False, "error": "unknown or used code"}
            elif digest != challenge:
                outcome = {"ok": False, "error": "the verifier does not match the challenge"}
            else:
                del self.state.codes[code]  # a code is good for one session
                outcome = {"ok": True, "user": SIGNED_IN_USER}
        status = 200 if outcome["ok"] else 400
        self.send_body(status, json.dumps(outcome).encode(), "application/json")
        return status, {"token": {**outcome, "code": code}}

    def download(self, path, query):
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        content = params.get("body", [""])[0].encode()
        name = params.get("name", ["download.bin"])[0]
        # Sent as the page gave it, quotes and path separators included: the client must cope.
        disposition = ("Content-Disposition", f'attachment; filename="{name}"')
        if path == "/downloads/attachment":
            self.send_body(200, content, "application/octet-stream", headers=[disposition])
            return 200, {}
        if path.startswith("/downloads/raw/"):
            self.send_body(200, content, "application/octet-stream")
            return 200, {}
        if path == "/downloads/text":
            self.send_body(200, content, "text/plain; charset=utf-8")
            return 200, {}
        if path in ("/downloads/cut", "/downloads/held"):
            try:
                hold = min(10.0, max(0.0, float(params.get("hold", ["0"])[0])))
                content = b"x" * min(1 << 20, max(1, int(params.get("size", ["1"])[0])))
            except ValueError:
                hold, content = 0.0, b"x"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(2 * len(content)))
            self.send_header(*disposition)
            self.end_headers()
            self.wfile.write(content)
            self.wfile.flush()
            if path == "/downloads/held":
                end = self.state.wait_for_release(params.get("key", [""])[0], self.closed_by_client)
                if end == "closed":
                    self.close_connection = True
                    return 200, {"end": end}
                if end == "finish":
                    self.wfile.write(content)
                    self.wfile.flush()
                    return 200, {"end": end}
            else:
                time.sleep(hold)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return 200, {"cut": True}
        return self.not_found(WORKSPACE_HOST, path)

    def closed_by_client(self):
        """True once the client has closed a connection it sends nothing more on."""
        if not select.select([self.connection], [], [], 0)[0]:
            return False
        # Readable may also mean a TLS record that carries no data: not waited for.
        timeout = self.connection.gettimeout()
        self.connection.settimeout(0.05)
        try:
            return self.connection.recv(1) == b""
        except (ssl.SSLWantReadError, TimeoutError):
            return False
        except OSError:
            return True
        finally:
            self.connection.settimeout(timeout)

    def managed(self, host, path, query):
        name = MANAGED_HOSTS[host]
        if path == "/auth/land":
            return self.simple_page(200, host, path, name, "Signed in through the workspace handoff.")
        return self.simple_page(200, host, path, name, "A managed workspace page.")

    def detour(self, host, path, query):
        """/redirect?to=URL answers 302 to URL; /slow?seconds=N answers a page after N seconds
        (at most 30): the tests' way to hold the window between two documents."""
        params = urllib.parse.parse_qs(query)
        if path == "/redirect":
            target = params.get("to", [""])[0]
            self.send_body(302, b"", "text/plain", headers=[("Location", target)])
            return 302, {"location": target}
        try:
            seconds = min(30.0, max(0.0, float(params.get("seconds", ["0"])[0])))
        except ValueError:
            seconds = 0.0
        time.sleep(seconds)
        return self.simple_page(200, host, path, "Slow page", "A page that took its time.")

    def not_found(self, host, path):
        return self.simple_page(404, host, path, "Not found", "There is nothing at this address.")

    def simple_page(self, status, host, path, title, text):
        body = page("page.html", status=str(status), title=html.escape(title), text=html.escape(text),
                    host=html.escape(host), path=html.escape(path))
        self.send_body(status, body)
        return status, {}


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State
    listeners: "Listeners"

    def log_message(self, format, *args):
        pass

    def reply(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        since = int(urllib.parse.parse_qs(url.query).get("since", ["0"])[0])
        state = self.state
        with state.changed:
            if url.path == "/state":
                return self.reply({"root": state.root, "listening": state.listening})
            if url.path == "/log":
                return self.reply([dict(e) for e in state.log[since:]])
            if url.path == "/reports":
                return self.reply(state.reports[since:])
            if url.path == "/accepted":
                return self.reply(state.accepted[since:])
        self.reply({"error": "unknown"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        state = self.state
        path = urllib.parse.urlsplit(self.path).path
        if path == "/reset":
            with state.changed:
                state.reset_locked()
                state.changed.notify_all()
            self.listeners.set_listening(True)
            return self.reply({"ok": True})
        if path == "/state":
            if "root" in request:
                if request["root"] not in ROOT_MODES:
                    return self.reply({"error": "root must be one of " + ", ".join(sorted(ROOT_MODES))}, 400)
                with state.changed:
                    state.root = request["root"]
                    state.changed.notify_all()
            if "listening" in request:
                self.listeners.set_listening(bool(request["listening"]))
            return self.reply({"ok": True})
        if path == "/release":
            with state.changed:
                state.released[str(request["key"])] = "finish" if request.get("end") == "finish" else "cut"
                state.changed.notify_all()
            return self.reply({"ok": True})
        if path == "/website":
            with state.changed:
                state.website[request["path"]] = request
            return self.reply({"ok": True})
        if path == "/command":
            with state.changed:
                command = {"id": state.next_command, "code": request["code"]}
                state.next_command += 1
                state.commands.setdefault(request["page"], []).append(command)
                state.changed.notify_all()
            return self.reply(command)
        self.reply({"error": "unknown"}, 404)


class TLSServer(ThreadingHTTPServer):
    """Handshakes in the connection's own thread, so a slow client blocks no one else."""

    daemon_threads = True
    allow_reuse_address = True
    context: ssl.SSLContext | None = None
    connections: set
    state: State

    def finish_request(self, request, client_address):
        try:
            if self.context is not None:
                with self.state.changed:
                    self.state.accepted.append({"port": self.server_address[1], "time": time.time()})
                request = self.context.wrap_socket(request, server_side=True)
            self.connections.add(request)
            super().finish_request(request, client_address)
        except (ssl.SSLError, ConnectionError, TimeoutError, OSError):
            pass
        finally:
            self.connections.discard(request)

    def drop_connections(self):
        for connection in list(self.connections):
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Listeners:
    """The site listeners; the one on 443 can be closed and reopened ("refuse connections")."""

    def __init__(self, state, context, address):
        self.state = state
        self.context = context
        self.address = address
        self.lock = threading.Lock()
        self.main = None

    def make(self, port, scheme):
        handler = type("Handler", (SiteHandler,), {"state": self.state, "port": port, "scheme": scheme})
        server = TLSServer((self.address, port), handler)
        server.connections = set()
        server.state = self.state
        server.context = self.context if scheme == "https" else None
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def start(self):
        self.others = [self.make(80, "http"), self.make(8443, "https")]
        self.main = self.make(443, "https")

    def set_listening(self, listening):
        with self.lock:
            if listening and self.main is None:
                self.main = self.make(443, "https")
            elif not listening and self.main is not None:
                # Closing the socket makes new connections fail with "connection refused";
                # open keep-alive connections are cut too, so no request slips through.
                self.main.shutdown()
                self.main.server_close()
                self.main.drop_connections()
                self.main = None
            with self.state.changed:
                self.state.listening = listening
                self.state.changed.notify_all()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="certificate chain (PEM) for the sandbox hosts")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--control-port", type=int, default=7357)
    parser.add_argument("--ready-file", help="created once every listener accepts connections")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    state = State()
    listeners = Listeners(state, context, args.address)
    listeners.start()
    control = ThreadingHTTPServer((args.address, args.control_port),
                                  type("Control", (ControlHandler,), {"state": state, "listeners": listeners}))
    control.daemon_threads = True
    if args.ready_file:
        Path(args.ready_file).touch()
    print(f"demo workspace server: https://{WORKSPACE_HOST}/ on {args.address}, "
          f"control on http://{args.address}:{args.control_port}/", file=sys.stderr, flush=True)
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
