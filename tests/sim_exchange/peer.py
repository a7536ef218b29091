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
             "custom_quotes_withdraw_all_ack", "recent_closes"}


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen([SIMULATOR, "--port", "0", "--control-port", "0", "--seed", "11",
                                      "--taker-per-minute", "0"], stdout=subprocess.PIPE, text=True)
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
