#!/usr/bin/python3
"""The network half of the agreement test between the application's wire format and the simulated
exchange. It starts the simulator on free ports and talks to it over real sockets:

  peer.py record DIR   records a session: every server frame (DIR/frames.jsonl, one frame text per
                       JSON string line) and HTTP bodies with their request paths (DIR/bodies.jsonl)
  peer.py send FILE    sends each line of FILE as one client frame and prints, as one JSON list, the
                       simulator's verdict on each frame, in order
"""

import asyncio
import json
import os
import signal
import subprocess
import sys

import aiohttp

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SIMULATOR = os.path.join(ROOT, "tools", "sim-exchange", "sim-exchange")
ALL_KINDS = {"catalog", "feed_status", "price_tick", "heartbeat", "sheet_snapshot", "sheet_ack",
             "cancel_all_sheets_ack", "account_snapshot", "resume_ack", "fill", "settlement", "error",
             "custom_quotes_withdraw_all_ack", "recent_closes", "custom_rfq_offer", "custom_ack",
             "custom_rfq_status", "custom_quote", "custom_fill", "custom_quote_outcome", "custom_rfq_closed",
             "custom_trade_print", "custom_settlement", "custom_rfqs_page"}
MINUTE = 60_000


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen([SIMULATOR, "--port", "0", "--control-port", "0", "--seed", "11",
                                      "--taker-per-minute", "0", "--custom-rfqs-per-minute", "0"],
                                     stdout=subprocess.PIPE, text=True)
        self.env = json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=5)

    async def control(self, session, path, body=None, method="POST"):
        async with session.request(method, self.env["CONTROL_URL"] + path, json=body) as r:
            return await r.json()


async def read_until(ws, texts, kind, timeout=5.0):
    while True:
        msg = await ws.receive(timeout=timeout)
        if msg.type != aiohttp.WSMsgType.TEXT:
            raise RuntimeError(f"socket ended while waiting for {kind}")
        texts.append(msg.data)
        if json.loads(msg.data)["type"] == kind:
            return json.loads(msg.data)


async def read_kinds(ws, texts, kinds, timeout=5.0):
    """Reads until a frame of each kind has come; returns the first of each."""
    found = {}
    while not set(kinds) <= set(found):
        msg = await ws.receive(timeout=timeout)
        if msg.type != aiohttp.WSMsgType.TEXT:
            raise RuntimeError(f"socket ended while waiting for {sorted(set(kinds) - set(found))}")
        texts.append(msg.data)
        frame = json.loads(msg.data)
        found.setdefault(frame["type"], frame)
    return found


def row(asset):
    return {"asset": asset, "source": "binance-spot", "settlement": "spot_1m_candle_close_ending_at_T"}


async def custom_session(peer, session, ws, texts):
    """A maker's RFQ from offer to settlement and a requester's RFQ from creation to fill."""
    now = (await peer.control(session, "/status", method="GET"))["now"]
    expiry = (now + 20 * MINUTE) // MINUTE * MINUTE + MINUTE
    digital = {"version": "structure/v1", "expiry": expiry, "size": "2", "assets": [row("BTCUSDT")],
               "payoff": {"sum": [{"kind": "digital", "asset": "BTCUSDT", "direction": "above", "strike": "60000",
                                   "payout_usd": "100"}]}}
    await peer.control(session, "/custom/market", {"rival": False})
    made = await peer.control(session, "/custom/offer", {"structure": digital, "side": "buy", "window_s": 30})
    offer = (await read_kinds(ws, texts, ["custom_rfq_offer"]))["custom_rfq_offer"]["payload"]
    quote = {"update_id": 20, "rfq_id": made["rfq_id"], "premium_usd": "40", "valid_until": offer["window_ends_at"]}
    await ws.send_str(json.dumps({"type": "custom_quote_submit", "id": 20, "payload": quote}))
    await read_kinds(ws, texts, ["custom_ack"])
    await ws.send_str(json.dumps({"type": "custom_quote_submit", "id": 21, "payload": {**quote, "update_id": 21}}))
    await read_kinds(ws, texts, ["custom_ack"])  # refused: the quote exists
    spread = {**digital, "expiry": expiry + 4 * 60 * MINUTE, "assets": [row("ETHUSDT")],
              "payoff": {"sum": [{"kind": "call_spread", "asset": "ETHUSDT", "lower": "3000", "upper": "3400",
                                  "payout_usd": "25"}]}}
    create = {"update_id": 22, "client_rfq_id": "agreement-1", "mode": "compete", "structure": spread,
              "side": "buy", "quote_window_s": 120}
    await ws.send_str(json.dumps({"type": "custom_rfq", "id": 22, "payload": create}))
    created = (await read_kinds(ws, texts, ["custom_ack", "custom_rfq_status"]))["custom_ack"]["payload"]
    rival = await peer.control(session, "/custom/rival/quote", {"rfq_id": created["rfq_id"], "premium_usd": "7.5"})
    await read_kinds(ws, texts, ["custom_quote"])
    accept = {"update_id": 23, "rfq_id": created["rfq_id"], "quote_id": rival["quote_id"], "quote_version": 1}
    await ws.send_str(json.dumps({"type": "custom_rfq_accept", "id": 23, "payload": accept}))
    await read_kinds(ws, texts, ["custom_ack"])
    await peer.control(session, "/clock/advance", {"ms": 1_000})
    await read_kinds(ws, texts, ["custom_fill"])
    await peer.control(session, "/clock/advance", {"ms": 31_000})
    await peer.control(session, "/clock/advance", {"ms": 1_000})
    await read_kinds(ws, texts, ["custom_quote_outcome", "custom_rfq_closed", "custom_fill", "custom_trade_print"])
    now = (await peer.control(session, "/status", method="GET"))["now"]
    await peer.control(session, "/clock/advance", {"ms": expiry - now + MINUTE})
    await read_kinds(ws, texts, ["custom_settlement"])
    await ws.send_str(json.dumps({"type": "get_custom_rfq", "id": 24, "payload": {"rfq_id": created["rfq_id"]}}))
    await ws.send_str(json.dumps({"type": "custom_rfqs_request", "id": 25, "payload": {"limit": 50}}))
    await read_kinds(ws, texts, ["custom_rfqs_page"])


async def record(peer, out):
    texts, bodies = [], []
    async with aiohttp.ClientSession() as session:
        made = await peer.control(session, "/keys/create", {"name": "Agreement"})
        auth = {"Authorization": "Bearer " + made["api_key"]}
        ws = await session.ws_connect(peer.env["EXCHANGE_WS_URL"] + "?custom_rfqs=v1", headers=auth)
        await read_until(ws, texts, "heartbeat")
        grid = {"1m": 0.5, "5m": 0.5, "15m": 0.55, "1h": 0.6, "4h": 0.6, "1d": 0.65}
        steps = [
            ({"type": "resume", "id": 1, "payload": {"cursor": None}}, "resume_ack"),
            ({"type": "get_sheet", "id": 2, "payload": {}}, "sheet_snapshot"),
            ({"type": "get_account", "id": 3, "payload": {}}, "account_snapshot"),
            ({"type": "sheet", "id": 4, "payload": {"update_id": 4, "model": "std-v1", "ttl_s": 12, "assets": {
                a: {"vol": grid, "edge": 0.02, "max_size": 5} for a in ("BTCUSDT", "ETHUSDT")}}}, "sheet_ack"),
            ({"type": "sheet", "id": 5, "payload": {"update_id": 5, "model": "std-v1", "ttl_s": 12, "assets": {
                a: {"vol": grid, "edge": 0.02, "max_size": 5} for a in ("BTCUSDT", "ETHUSDT")}}}, "sheet_ack"),
            ({"type": "sheet_update", "id": 6, "payload": {"reason": "Tighter", "update_id": 6,
                                                           "assets": {"ETHUSDT": {"edge": 0.01}}}}, "sheet_ack"),
            ({"type": "sheet_update", "id": 7, "payload": {"update_id": 7, "ttl_s": 61}}, "sheet_ack"),
            ({"type": "get_sheet", "id": 8, "payload": {}}, "sheet_snapshot"),
            ({"type": "custom_quotes_withdraw_all", "id": 9, "payload": {"update_id": 9}},
             "custom_quotes_withdraw_all_ack"),
            ("{not json", "error"),
        ]
        for frame, answer in steps:
            await ws.send_str(frame if isinstance(frame, str) else json.dumps(frame))
            await read_until(ws, texts, answer)
        await peer.control(session, "/taker/trade", {"asset": "BTCUSDT", "horizon": "1m"})
        fill = await read_until(ws, texts, "fill")
        await peer.control(session, "/clock/advance", {"ms": 3 * 60_000})
        await read_until(ws, texts, "settlement")
        await ws.send_str(json.dumps({"type": "resume", "id": 10, "payload": {"cursor": fill["cursor"]}}))
        await read_until(ws, texts, "resume_ack")
        await ws.send_str(json.dumps({"type": "resume", "id": 11, "payload": {"cursor": "nope"}}))
        await read_until(ws, texts, "resume_ack")
        await ws.send_str(json.dumps({"type": "cancel_all_sheets", "id": 12, "payload": {"update_id": 12}}))
        await read_until(ws, texts, "cancel_all_sheets_ack")
        await custom_session(peer, session, ws, texts)
        await ws.close()
        base = peer.env["EXCHANGE_HTTP_URL"]
        paths = ["/catalog", "/account", "/sheet", "/history?limit=50&custom_rfqs=v1",
                 "/positions?limit=50&custom_rfqs=v1", "/sheets/history?limit=50",
                 "/market/BTCUSDT/closes?limit=60", "/market/ANTUSD/closes?limit=1440"]
        while paths:
            path = paths.pop(0)
            async with session.get(base + path, headers=auth) as r:
                text = await r.text()
                if r.status != 200:
                    raise RuntimeError(f"{path} answered {r.status}")
            bodies.append({"path": path, "body": text})
            token = json.loads(text).get("next_cursor") if path.startswith("/history") else None
            if token and "cursor=" not in path:
                paths.insert(0, f"/history?limit=50&cursor={token}&custom_rfqs=v1")
    kinds = {json.loads(t)["type"] for t in texts}
    if kinds != ALL_KINDS:
        raise RuntimeError(f"the session missed {sorted(ALL_KINDS - kinds)}")
    with open(os.path.join(out, "frames.jsonl"), "w", encoding="utf-8") as f:
        for text in texts:
            f.write(json.dumps(text) + "\n")
    with open(os.path.join(out, "bodies.jsonl"), "w", encoding="utf-8") as f:
        for entry in bodies:
            f.write(json.dumps(entry) + "\n")


async def send(peer, frames_file):
    with open(frames_file, encoding="utf-8") as f:
        frames = [line.rstrip("\n") for line in f if line.strip()]
    async with aiohttp.ClientSession() as session:
        made = await peer.control(session, "/keys/create", {"name": "Agreement"})
        ws = await session.ws_connect(peer.env["EXCHANGE_WS_URL"] + "?custom_rfqs=v1",
                                      headers={"Authorization": "Bearer " + made["api_key"]})
        start = (await peer.control(session, "/received", method="GET"))["received"][-1]["seq"]
        for text in frames:
            await ws.send_str(text)
        # Every frame is in the log once the simulator has answered a read sent after them all.
        await ws.send_str(json.dumps({"type": "get_sheet", "id": 9007199254740991, "payload": {}}))
        while True:
            msg = await ws.receive(timeout=5)
            if msg.type != aiohttp.WSMsgType.TEXT:
                raise RuntimeError("socket ended")
            frame = json.loads(msg.data)
            if frame["type"] == "sheet_snapshot" and frame["id"] == 9007199254740991:
                break
        log = (await peer.control(session, f"/received?since={start}", method="GET"))["received"]
        await ws.close()
    verdicts = [e.get("verdict") for e in log if e["channel"] == "ws"][: len(frames)]
    print(json.dumps(verdicts))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "send"):
        print(__doc__, file=sys.stderr)
        return 2
    peer = Peer()
    try:
        asyncio.run(record(peer, sys.argv[2]) if sys.argv[1] == "record" else send(peer, sys.argv[2]))
    finally:
        peer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
