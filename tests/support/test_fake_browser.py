"""The stand-in browser (fake_browser.py): it writes down every address it is given, signs in
through a plain HTTP page on 127.0.0.1, and fetches nothing else."""

import http.server
import os
import subprocess
import sys
import threading

import pytest

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_browser.py")

SIGN_IN_PAGE = b"""<html><body><form method="post" action="%s">
<input type="hidden" name="state" value="s1"><button name="decision" value="approve">Approve</button>
</form></body></html>"""


class Exchange(http.server.ThreadingHTTPServer):
    """A sign-in page per path: /sign-in approves to /callback, /astray redirects the approval away
    from 127.0.0.1, /away posts its form to another host. Records every request's path."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server_address[1], path)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append("GET " + self.path)
        if self.path == "/callback":
            self.answer(200, b"signed in")
        elif self.path == "/away":
            self.answer(200, SIGN_IN_PAGE % b"http://203.0.113.7/approve")
        else:
            self.answer(200, SIGN_IN_PAGE % (b"/approve" + self.path.encode()))

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.server.requests.append("POST " + self.path)
        target = "http://203.0.113.7/callback" if self.path == "/approve/astray" else "/callback"
        self.send_response(303)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture
def exchange():
    running = Exchange()
    thread = threading.Thread(target=running.serve_forever, daemon=True)
    thread.start()
    yield running
    running.shutdown()
    running.server_close()


def browse(tmp_path, url):
    log = tmp_path / "browser.log"
    env = {**os.environ, "FAKE_BROWSER_LOG": str(log)}
    env.pop("http_proxy", None)
    done = subprocess.run([sys.executable, BROWSER, url], env=env, timeout=30)
    return done.returncode, log.read_text(encoding="utf-8").splitlines()


def test_signs_in_through_a_local_page_and_logs_its_address(exchange, tmp_path):
    url = exchange.url("/sign-in?state=s1")
    status, lines = browse(tmp_path, url)
    assert (status, lines) == (0, ["address " + url, "open /sign-in", "approve -> 200"])
    assert exchange.requests == ["GET /sign-in?state=s1", "POST /approve/sign-in?state=s1", "GET /callback"]


@pytest.mark.parametrize("url", [
    "https://portfolio.exchange.example/account?tab=risk",
    "https://127.0.0.1/sign-in",
    "file://127.0.0.1/etc/hostname",
    "http://127.0.0.1@203.0.113.7/sign-in",
])
def test_logs_but_does_not_open_an_address_other_than_plain_http_on_127_0_0_1(tmp_path, url):
    status, lines = browse(tmp_path, url)
    assert (status, lines) == (1, ["address " + url, "refused: not a local address"])


@pytest.mark.parametrize("path, refusal", [
    ("/astray", "refused redirect: not a local address"),
    ("/away", "refused form: not a local address"),
])
def test_a_local_page_cannot_send_it_elsewhere(exchange, tmp_path, path, refusal):
    status, lines = browse(tmp_path, exchange.url(path))
    assert refusal in lines
    assert not any(line.startswith("approve -> 2") for line in lines)
    assert "GET /callback" not in exchange.requests


def test_an_address_with_a_line_break_stays_one_line(tmp_path):
    status, lines = browse(tmp_path, "https://exchange.example/a\nrefused: forged")
    assert lines == ["address https://exchange.example/a%0Arefused: forged", "refused: not a local address"]
