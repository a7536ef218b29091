#!/usr/bin/python3
"""A stand-in for the desktop's web browser, registered as the default handler of http and https
URLs in a test's private XDG configuration (see desktop.sh). Given the exchange's sign-in URL, it
does what the user would: opens the page, presses the form's "Approve" and follows the redirect to
the application's loopback callback. Every step is appended to FAKE_BROWSER_LOG. Plain HTTP to
127.0.0.1 only."""

import html.parser
import os
import sys
import urllib.error
import urllib.parse
import urllib.request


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


def main(argv):
    if len(argv) != 2:
        log("error: expected one URL")
        return 2
    url = argv[1]
    if urllib.parse.urlsplit(url).hostname != "127.0.0.1":
        log("refused: not a local address")
        return 1
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    log("open " + urllib.parse.urlsplit(url).path)
    with opener.open(url, timeout=10) as page:
        form = Form()
        form.feed(page.read().decode("utf-8", "replace"))
    if form.action is None or ("decision", "approve") not in form.buttons:
        log("error: the page has no Approve button")
        return 1
    body = urllib.parse.urlencode({**form.fields, "decision": "approve"}).encode()
    # The exchange answers 303 with the loopback callback; the opener follows it with a GET.
    try:
        with opener.open(urllib.parse.urljoin(url, form.action), data=body, timeout=10) as answer:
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
