#!/usr/bin/python3
"""Stand-in for the `codex` and `claude` agent programs, for tests.

The program is chosen by the name it is called by. It answers the command lines the application
uses: the version query, the sign-in status query, the sign-in command and one scripted turn that
prints JSON lines in the programs' event shapes. The test picks what happens through environment
variables:

  FAKE_AGENT_SCENARIO   what a turn does (default "ok"); see TURNS below
  FAKE_AGENT_LOG        a folder; every call writes "<kind>-<pid>.json" there with its argv,
                        environment and working folder, and helpers write "<name>.pid" files
  FAKE_AGENT_VERSION    the version to report (default: the certified one)
  FAKE_AGENT_STATUS     the sign-in status text to print (default: signed in)
  FAKE_AGENT_STATUS_EXIT  the status query's exit code (default 0)
  FAKE_AGENT_LINE_BYTES   the length of the over-long line (default 10 MiB)
  FAKE_AGENT_QUERY      "hang" makes the version and status queries hang
  FAKE_AGENT_POLICY     the policy text the "rfq_update_policy" turn proposes
  FAKE_AGENT_SCRIPT     a file holding the steps that turns play in place of their scenario: a
                        JSON list of steps that every turn plays, or an object from run kind (see
                        RUN KINDS below) to such a list, where a turn of a kind the object does not
                        name plays its scenario. The steps: {"say": text}; {"call": tool,
                        "arguments": value}, where every string "$context.KEY" in the arguments
                        becomes the member KEY of the prompt's context JSON (the object that ends
                        the prompt), "$context.KEY.INNER" a member within it; {"outcome": scenario}, which ends the turn as that scenario
                        does ("ok" ends it successfully and calls nothing more). Without an outcome
                        step the turn ends successfully. Every tool reply goes to the log, and so
                        does the turn's kind ("seen": {"run_kind"}). The readiness check plays the
                        script only when an object names "readiness": a list leaves it answering
                        "OK".

RUN KINDS: one start of the application runs several kinds of turn, and a turn tells its own from
what the application hands it:
  "readiness"      no tool server, and the readiness prompt ("Reply with exactly the single word
                   OK. ..."); the sign-in test of an additional account asks the same
  "take_describe"  the tool server offers stage_take_draft (a Take compile)
  "make_setup"     the tool server offers stage_subscription_filters (a Make set-up run)
  "rfq"            the tool server offers get_rfq (pricing one RFQ)
  "chat", "preview", "apply", "live"
                   the sheet runs, by the mode word of their instructions, the text before the
                   context JSON: "CONVERSATION:" (a chat reply, with the read-only tools only),
                   "PREVIEW ONLY:" (a plan preview), "APPLY:" (applying an approved preview) or
                   "LIVE:" (a live run, scheduled or started at once)
  "other"          anything else

With CODEX_HOME set (an additional account's home), Codex's sign-in status follows that home's
"auth.json" unless FAKE_AGENT_STATUS says otherwise: "Not logged in" (exit 1) while it is absent.
"""

import json
import os
import signal
import sys
import time

KIND = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]
ENV = os.environ
LOG = ENV.get("FAKE_AGENT_LOG")


REPLIES = []
SEEN = {}  # what the turn found of its tool server and configuration folder


def record():
    """Writes the call's log entry: argv, environment, working folder and every tool-server reply
    received so far (status and body). Written again after each reply."""
    if not LOG:
        return
    entry = {"kind": KIND, "argv": sys.argv, "env": dict(ENV), "cwd": os.getcwd(), "replies": REPLIES,
             "seen": SEEN}
    path = os.path.join(LOG, "%s-%d.json" % (KIND, os.getpid()))
    with open(path + ".tmp", "w") as f:
        json.dump(entry, f)
    os.rename(path + ".tmp", path)


def note_pid(name, pid):
    if LOG:
        with open(os.path.join(LOG, name + ".pid.tmp"), "w") as f:
            f.write(str(pid))
        os.rename(os.path.join(LOG, name + ".pid.tmp"), os.path.join(LOG, name + ".pid"))


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def event(value):
    out(json.dumps(value, separators=(",", ":")))


def sleep_forever():
    while True:
        time.sleep(3600)


def ignore_term():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


# ---- the tool server -------------------------------------------------------------------------------

def tool_server():
    """The run's tool server as the command line names it: (url, token, tools) or None."""
    if KIND == "codex":
        url = token = None
        tools = []
        for i, arg in enumerate(ARGS):
            if i == 0 or ARGS[i - 1] != "-c":
                continue
            if arg.startswith("mcp_servers.maker.url="):
                url = json.loads(arg.split("=", 1)[1])
            elif arg.startswith("mcp_servers.maker.enabled_tools="):
                tools = json.loads(arg.split("=", 1)[1])
            elif arg.startswith("model_catalog_json="):
                folder = os.path.dirname(json.loads(arg.split("=", 1)[1]))
                SEEN["config_folder"] = folder
                SEEN["config_listing"] = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
        token = ENV.get("MAKER_MCP_TOKEN")
        return (url, token, tools) if url else None
    if "--mcp-config" not in ARGS:
        return None
    config = ARGS[ARGS.index("--mcp-config") + 1]
    if not config.startswith("{"):
        SEEN["config_folder"] = os.path.dirname(config)
        SEEN["config_listing"] = sorted(os.listdir(os.path.dirname(config)))
        SEEN["mcp_config_mode"] = "%o" % (os.stat(config).st_mode & 0o777)
        with open(config) as f:
            config = f.read()
    maker = json.loads(config).get("mcpServers", {}).get("maker")
    if not maker:
        return None
    token = maker["headers"]["Authorization"][len("Bearer "):]
    tools = []
    if "--allowedTools" in ARGS:
        listed = ARGS[ARGS.index("--allowedTools") + 1]
        tools = [t[len("mcp__maker__"):] for t in listed.split(",") if t]
    return (maker["url"], token, tools)


def call_tools():
    """Calls every offered tool once, with the arguments FAKE_AGENT_CALLS (a JSON object) gives
    its name or an empty object; returns the replies' texts, also logged."""
    server = tool_server()
    if not server:
        return []
    import urllib.request
    url, token, tools = server
    scripted = json.loads(ENV.get("FAKE_AGENT_CALLS") or "{}")
    texts = []
    for n, name in enumerate(tools):
        body = json.dumps({"jsonrpc": "2.0", "id": n + 1, "method": "tools/call",
                           "params": {"name": name, "arguments": scripted.get(name, {})}}).encode()
        request = urllib.request.Request(url, data=body, method="POST", headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + (token or "")})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                texts.append(reply.read().decode("utf-8", "replace"))
        except Exception as error:  # the test checks what the server saw
            texts.append("tool call failed: %s" % error)
        REPLIES.append({"tool": name, "body": texts[-1]})
        record()
    return texts


# ---- pricing one RFQ ------------------------------------------------------------------------------

RFQ_SCENARIOS = ("rfq_quote", "rfq_no_submit", "rfq_usage_after_submit", "rfq_auth_line",
                 "rfq_token_echo", "rfq_two_calculations", "rfq_update_policy")

# Reads the inputs the application hands the code and prints a premium of 40 % of the maximum
# payout, as dollar text.
PREMIUM_CODE = (
    "payout = inputs['contract']['computed']['max_payout_usd']\n"
    "whole, _, part = payout.partition('.')\n"
    "micros = int(whole) * 1000000 + int((part + '000000')[:6])\n"
    "premium = micros * 2 // 5\n"
    "print('%d.%06d' % (premium // 1000000, premium % 1000000))\n")


class Rpc:
    def __init__(self, url, token):
        self.url = url
        self.token = token
        self.next_id = 1

    def post(self, body):
        """Posts one JSON-RPC body; the reply's status and text, both logged."""
        import urllib.error
        import urllib.request
        request = urllib.request.Request(self.url, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": "Bearer " + (self.token or "")})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=30) as reply:
                status, text = reply.status, reply.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read().decode("utf-8", "replace")
        except Exception as error:
            status, text = 0, "request failed: %s" % error
        REPLIES.append({"request": body, "status": status, "body": text})
        record()
        return status, text

    def call(self, method, params=None):
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            body["params"] = params
        status, text = self.post(body)
        return json.loads(text) if status == 200 else None

    def tool(self, name, arguments):
        """A tool's result: (is_error, text)."""
        reply = self.call("tools/call", {"name": name, "arguments": arguments})
        if not reply or "result" not in reply:
            return True, ""
        result = reply["result"]
        return result.get("isError", True), result["content"][0]["text"]


def quote_terms(rpc):
    """Reads the RFQ, catalog, market and policy, runs the premium calculation and builds the
    submission: (arguments, rfq, ok)."""
    _, rfq_text = rpc.tool("get_rfq", {})
    rfq = json.loads(rfq_text)
    rpc.tool("get_catalog", {})
    _, market_text = rpc.tool("get_market", {})
    market = json.loads(market_text)
    rpc.tool("price_with_policy", {})
    failed, calculated = rpc.tool("calculation", {"code": PREMIUM_CODE})
    if failed:
        return None, rfq
    premium = json.loads(calculated)["text"].strip()
    offer = rfq["offer"]
    bands = []
    for context in offer["contract"]["structure"]["assets"]:
        for price in market["prices"]:
            if price["context"] == context:
                bands.append({"asset": context["asset"], "ref_price": price["price"], "max_move_bps": "50"})
                break
    arguments = {"rfq_id": offer["rfq_id"], "revision": rfq["revision"], "premium_usd": premium,
                 "valid_until": min(market["as_of"] + 30000, offer["window_ends_at"]), "bands": bands}
    return arguments, rfq


def problem_line(text):
    event({"type": "error", "message": text})


def rfq_turn(scenario):
    server = tool_server()
    if not server:
        sys.stderr.write("fake agent: no tool server on the command line\n")
        sys.exit(65)
    url, token, tools = server
    SEEN["url"] = url
    SEEN["token"] = token
    rpc = Rpc(url, token)
    rpc.call("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                            "clientInfo": {"name": "fake", "version": "1"}})
    rpc.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
    listed = rpc.call("tools/list")
    names = [tool["name"] for tool in (listed or {}).get("result", {}).get("tools", [])]
    if names != tools:
        sys.stderr.write("fake agent: listed tools %r differ from the allowed %r\n" % (names, tools))
        sys.exit(66)

    if scenario == "rfq_two_calculations":
        import threading
        threads = [threading.Thread(target=rpc.tool, args=("calculation", {"code": "import time\ntime.sleep(1)\nprint(1)"}))
                   for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        finish_ok("calculated")
    if scenario == "rfq_update_policy":
        rpc.tool("update_policy", {"json": ENV.get("FAKE_AGENT_POLICY", "")})
        finish_ok("proposed")

    arguments, _ = quote_terms(rpc)
    if scenario == "rfq_auth_line":
        problem_line("unexpected status 401 Unauthorized: Missing bearer or basic authentication in header")
    if arguments is not None and scenario != "rfq_no_submit":
        if scenario == "rfq_token_echo" and arguments["bands"]:
            arguments["bands"][0]["asset"] = token
        rpc.tool("submit_quote", arguments)
    if scenario == "rfq_usage_after_submit":
        if KIND == "codex":
            problem_line("You've hit your usage limit. Upgrade to Pro or try again later.")
        else:
            problem_line("You've hit your limit · resets 5pm")
    finish_ok("quoted")


# ---- turns -------------------------------------------------------------------------------------------

def say(text):
    """The assistant's text in this program's event shape."""
    if KIND == "codex":
        event({"type": "item.completed", "item": {"id": "item_0", "type": "agent_message", "text": text}})
    else:
        event({"type": "assistant", "message": {"content": [{"type": "text", "text": text}]}})


def finish_ok(text):
    if KIND == "codex":
        event({"type": "turn.completed", "usage": {"input_tokens": 10, "output_tokens": 1}})
    elif "stream-json" in ARGS:
        event({"type": "result", "subtype": "success", "is_error": False, "result": text})
    else:
        # "--output-format json": one result document.
        event({"type": "result", "subtype": "success", "is_error": False, "result": text})
    sys.exit(0)


def fail(message, status=None):
    if KIND == "codex":
        event({"type": "error", "message": message})
        event({"type": "turn.failed", "error": {"message": message}})
    else:
        body = {"type": "result", "subtype": "success", "is_error": True, "result": message}
        if status:
            body["status"] = status
        event(body)
    sys.exit(1)


def turn_start():
    if KIND == "codex":
        event({"type": "thread.started", "thread_id": "0000"})
        event({"type": "turn.started"})


def spawn_helper(name, detach):
    """Starts a descendant that ignores SIGTERM and sleeps; with `detach` it leaves the process
    group and session with setsid first. Its pid goes to the log folder."""
    pid = os.fork()
    if pid == 0:
        if detach:
            os.setsid()
        ignore_term()
        note_pid(name, os.getpid())
        # Close the inherited pipes so that the run's readers see their end.
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        sleep_forever()
    return pid


def wait_for_pid_file(name):
    if not LOG:
        return
    path = os.path.join(LOG, name + ".pid")
    for _ in range(500):
        if os.path.exists(path):
            return
        time.sleep(0.01)


# ---- scripted turns ----------------------------------------------------------------------------------

def context_start(prompt):
    """Where the JSON object that ends the prompt starts, or -1 when there is none."""
    decoder = json.JSONDecoder()
    start = prompt.find("{")
    while start != -1:
        try:
            value, end = decoder.raw_decode(prompt, start)
        except ValueError:
            value, end = None, -1
        if end == len(prompt) and isinstance(value, dict):
            return start
        start = prompt.find("{", start + 1)
    return -1


def prompt_context():
    """The JSON object that ends the prompt (the last argument), or {} when there is none."""
    prompt = ARGS[-1] if ARGS else ""
    start = context_start(prompt)
    return json.loads(prompt[start:]) if start >= 0 else {}


def filled(value, context):
    """The value with every "$context.KEY" string replaced by the context's member KEY; a dotted
    KEY ("$context.current_draft.structure") walks into nested members, and a missing one gives
    null."""
    if isinstance(value, str) and value.startswith("$context."):
        found = context
        for key in value[len("$context."):].split("."):
            found = found.get(key) if isinstance(found, dict) else None
        return found
    if isinstance(value, list):
        return [filled(item, context) for item in value]
    if isinstance(value, dict):
        return {key: filled(item, context) for key, item in value.items()}
    return value


READINESS_PROMPT = "Reply with exactly the single word OK."
SHEET_MODES = (("CONVERSATION:", "chat"), ("PREVIEW ONLY:", "preview"), ("APPLY:", "apply"),
               ("LIVE:", "live"))


def run_kind():
    """The turn's run kind (see RUN KINDS in the module's description)."""
    server = tool_server()
    prompt = ARGS[-1] if ARGS else ""
    if server is None:
        return "readiness" if prompt.startswith(READINESS_PROMPT) else "other"
    tools = server[2]
    for tool, kind in (("stage_take_draft", "take_describe"),
                       ("stage_subscription_filters", "make_setup"), ("get_rfq", "rfq")):
        if tool in tools:
            return kind
    # Only the instructions count: the context JSON may quote the user's own words.
    start = context_start(prompt)
    instructions = prompt if start < 0 else prompt[:start]
    found = [(instructions.find(word), kind) for word, kind in SHEET_MODES if word in instructions]
    return min(found)[1] if found else "other"


def script_steps(path, kind):
    """The steps the script gives a turn of this kind, or None when the turn plays its scenario."""
    with open(path) as f:
        script = json.load(f)
    if isinstance(script, list):
        return None if kind == "readiness" else script
    if isinstance(script, dict):
        return script.get(kind)
    sys.stderr.write("fake agent: the script is neither a list nor an object\n")
    sys.exit(64)


def scripted_turn(steps):
    context = prompt_context()
    SEEN["context"] = context
    record()
    rpc = None
    for step in steps:
        if "say" in step:
            say(step["say"])
        elif "call" in step:
            if rpc is None:
                server = tool_server()
                if not server:
                    sys.stderr.write("fake agent: no tool server on the command line\n")
                    sys.exit(65)
                rpc = Rpc(server[0], server[1])
                rpc.call("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                        "clientInfo": {"name": "fake", "version": "1"}})
                rpc.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
            rpc.tool(step["call"], filled(step.get("arguments", {}), context))
        elif "outcome" in step:
            if step["outcome"] == "ok":
                finish_ok("OK")
            scenario_end(step["outcome"])
        else:
            sys.stderr.write("fake agent: unknown step %r\n" % (step,))
            sys.exit(64)
    finish_ok("OK")


def turn():
    scenario = ENV.get("FAKE_AGENT_SCENARIO", "ok")
    script = ENV.get("FAKE_AGENT_SCRIPT")
    steps = None
    if script:
        SEEN["run_kind"] = kind = run_kind()
        record()
        steps = script_steps(script, kind)
    turn_start()
    if steps is not None:
        scripted_turn(steps)
    scenario_end(scenario)


def scenario_end(scenario):
    """Plays the scenario to the end of the turn."""
    if scenario in RFQ_SCENARIOS:
        rfq_turn(scenario)
    if scenario == "ok":
        replies = call_tools()
        for reply in replies:
            say("tool said " + reply[:200])
        say("OK")
        finish_ok("OK")
    if scenario == "not_ok":
        say("OK.")
        finish_ok("OK.")
    if scenario == "usage_limit":
        if KIND == "codex":
            fail("You've hit your usage limit. Upgrade to Pro or try again later.")
        fail("You've hit your limit · resets 5pm")
    if scenario == "auth_401":
        if KIND == "codex":
            fail("unexpected status 401 Unauthorized: Missing bearer or basic authentication in header")
        fail('API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}')
    if scenario == "long_line":
        size = int(ENV.get("FAKE_AGENT_LINE_BYTES", str(10 * 1024 * 1024)))
        chunk = "x" * 65536
        written = 0
        while written < size:
            part = chunk[: min(len(chunk), size - written)]
            sys.stdout.write(part)
            written += len(part)
        out("")
        say("after the long line")
        finish_ok("after the long line")
    if scenario == "invalid_utf8":
        sys.stdout.flush()
        sys.stdout.buffer.write(b'{"type":"error","message":"usage limit \xff\xfe"}\n')
        sys.stdout.buffer.flush()
        say("OK")
        finish_ok("OK")
    if scenario == "secret":
        home = ENV.get("HOME", "/home/someone")
        say("Here is sk-proj-abcdefghijklmnopqrstuvwxyz0123456789 and the token ghp_abcdefghijklmnop")
        say("Saved to %s/.codex/auth.json" % home)
        sys.stderr.write("error: Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345\n")
        finish_ok("OK")
    if scenario == "garbage":
        out("this is not json")
        out("{not json either")
        sys.stderr.write("panic: something broke\n")
        sys.exit(2)
    if scenario == "early_exit":
        sys.exit(3)
    if scenario == "hang":
        sleep_forever()
    if scenario == "ignore_term":
        ignore_term()
        note_pid("leader", os.getpid())
        sleep_forever()
    if scenario in ("grandchild", "grandchild_exit"):
        spawn_helper("grandchild", detach=False)
        wait_for_pid_file("grandchild")
        if scenario == "grandchild_exit":
            say("OK")
            finish_ok("OK")
        sleep_forever()
    if scenario in ("setsid", "setsid_exit"):
        spawn_helper("detached", detach=True)
        wait_for_pid_file("detached")
        if scenario == "setsid_exit":
            say("OK")
            finish_ok("OK")
        sleep_forever()
    sys.stderr.write("fake agent: unknown scenario %s\n" % scenario)
    sys.exit(64)


# ---- queries -----------------------------------------------------------------------------------------

def version():
    if ENV.get("FAKE_AGENT_QUERY") == "hang":
        sleep_forever()
    if KIND == "codex":
        out("codex-cli " + ENV.get("FAKE_AGENT_VERSION", "0.164.0"))
    else:
        out(ENV.get("FAKE_AGENT_VERSION", "2.1.322") + " (Claude Code)")
    sys.exit(0)


def status():
    if ENV.get("FAKE_AGENT_QUERY") == "hang":
        sleep_forever()
    code = int(ENV.get("FAKE_AGENT_STATUS_EXIT", "0"))
    text = ENV.get("FAKE_AGENT_STATUS")
    home = ENV.get("CODEX_HOME")
    if KIND == "codex" and text is None and home and not os.path.exists(os.path.join(home, "auth.json")):
        sys.stdout.write("Not logged in\n")
        sys.exit(1)
    if text is None:
        if KIND == "codex":
            text = "Logged in using ChatGPT"
        else:
            text = json.dumps({"loggedIn": True, "authMethod": "claude.ai", "apiProvider": "firstParty"})
    (sys.stdout if code == 0 else sys.stderr).write(text + "\n")
    sys.exit(code)


def login():
    scenario = ENV.get("FAKE_AGENT_SCENARIO", "ok")
    if scenario == "hang":
        sleep_forever()
    if scenario == "login_fail":
        sys.stderr.write("login failed\n")
        sys.exit(1)
    out("Signed in.")
    sys.exit(0)


def main():
    record()
    if ARGS == ["--version"]:
        version()
    if KIND == "codex":
        rest = ARGS
        # An account's command starts with its own configuration override.
        while len(rest) >= 2 and rest[0] == "-c" and rest[1].startswith("cli_auth_credentials_store"):
            rest = rest[2:]
        if rest == ["login", "status"]:
            status()
        if rest == ["login"]:
            login()
        if "exec" in rest and "--json" in rest:
            turn()
    else:
        if ARGS == ["auth", "status", "--json"]:
            status()
        if ARGS == ["auth", "login", "--claudeai"]:
            login()
        if ARGS[:1] == ["-p"]:
            turn()
    sys.stderr.write("fake agent: unexpected arguments %r\n" % (ARGS,))
    sys.exit(64)


if __name__ == "__main__":
    main()
