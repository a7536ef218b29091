"""Start-up, the WebSocket upgrade, what is pushed on a new connection, and the public reads."""

import asyncio
import base64
import json
import os
import time

import pytest

from conftest import Sim, connect, control, new_key, request, run, schema_errors


def test_first_line_names_the_urls_and_sigterm_ends_it_quickly():
    sim = Sim()
    assert set(sim.env) == {"EXCHANGE_HTTP_URL", "EXCHANGE_WS_URL", "SIGN_IN_URL", "CONTROL_URL"}
    port = sim.http.split(":")[2].split("/")[0]
    assert sim.http == f"http://127.0.0.1:{port}/v1"
    assert sim.ws_url == f"ws://127.0.0.1:{port}/v1/ws"
    assert sim.env["SIGN_IN_URL"] == f"http://127.0.0.1:{port}/desktop/sign-in"
    assert sim.control_url.startswith("http://127.0.0.1:")

    async def with_open_socket():
        key, _ = await new_key(sim)
        ws = await connect(sim, key)
        await ws.expect("catalog")
        code, elapsed = sim.stop()
        assert code == 0 and elapsed < 1.0
        await ws.session.close()

    run(with_open_socket())


async def raw_upgrade(sim, headers):
    """Sends a hand-written upgrade request; returns the status, headers and body."""
    host, port = sim.http.split("//")[1].split("/")[0].split(":")
    reader, writer = await asyncio.open_connection(host, int(port))
    lines = ["GET /v1/ws?custom_rfqs=v1 HTTP/1.1", f"Host: {host}:{port}", "Connection: Upgrade",
             "Upgrade: websocket", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode()] + headers
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status_line, *header_lines = head.decode().split("\r\n")
    found = {}
    for line in header_lines:
        if ":" in line:
            name, value = line.split(":", 1)
            found[name.strip().lower()] = value.strip()
    body = b""
    if "content-length" in found:
        body = await reader.readexactly(int(found["content-length"]))
    writer.close()
    return int(status_line.split()[1]), found, body


def test_upgrade_answers_and_credential_refusals(sim):
    async def go():
        key, meta = await new_key(sim)
        revoked, revoked_meta = await new_key(sim, "Old")
        await control(sim, "/keys/revoke", {"key_id": revoked_meta["id"]})
        offered = ["Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Extensions: permessage-deflate"]
        status, headers, _ = await raw_upgrade(sim, ["Authorization: Bearer " + key] + offered)
        assert status == 101
        assert "sec-websocket-protocol" not in headers and "sec-websocket-extensions" not in headers
        cases = [([], "unauthorized"), (["Authorization: Bearer vlt_live_nope"], "unauthorized"),
                 (["Authorization: Basic abc"], "unauthorized"),
                 (["Authorization: Bearer " + revoked], "key_revoked")]
        for extra, code in cases:
            status, headers, body = await raw_upgrade(sim, extra)
            assert status == 401, extra
            assert len(body) <= 4096
            assert json.loads(body)["code"] == code
            assert schema_errors(json.loads(body), "error") is None
        # A refusal scripted on the control port, then the key works again.
        await control(sim, "/keys/refuse", {"code": "key_revoked"})
        status, _, body = await raw_upgrade(sim, ["Authorization: Bearer " + key])
        assert status == 401 and json.loads(body)["code"] == "key_revoked"
        status, _, _ = await raw_upgrade(sim, ["Authorization: Bearer " + key])
        assert status == 101

    run(go())


def test_new_connection_gets_catalog_feeds_and_ticks_and_a_fast_sheet_read(sim):
    async def go():
        key, meta = await new_key(sim)
        started = time.monotonic()
        ws = await connect(sim, key)
        first = await ws.next()
        assert first["type"] == "catalog" and first["id"] is None
        catalog = first["payload"]
        assert schema_errors(catalog, "catalog") is None
        _, status = await control(sim, "/status", method="GET")
        assert catalog["account_id"] == status["account_id"]
        assert catalog["capabilities"]["custom_rfqs"]["available"] and "maker_risk" in catalog["capabilities"]
        assets = [a["asset"] for s in catalog["sources"] for a in s["assets"]]
        assert sorted(assets) == ["ANTUSD", "BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"]
        await ws.send({"type": "get_sheet", "id": 1, "payload": {}})
        snapshot = await ws.expect("sheet_snapshot")
        assert time.monotonic() - started < 0.7
        assert snapshot["id"] == 1 and snapshot["payload"] == {}
        assert 0 <= snapshot["received_at"] <= snapshot["server_ts"]
        statuses = [f for f in ws.frames if f["type"] == "feed_status"]
        assert {f["payload"]["asset"] for f in statuses} == set(assets)
        closes = [f for f in ws.frames if f["type"] == "recent_closes"]
        assert {f["payload"]["asset"] for f in closes} == set(assets)
        assert all(len(f["payload"]["candles"]) == 60 and f["id"] is None for f in closes)
        # Ticks keep coming, less than 5 s apart per asset; the server heartbeat carries its time.
        seen = {}
        deadline = time.monotonic() + 5.6
        beat = None
        while time.monotonic() < deadline:
            try:
                frame = await ws.next(max(0.01, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break
            if frame["type"] == "price_tick":
                seen.setdefault(frame["payload"]["asset"], []).append(frame["payload"]["observed_at"])
            if frame["type"] == "heartbeat":
                beat = frame
        assert set(seen) == set(assets)
        for times in seen.values():
            assert len(times) >= 4
            assert all(b - a < 5000 for a, b in zip(times, times[1:]))
        assert beat is not None and beat["id"] is None and "server_ts" not in beat
        assert beat["payload"]["server_ts"] > 0
        await ws.close()

    run(go())


def test_public_catalog_probes_and_recent_closes(sim):
    async def go():
        key, _ = await new_key(sim)
        for path in ("/v1/catalog", "/desktop/sign-in"):
            status, _, _ = await request(sim, "HEAD", path, base=sim.origin)
            assert status == 405
            status, _, _ = await request(sim, "GET", path, base=sim.origin)
            assert status == 200
        status, catalog, _ = await request(sim, "GET", "/catalog")
        assert status == 200 and catalog["account_id"] == "public"
        status, catalog, _ = await request(sim, "GET", "/catalog", key=key)
        assert catalog["account_id"].startswith("acct_")
        for limit in (60, 1440):
            status, body, _ = await request(sim, "GET", f"/market/ETHUSDT/closes?limit={limit}", key=key)
            assert status == 200 and body["asset"] == "ETHUSDT" and body["source"] == "binance-spot"
            candles = body["candles"]
            assert len(candles) == limit
            ends = [c["end_time"] for c in candles]
            assert all(b - a == 60000 for a, b in zip(ends, ends[1:]))
            assert all(c["end_time"] - c["open_time"] == 60000 for c in candles)
            assert 0 <= body["as_of"] - ends[-1] <= 120000
        for bad in ("/market/ETHUSDT/closes?limit=0", "/market/ETHUSDT/closes?limit=1441",
                    "/history?limit=201", "/history?limit=x"):
            status, body, _ = await request(sim, "GET", bad, key=key)
            assert status == 400 and body["code"] == "validation" and body["field"] == "limit"
        status, body, _ = await request(sim, "GET", "/market/DOGEUSDT/closes?limit=60", key=key)
        assert status == 404 and body["code"] == "not_found"
        status, body, _ = await request(sim, "GET", "/account")
        assert status == 401 and body["code"] == "unauthorized"

    run(go())


def test_every_page_is_stamped_with_a_time_that_never_goes_backwards(sim):
    async def go():
        key, _ = await new_key(sim)
        stamps = []
        for path in ("/account", "/history?limit=5", "/positions?limit=5", "/sheets/history?limit=5",
                     "/market/BTCUSDT/closes?limit=60", "/account"):
            _, body, _ = await request(sim, "GET", path, key=key)
            stamps.append(body["as_of"])
            if len(stamps) == 3:
                await control(sim, "/clock/advance", {"ms": 90_000})
        assert stamps == sorted(stamps)
        assert stamps[3] - stamps[2] >= 90_000

    run(go())


@pytest.mark.parametrize("code,reason", [(1000, ""), (1008, "key_revoked"), (1008, "maintenance")])
def test_control_closes_the_socket_with_a_code_and_reason(sim, code, reason):
    async def go():
        key, _ = await new_key(sim)
        ws = await connect(sim, key)
        await ws.expect("catalog")
        await control(sim, "/socket/close", {"code": code, "reason": reason})
        msg = await ws.until_closed()
        assert msg.data == code and (msg.extra or "") == reason
        await ws.session.close()

    run(go())
