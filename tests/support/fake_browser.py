#!/usr/bin/python3
"""A stand-in for the desktop's web browser, registered as the default handler of http and https
URLs in a test's private XDG configuration (see desktop.sh). Every address it is given is written
to FAKE_BROWSER_LOG first, on its own line as "address <the address>", so that a test can see which
links the application opened. Only plain HTTP pages on 127.0.0.1 are fetched: given the exchange's
sign-in URL, it does what the user would: opens the page, presses the form's "Approve" and follows
the redirect to the application's loopback callback, writing each step to the log. Any other
address is only written down, and a redirect away from 127.0.0.1 is not followed."""

import html.parser
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

LOCAL_HOST = "127.0.0.1"


class Form(html.parser.HTMLParser):
    """The page's first form: its action and its hidden fields."""

    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = {}
        self.buttons = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = a.get("action", "")
        elif tag == "input" and a.get("type") == "hidden" and a.get("name"):
            self.fields[a["name"]] = a.get("value", "")
        elif tag == "button" and a.get("name"):
            self.buttons.append((a["name"], a.get("value", "")))


def log(line):
    path = os.environ.get("FAKE_BROWSER_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def one_line(text):
    """The text with its control characters percent-escaped: one address can never write two lines."""
    return "".join(f"%{ord(c):02X}" if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)


def is_local(url):
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "http" and parts.hostname == LOCAL_HOST


class LocalRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to another plain HTTP address on 127.0.0.1."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not is_local(newurl):
            log("refused redirect: not a local address")
            raise urllib.error.HTTPError(req.full_url, code, "redirect away from 127.0.0.1", headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def main(argv):
    if len(argv) != 2:
        log("error: expected one URL")
        return 2
    url = argv[1]
    log("address " + one_line(url))
    if not is_local(url):
        log("refused: not a local address")
        return 1
    # Plain HTTP only: no proxy, and none of the default handlers for other schemes.
    opener = urllib.request.OpenerDirector()
    for handler in (urllib.request.HTTPHandler(), LocalRedirects(), urllib.request.HTTPErrorProcessor(),
                    urllib.request.HTTPDefaultErrorHandler()):
        opener.add_handler(handler)
    log("open " + one_line(urllib.parse.urlsplit(url).path))
    with opener.open(url, timeout=10) as page:
        form = Form()
        form.feed(page.read().decode("utf-8", "replace"))
    if form.action is None or ("decision", "approve") not in form.buttons:
        log("error: the page has no Approve button")
        return 1
    action = urllib.parse.urljoin(url, form.action)
    if not is_local(action):
        log("refused form: not a local address")
        return 1
    body = urllib.parse.urlencode({**form.fields, "decision": "approve"}).encode()
    # The exchange answers 303 with the loopback callback; the opener follows it with a GET.
    try:
        with opener.open(action, data=body, timeout=10) as answer:
            log(f"approve -> {answer.status}")
    except urllib.error.HTTPError as e:  # an error page is still an answer; the test reads the log
        log(f"approve -> {e.code}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # a browser shows errors; this one writes them down
        log(f"error: {type(e).__name__}: {e}")
        sys.exit(1)
