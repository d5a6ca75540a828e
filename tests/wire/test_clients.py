"""Real clients against the real binary: curl, wget, Python's http.client and
requests, Node's http module and fetch, ab, h2load and headless Chromium.

Raw bytes pin the exact responses elsewhere; here each client must find them
usable the way it uses them: it parses the head, reuses the connection where
it keeps connections alive, and follows the redirect of a non-canonical path
to the greeting. Every client run has a deadline of its own and another one
around its process. A client that is not installed (scripts/setup clients
installs them, scripts/test installs playwright-core) is skipped with the
reason, never passed over in silence.
"""

import json
import os
import re
import subprocess
import sys
import unittest

from harness import HOST4, PORT, ServerTestCase, require_program
from wire import BODY

BASE = f"http://{HOST4}:{PORT}"
GREETING = BODY.decode()    # the greeting's body, as the clients hand it back
PLAIN = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
CLIENTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clients")
RUN_TIMEOUT = 30        # seconds for one client process, however many exchanges it makes
BROWSER_TIMEOUT = 90    # seconds for the browser run, its start-up included
LOAD_REQUESTS = 200     # requests sent by each load tool


class ClientsTest(ServerTestCase):

    def require(self, program, package):
        return require_program(self, program, package, "clients")

    def run_client(self, argv, timeout=RUN_TIMEOUT):
        """Runs one client to completion and returns its result; fails the test
        when it runs past `timeout` or exits with a non-zero status."""
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=timeout, cwd=CLIENTS_DIR)
        except subprocess.TimeoutExpired as e:
            self.fail(f"{argv[0]} did not finish within {timeout} s; "
                      f"stdout={e.stdout!r} stderr={e.stderr!r}")
        self.assertEqual(done.returncode, 0,
                         f"{argv} exited with {done.returncode}; "
                         f"stdout={done.stdout!r} stderr={done.stderr!r}")
        return done

    def assert_greeting_head(self, headers):
        """The greeting's three header fields, whatever the client's case."""
        fields = {name.lower(): value for name, value in headers.items()}
        self.assertEqual(fields.get("content-length"), "16")
        self.assertEqual(fields.get("content-type"), PLAIN)
        self.assertIn("date", fields)

    # --- curl ------------------------------------------------------------

    def test_curl(self):
        curl = self.require("curl", "curl")
        # After each transfer curl prints a marker line with what it saw of
        # the exchange: status, redirects followed, final URL, and how many
        # new connections it opened (0 when it reused one).
        write_out = "\n@@ %{http_code} %{num_redirects} %{url_effective} %{num_connects}\n"
        cases = [
            # name, curl arguments, paths, expected marker lines, console lines
            ("HTTP/1.1, two requests on one connection", ["--include"], ["/", "/a/b?x=1"],
             [f"200 0 {BASE}/ 1", f"200 0 {BASE}/a/b?x=1 0"], 2),
            ("HTTP/1.0", ["--include", "--http1.0"], ["/"], [f"200 0 {BASE}/ 1"], 1),
            ("HEAD, two requests on one connection", ["--head"], ["/page", "/"],
             [f"200 0 {BASE}/page 1", f"200 0 {BASE}/ 0"], 2),
            ("non-canonical path followed to the greeting",
             ["--include", "--location", "--path-as-is"], ["/a/./b/../c//d?q=1"],
             [f"200 1 {BASE}/a/c/d?q=1 1"], 1),
        ]
        for name, args, paths, markers, lines in cases:
            with self.subTest(name):
                mark = self.console_mark()
                done = self.run_client(
                    [curl, "--silent", "--show-error", "--max-time", "5", "--noproxy", "*",
                     "--write-out", write_out, *args, *(BASE + p for p in paths)])
                out = done.stdout.decode("latin1")
                self.assertEqual(re.findall(r"^@@ (.*)$", out, re.M), markers, out)
                heads = re.findall(r"^HTTP/\S+ .*?\r\n\r\n", out, re.M | re.S)
                if "--location" in args:
                    moved, *heads = heads
                    self.assertTrue(moved.startswith("HTTP/1.1 301 Moved Permanently\r\n"), out)
                    self.assertIn("\r\nLocation: /a/c/d?q=1\r\n", moved)
                self.assertEqual(len(heads), len(paths), out)
                for head in heads:
                    version = "HTTP/1.0" if "--http1.0" in args else "HTTP/1.1"
                    self.assertTrue(head.startswith(f"{version} 200 OK\r\n"), out)
                    self.assertIn("\r\nContent-Length: 16\r\n", head)
                    self.assertIn(f"\r\nContent-Type: {PLAIN}\r\n", head)
                    self.assertNotIn("Connection:", head)
                bodies = out.count(GREETING)
                self.assertEqual(bodies, 0 if "--head" in args else len(paths), out)
                self.assertEqual(self.console_lines_since(mark), lines)

    # --- wget ------------------------------------------------------------

    def test_wget_follows_the_redirect_on_the_same_connection(self):
        wget = self.require("wget", "wget")
        mark = self.console_mark()
        done = self.run_client([wget, "--no-config", "--no-proxy", "--server-response",
                                "--timeout=5", "--tries=1", "--max-redirect=1",
                                "--output-document=-", f"{BASE}/x//y"])
        self.assertEqual(done.stdout, BODY)
        log = done.stderr.decode("latin1")
        statuses = re.findall(r"^\s+(HTTP/1\.1 \d{3} .*)$", log, re.M)
        self.assertEqual(statuses, ["HTTP/1.1 301 Moved Permanently", "HTTP/1.1 200 OK"], log)
        self.assertRegex(log, r"(?m)^\s+Location: /x/y$")
        self.assertIn("Reusing existing connection", log)
        self.assertEqual(self.console_lines_since(mark), 1)

    # --- Python ----------------------------------------------------------

    def test_python_http_client_keeps_one_connection(self):
        import http.client
        mark = self.console_mark()
        conn = http.client.HTTPConnection(HOST4, PORT, timeout=5)
        self.addCleanup(conn.close)
        conn.request("GET", "/")
        first = conn.getresponse()
        self.assertEqual((first.version, first.status, first.reason), (11, 200, "OK"))
        self.assertEqual(first.read(), BODY)
        self.assert_greeting_head(dict(first.getheaders()))
        sock = conn.sock
        self.assertIsNotNone(sock, "the connection was not kept open")

        conn.request("HEAD", "/page")
        head = conn.getresponse()
        self.assertEqual((head.status, head.read()), (200, b""))
        self.assert_greeting_head(dict(head.getheaders()))

        conn.request("GET", "/x//y?q=1")
        moved = conn.getresponse()
        self.assertEqual((moved.status, moved.reason), (301, "Moved Permanently"))
        self.assertEqual(moved.getheader("Location"), "/x/y?q=1")
        self.assertEqual(moved.getheader("Content-Type"), HTML)
        self.assertEqual(moved.read(), b'<a href="/x/y?q=1">Moved Permanently</a>.\n\n')
        self.assertIs(conn.sock, sock, "http.client had to open a new connection")
        self.assertEqual(self.console_lines_since(mark), 2)

    def test_python_requests_follows_the_redirect(self):
        try:
            import requests
        except ImportError:
            self.skipTest(f"requests is not installed for {sys.executable} "
                          f"(Debian package python3-requests; scripts/setup clients installs it)")
        mark = self.console_mark()
        with requests.Session() as session:
            session.trust_env = False   # no proxy from the environment
            got = session.get(f"{BASE}/x//y?q=1", timeout=5)
            self.assertEqual((got.status_code, got.url, got.text), (200, f"{BASE}/x/y?q=1", GREETING))
            self.assertEqual([(r.status_code, r.headers["Location"]) for r in got.history],
                             [(301, "/x/y?q=1")])
            self.assert_greeting_head(got.headers)
            head = session.head(f"{BASE}/", timeout=5)
            self.assertEqual((head.status_code, head.content), (200, b""))
            self.assert_greeting_head(head.headers)
        self.assertEqual(self.console_lines_since(mark), 2)

    # --- Node.js ---------------------------------------------------------

    def run_node(self, script, *args, timeout=RUN_TIMEOUT):
        node = self.require("node", "nodejs")
        done = self.run_client([node, os.path.join(CLIENTS_DIR, script), *args], timeout=timeout)
        return json.loads(done.stdout)

    def test_node_http_keeps_one_connection(self):
        mark = self.console_mark()
        got = self.run_node("http.mjs", BASE)
        self.assertEqual([(r["method"], r["status"], r["statusMessage"], r["httpVersion"])
                          for r in got],
                         [("GET", 200, "OK", "1.1"), ("HEAD", 200, "OK", "1.1"),
                          ("GET", 301, "Moved Permanently", "1.1")])
        self.assertEqual([r["socket"] for r in got], [0, 0, 0], "the connection was not reused")
        greeting, head, moved = got
        self.assertEqual((greeting["body"], head["body"]), (GREETING, ""))
        self.assert_greeting_head(greeting["headers"])
        self.assert_greeting_head(head["headers"])
        self.assertEqual(moved["headers"]["location"], "/x/y?q=1")
        self.assertEqual(moved["headers"]["content-type"], HTML)
        self.assertEqual(self.console_lines_since(mark), 2)

    def test_node_fetch_follows_the_redirect(self):
        mark = self.console_mark()
        got = self.run_node("fetch.mjs", BASE)
        for name, url, redirected in (("greeting", f"{BASE}/", False),
                                      ("followed", f"{BASE}/x/y", True)):
            with self.subTest(name):
                res = got[name]
                self.assertEqual((res["status"], res["url"], res["redirected"], res["body"]),
                                 (200, url, redirected, GREETING))
                self.assert_greeting_head(res["headers"])
        manual = got["manual"]
        self.assertEqual((manual["status"], manual["headers"]["location"]), (301, "/x/y?q=1"))
        self.assertEqual(self.console_lines_since(mark), 2)

    # --- load tools ------------------------------------------------------

    def test_ab_keep_alive_over_http_1_0(self):
        # ab speaks HTTP/1.0 and, with -k, asks for keep-alive: it counts a
        # request as kept alive only when the answer says "Connection:
        # keep-alive", and a connection the server closed instead would show
        # up as failed or reconnected requests.
        ab = self.require("ab", "apache2-utils")
        mark = self.console_mark()
        done = self.run_client([ab, "-k", "-n", str(LOAD_REQUESTS), "-c", "4", "-s", "5",
                                f"{BASE}/"])
        report = done.stdout.decode("latin1")
        counts = dict(re.findall(r"^(Complete requests|Failed requests|Keep-Alive requests|"
                                 r"Non-2xx responses|Document Length):\s+(\d+)", report, re.M))
        self.assertEqual(counts, {"Complete requests": str(LOAD_REQUESTS), "Failed requests": "0",
                                  "Keep-Alive requests": str(LOAD_REQUESTS),
                                  "Document Length": "16"}, report)
        self.assertEqual(self.console_lines_since(mark), LOAD_REQUESTS)

    def test_h2load_over_http_1_1(self):
        h2load = self.require("h2load", "nghttp2-client")
        mark = self.console_mark()
        done = self.run_client([h2load, "--h1", "-n", str(LOAD_REQUESTS), "-c", "4",
                                "-T", "5", "-N", "5", f"{BASE}/"])
        report = done.stdout.decode("latin1")
        n = LOAD_REQUESTS
        self.assertIn(f"requests: {n} total, {n} started, {n} done, {n} succeeded, "
                      f"0 failed, 0 errored, 0 timeout", report)
        self.assertIn(f"status codes: {n} 2xx, 0 3xx, 0 4xx, 0 5xx", report)
        self.assertEqual(self.console_lines_since(mark), LOAD_REQUESTS)

    # --- browser ---------------------------------------------------------

    def test_chromium_shows_the_greeting_and_lands_on_the_canonical_url(self):
        chromium = self.require("chromium", "chromium")
        self.require("node", "nodejs")
        if not os.path.isdir(os.path.join(CLIENTS_DIR, "node_modules", "playwright-core")):
            self.skipTest("playwright-core is not installed "
                          "(scripts/test runs npm ci in tests/wire/clients)")
        home, moved = self.run_node("browser.mjs", chromium, BASE, timeout=BROWSER_TIMEOUT)
        self.assertEqual((home["finalUrl"], home["status"], home["contentType"], home["text"]),
                         (f"{BASE}/", 200, PLAIN, GREETING))
        self.assertEqual(home["redirects"], [])
        self.assertEqual(moved["requested"], f"{BASE}/x//y")
        self.assertEqual(moved["redirects"],
                         [{"url": f"{BASE}/x//y", "status": 301, "location": "/x/y"}])
        self.assertEqual((moved["finalUrl"], moved["status"], moved["text"]),
                         (f"{BASE}/x/y", 200, GREETING))


if __name__ == "__main__":
    unittest.main()
