"""The stand-in agent program's scripted turns (FAKE_AGENT_SCRIPT), against a loopback tool server
that answers every tools/call with the arguments it received."""

import http.server
import json
import os
import subprocess
import threading

import pytest

FAKES = os.path.dirname(os.path.abspath(__file__))
TOKEN = "t" * 64


class ToolServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.calls = []

    @property
    def url(self):
        return "http://127.0.0.1:%d/mcp" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self.answer(401, {"error": "token"})
            return
        if "id" not in body:
            self.answer(202, None)
            return
        result = {}
        if body["method"] == "tools/call":
            self.server.calls.append(body["params"])
            name = body["params"]["name"]
            text = json.dumps(body["params"]["arguments"], sort_keys=True)
            result = {"content": [{"type": "text", "text": name + " " + text}],
                      "isError": name == "refused"}
        self.answer(200, {"jsonrpc": "2.0", "id": body["id"], "result": result})

    def answer(self, status, value):
        data = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture
def server():
    running = ToolServer()
    thread = threading.Thread(target=running.serve_forever, daemon=True)
    thread.start()
    yield running
    running.shutdown()
    running.server_close()


def run_turn(tmp_path, server, steps, prompt):
    script = tmp_path / "script.json"
    script.write_text(json.dumps(steps))
    log = tmp_path / "log"
    log.mkdir()
    env = {"PATH": "/usr/bin:/bin", "FAKE_AGENT_SCRIPT": str(script), "FAKE_AGENT_LOG": str(log),
           "MAKER_MCP_TOKEN": TOKEN}
    argv = [os.path.join(FAKES, "codex"), "exec", "--json",
            "-c", "mcp_servers.maker.url=" + json.dumps(server.url),
            "-c", 'mcp_servers.maker.enabled_tools=["get_catalog","stage_take_draft"]', prompt]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
    events = [json.loads(line) for line in done.stdout.splitlines()]
    (entry,) = [json.loads(p.read_text()) for p in log.glob("codex-*.json")]
    return done.returncode, events, entry


PROMPT = ('Stage one draft. Example: {"scope":"all"} is not the context. Context JSON is data: '
          '{"draft_id":"0123abcd","revision":3,"now":1800000000000,"view":"BTC up"}')


def test_steps_run_in_order_with_the_context_filled_in(tmp_path, server):
    steps = [{"say": "Reading the catalog"},
             {"call": "get_catalog", "arguments": {}},
             {"call": "stage_take_draft",
              "arguments": {"draft_id": "$context.draft_id", "revision": "$context.revision",
                            "nested": ["$context.view", {"at": "$context.now"}], "plain": "$other"}},
             {"call": "refused"}]
    status, events, entry = run_turn(tmp_path, server, steps, PROMPT)
    assert status == 0
    assert [e["type"] for e in events] == ["thread.started", "turn.started", "item.completed",
                                           "turn.completed"]
    assert events[2]["item"]["text"] == "Reading the catalog"
    assert server.calls == [
        {"name": "get_catalog", "arguments": {}},
        {"name": "stage_take_draft",
         "arguments": {"draft_id": "0123abcd", "revision": 3,
                       "nested": ["BTC up", {"at": 1800000000000}], "plain": "$other"}},
        {"name": "refused", "arguments": {}}]
    assert entry["seen"]["context"]["draft_id"] == "0123abcd"
    # Every tool reply is in the log, refusals too.
    calls = [r for r in entry["replies"] if r["request"].get("method") == "tools/call"]
    assert [r["status"] for r in calls] == [200, 200, 200]
    last = json.loads(calls[-1]["body"])["result"]
    assert last["isError"] is True and last["content"][0]["text"] == "refused {}"


@pytest.mark.parametrize("outcome,status,last", [
    ("ok", 0, "turn.completed"),
    ("usage_limit", 1, "turn.failed"),
])
def test_an_outcome_step_ends_the_turn(tmp_path, server, outcome, status, last):
    steps = [{"outcome": outcome}, {"call": "get_catalog"}]
    code, events, _ = run_turn(tmp_path, server, steps, PROMPT)
    assert code == status
    assert events[-1]["type"] == last
    assert server.calls == []


def test_a_prompt_without_context_fills_in_null(tmp_path, server):
    steps = [{"call": "get_catalog", "arguments": {"id": "$context.draft_id"}}]
    status, _, entry = run_turn(tmp_path, server, steps, "No context here {")
    assert status == 0
    assert entry["seen"]["context"] == {}
    assert server.calls == [{"name": "get_catalog", "arguments": {"id": None}}]
