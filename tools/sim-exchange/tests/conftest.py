"""Starts the simulated exchange as its own process on free ports and talks to it over real
sockets on 127.0.0.1, as the application does."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import time

import aiohttp
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from simexchange.schemas import documents  # noqa: E402

EXECUTABLE = os.path.join(ROOT, "sim-exchange")
QUIET_KINDS = ("price_tick", "heartbeat", "feed_status", "account_snapshot", "recent_closes")


class Sim:
    def __init__(self, state=None, extra=()):
        args = [EXECUTABLE, "--port", "0", "--control-port", "0", "--seed", "7", "--taker-per-minute", "0",
                "--custom-rfqs-per-minute", "0"]
        if state:
            args += ["--state", str(state)]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("sim-exchange did not start: " + self.proc.stderr.read())
        self.env = json.loads(line)
        self.http = self.env["EXCHANGE_HTTP_URL"]
        self.ws_url = self.env["EXCHANGE_WS_URL"]
        self.control_url = self.env["CONTROL_URL"]
        self.origin = self.http[: -len("/v1")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            started = time.monotonic()
            code = self.proc.wait(timeout=5)
            return code, time.monotonic() - started
        return self.proc.returncode, 0.0


@pytest.fixture
def sim():
    s = Sim()
    yield s
    s.stop()


def run(coro):
    return asyncio.run(coro)


async def control(sim, path, body=None, method="POST"):
    async with aiohttp.ClientSession() as session:
        async with session.request(method, sim.control_url + path, json=body) as r:
            return r.status, await r.json()


async def request(sim, method, path, key=None, body=None, data=None, base=None, headers=None):
    h = dict(headers or {})
    if key:
        h["Authorization"] = "Bearer " + key
    async with aiohttp.ClientSession() as session:
        async with session.request(method, (base or sim.http) + path, json=body, data=data, headers=h,
                                   allow_redirects=False) as r:
            text = await r.text()
            try:
                value = json.loads(text)
            except ValueError:
                value = text
            return r.status, value, r.headers


async def new_key(sim, name="Test device"):
    status, body = await control(sim, "/keys/create", {"name": name})
    assert status == 200
    return body["api_key"], body["key"]


class Socket:
    """A plain WebSocket client that keeps every frame it reads, in order."""

    def __init__(self, session, ws):
        self.session = session
        self.ws = ws
        self.frames = []

    async def send(self, value):
        await self.ws.send_str(value if isinstance(value, str) else json.dumps(value))

    async def next(self, timeout=3.0):
        msg = await self.ws.receive(timeout=timeout)
        if msg.type != aiohttp.WSMsgType.TEXT:
            return msg
        frame = json.loads(msg.data)
        self.frames.append(frame)
        return frame

    async def expect(self, kind, timeout=3.0, skip=QUIET_KINDS):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {kind} frame within {timeout} s")
            try:
                frame = await self.next(left)
            except asyncio.TimeoutError:
                raise AssertionError(f"no {kind} frame within {timeout} s") from None
            if not isinstance(frame, dict):
                raise AssertionError(f"socket ended while waiting for {kind}: {frame}")
            if frame["type"] == kind:
                return frame
            if frame["type"] not in skip:
                raise AssertionError(f"unexpected {frame['type']} while waiting for {kind}: {frame}")

    async def drain(self, quiet=0.1):
        """Reads what is already on its way, until nothing arrives for `quiet` seconds."""
        try:
            while True:
                await self.next(quiet)
        except asyncio.TimeoutError:
            pass
        self.frames.clear()

    async def until_closed(self, timeout=3.0):
        """Reads on to the end of the stream; returns the closing message."""
        while True:
            msg = await self.next(timeout)
            if not isinstance(msg, dict):
                return msg

    async def close(self):
        await self.ws.close()
        await self.session.close()


async def connect(sim, key, opt_in=True):
    session = aiohttp.ClientSession()
    url = sim.ws_url + ("?custom_rfqs=v1" if opt_in else "")
    ws = await session.ws_connect(url, headers={"Authorization": "Bearer " + key}, autoping=True)
    return Socket(session, ws)


def schema_errors(value, name, pointer=""):
    return documents().errors(value, name, pointer)


FULL_GRID = {"1m": 0.5, "5m": 0.55, "15m": 0.6, "1h": 0.62, "4h": 0.65, "1d": 0.7}


def sheet_frame(frame_id, assets=("BTCUSDT",), ttl=12, reason=None, edge=0.02, max_size=10):
    payload = {"update_id": frame_id, "model": "std-v1", "ttl_s": ttl,
               "assets": {a: {"vol": dict(FULL_GRID), "edge": edge, "max_size": max_size} for a in assets}}
    if reason is not None:
        payload["reason"] = reason
    return {"type": "sheet", "id": frame_id, "payload": payload}
