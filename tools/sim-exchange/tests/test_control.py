"""The control port's scenarios, the withdraw-all of custom quotes, and bad client input."""

import asyncio
import json
import time

import aiohttp
import pytest

from conftest import QUIET_KINDS, connect, control, new_key, request, run, schema_errors, sheet_frame


async def opened(sim, opt_in=True):
    key, meta = await new_key(sim)
    ws = await connect(sim, key, opt_in)
    await ws.expect("catalog")
    return key, ws


def test_drop_ends_the_stream_without_a_close_frame(sim):
    async def go():
        _, ws = await opened(sim)
        await control(sim, "/socket/drop", {})
        msg = await ws.until_closed()
        assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
        await ws.session.close()

    run(go())


@pytest.mark.parametrize("scenario", ["/socket/stall", "/socket/silent"])
def test_stall_and_silence_stop_every_frame(sim, scenario):
    async def go():
        _, ws = await opened(sim)
        await control(sim, scenario, {"ms": 1800, "on": True})
        await ws.drain()
        await ws.send({"type": "get_sheet", "id": 1, "payload": {}})
        with pytest.raises(asyncio.TimeoutError):
            while True:
                await ws.next(1.2)
        assert ws.frames == []
        if scenario == "/socket/silent":
            await control(sim, scenario, {"on": False})
            await ws.send({"type": "get_sheet", "id": 2, "payload": {}})
        assert (await ws.expect("sheet_snapshot"))["id"] in (1, 2)
        await ws.close()

    run(go())


def test_next_acknowledgment_can_be_delayed_refused_or_an_error(sim):
    async def go():
        _, ws = await opened(sim)
        await control(sim, "/ack/next", {"mode": "delay", "ms": 400})
        started = time.monotonic()
        await ws.send(sheet_frame(1))
        assert (await ws.expect("sheet_ack"))["payload"]["status"] == "accepted"
        assert time.monotonic() - started >= 0.4
        await control(sim, "/ack/next", {"mode": "refuse"})
        await ws.send(sheet_frame(2, ("ETHUSDT",)))
        with pytest.raises(AssertionError):
            await ws.expect("sheet_ack", timeout=0.6)
        await control(sim, "/ack/next", {"mode": "error", "code": "rate_limited", "retry_after_ms": 250})
        await ws.send(sheet_frame(3, ("ETHUSDT",)))
        ack = await ws.expect("sheet_ack")
        assert ack["id"] == 3 and ack["payload"]["status"] == "error"
        assert ack["payload"]["error"]["code"] == "rate_limited"
        assert ack["payload"]["error"]["retry_after_ms"] == 250
        await ws.close()

    run(go())


def test_next_answer_on_a_route_and_pushed_frames(sim):
    async def go():
        key, ws = await opened(sim)
        await control(sim, "/route/next", {"path": "/v1/account", "status": 503,
                                           "body": {"code": "internal", "detail": "down"}})
        status, body, _ = await request(sim, "GET", "/account", key=key)
        assert status == 503 and body["code"] == "internal"
        await control(sim, "/route/next", {"path": "/v1/history?limit=50", "delay_ms": 300})
        started = time.monotonic()
        status, _, _ = await request(sim, "GET", "/history?limit=50", key=key)
        assert status == 200 and time.monotonic() - started >= 0.3
        status, _, _ = await request(sim, "GET", "/account", key=key)
        assert status == 200
        await control(sim, "/push", {"frame": {"type": "recent_ticks", "id": None, "server_ts": 1, "payload": {}}})
        assert (await ws.expect("recent_ticks"))["payload"] == {}
        await control(sim, "/push", {"text": "not json at all"})
        msg = await ws.ws.receive(timeout=3)
        while msg.data != "not json at all":
            msg = await ws.ws.receive(timeout=3)
        await ws.close()

    run(go())


def test_stale_reads_answer_history_and_positions_behind_the_clock_until_changed(sim):
    async def go():
        key, _ = await new_key(sim)

        async def behind():
            """How far behind the clock each read answers, in ms: (history, positions)."""
            out = []
            for path in ("/history?limit=50", "/positions?limit=50"):
                status, page, _ = await request(sim, "GET", path, key=key)
                assert status == 200
                _, clock = await control(sim, "/status", method="GET")
                out.append(clock["now"] - page["as_of"])
            return out

        assert all(0 <= ms < 1000 for ms in await behind())
        assert (await control(sim, "/reads/stale", {"behind_ms": 60000}))[0] == 200
        for _ in range(2):  # every read, not only the next one
            assert all(60000 <= ms < 61000 for ms in await behind())
        assert (await control(sim, "/reads/stale", {"behind_ms": 0}))[0] == 200
        assert all(0 <= ms < 1000 for ms in await behind())
        for wrong in (-1, 86400001, 1.5, "60000", True, None):
            status, answer = await control(sim, "/reads/stale", {"behind_ms": wrong})
            assert status == 400 and "behind_ms" in answer["error"], wrong

    run(go())


def test_received_log_keeps_frames_and_requests_in_order(sim):
    async def go():
        key, ws = await opened(sim)
        _, before = await control(sim, "/received", method="GET")
        since = before["received"][-1]["seq"]
        await ws.send({"type": "get_account", "id": 9, "payload": {}})
        await ws.expect("account_snapshot")
        await request(sim, "GET", "/positions?limit=50&custom_rfqs=v1", key=key)
        await ws.send("{broken")
        await ws.expect("error")
        _, after = await control(sim, "/received?since=" + str(since), method="GET")
        log = after["received"]
        assert [e["channel"] for e in log] == ["ws", "http", "ws"]
        assert json.loads(log[0]["text"])["type"] == "get_account" and log[0]["verdict"] == "accepted"
        assert log[1]["path"] == "/v1/positions?limit=50&custom_rfqs=v1" and log[1]["authorized"]
        assert log[2]["verdict"] == "invalid_json"
        assert all(key not in json.dumps(e) for e in log)
        await ws.close()

    run(go())


def test_received_log_keeps_a_request_body_with_its_content_type(sim):
    async def go():
        key, _ = await new_key(sim)
        _, before = await control(sim, "/received", method="GET")
        since = before["received"][-1]["seq"] if before["received"] else 0
        await request(sim, "POST", "/custom-quotes/withdraw-all", key=key, body={"update_id": 3})
        await request(sim, "POST", "/custom-quotes/withdraw-all", key=key, data="{}",
                      headers={"Content-Type": "text/plain"})
        _, after = await control(sim, "/received?since=" + str(since), method="GET")
        log = after["received"]
        assert [(e["body"], e["content_type"]) for e in log] == [('{"update_id": 3}', "application/json"),
                                                                  ("{}", "text/plain")]

    run(go())


def test_withdraw_all_is_acknowledged_only_with_the_opt_in(sim):
    async def go():
        _, ws = await opened(sim)
        frame = {"id": 7, "payload": {"update_id": 7}, "type": "custom_quotes_withdraw_all"}
        await ws.send(frame)
        ack = await ws.expect("custom_quotes_withdraw_all_ack")
        assert schema_errors(ack, "ws_maker_envelope", "/$defs/withdraw_all_ack") is None
        assert ack["id"] == 7 and ack["payload"]["update_id"] == 7 and ack["payload"]["withdrawn_count"] == 0
        await ws.send({**frame, "payload": {"update_id": 7, "extra": 1}})
        error = await ws.expect("error")
        assert error["id"] == 7 and error["payload"]["code"] == "validation"
        await ws.close()
        _, plain = await opened(sim, opt_in=False)
        await plain.send(frame)
        error = await plain.expect("error")
        assert error["payload"]["rule"] == "custom_rfqs_required"
        await plain.close()

    run(go())


BAD_FRAMES = [
    "",
    "[]",
    "42",
    '{"type": "get_sheet", "id": 1, "id": 2, "payload": {}}',
    '{"type": "get_sheet", "id": 0, "payload": {}}',
    '{"type": "get_sheet", "id": 9007199254740992, "payload": {}}',
    '{"type": "get_sheet", "id": 1.0, "payload": {}}',
    '{"type": "get_sheet", "id": true, "payload": {}}',
    '{"type": "get_sheet", "id": 1}',
    '{"type": "get_account", "id": 1, "payload": {"x": 1}}',
    '{"type": "heartbeat", "id": 1, "payload": {}}',
    '{"type": "resume", "id": 1, "payload": {}}',
    '{"type": "resume", "id": 1, "payload": {"cursor": ""}}',
    '{"type": "resume", "id": 1, "payload": {"cursor": "' + "c" * 513 + '"}}',
    '{"type": "sheet", "id": 1, "payload": {"update_id": 1, "model": "std-v1", "ttl_s": 12, "assets": {"BTCUSDT": {"vol": {"1m": NaN}}}}}',
    '{"type": "cancel_all_sheets", "id": 1, "payload": {"update_id": 2}}',
    '{"type": "launch", "id": 1, "payload": {}}',
    '{"type": null}',
    '{"type": "get_sheet", "id": 1, "payload": {}, "extra": 1}',
    '"\\ud800"',
]


def test_malformed_frames_get_an_error_answer_and_the_socket_stays_usable(sim):
    async def go():
        _, ws = await opened(sim)
        for text in BAD_FRAMES:
            await ws.send(text)
            error = await ws.expect("error")
            assert error["payload"]["code"] == "validation", text
            assert error["payload"]["field"] and error["payload"]["rule"]
            assert schema_errors(error["payload"], "error") is None
        await ws.send({"type": "get_sheet", "id": 1, "payload": {}})
        assert (await ws.expect("sheet_snapshot"))["id"] == 1
        await ws.close()

    run(go())


def test_advancing_the_clock_moves_prices_and_closes(sim):
    async def go():
        key, ws = await opened(sim)
        _, before, _ = await request(sim, "GET", "/market/BTCUSDT/closes?limit=60", key=key)
        status, result = await control(sim, "/clock/advance", {"ms": 30 * 60_000})
        assert status == 200 and result["now"] - before["as_of"] >= 30 * 60_000
        _, after, _ = await request(sim, "GET", "/market/BTCUSDT/closes?limit=60", key=key)
        assert after["candles"][-1]["end_time"] - before["candles"][-1]["end_time"] >= 29 * 60_000
        assert len(after["candles"]) == 60
        status, _ = await control(sim, "/clock/advance", {"ms": -1})
        assert status == 400
        await control(sim, "/feed", {"asset": "ANTUSD", "status": "paused"})
        while True:
            paused = await ws.expect("feed_status", skip=QUIET_KINDS)
            p = paused["payload"]
            if (p["asset"], p["status"]) == ("ANTUSD", "paused"):
                assert p["since"] >= result["now"]
                break
        await ws.drain()
        await asyncio.sleep(1.3)
        try:
            while True:
                await ws.next(0.05)
        except asyncio.TimeoutError:
            pass
        ticks = [f["payload"]["asset"] for f in ws.frames if f["type"] == "price_tick"]
        assert ticks and "ANTUSD" not in ticks
        await ws.close()

    run(go())


def test_other_custom_commands_are_checked_then_answered_or_refused_while_the_custom_market_is_off(sim):
    async def go():
        _, ws = await opened(sim)
        good = {"type": "custom_rfq_cancel", "id": 3, "payload": {"update_id": 3, "rfq_id": "r1"}}
        await ws.send(good)
        ack = await ws.expect("custom_ack")
        assert ack["id"] == 3 and ack["payload"]["status"] == "error"
        assert ack["payload"]["error"]["rule"] == "request_not_found"
        await control(sim, "/custom/market", {"mode": "off"})
        await ws.expect("catalog")
        for frame, code, rule in ((good, "internal", "lane_b_unavailable"),
                                  ({**good, "payload": {"update_id": 3}}, "validation", "schema"),
                                  ({**good, "type": "custom_ack"}, "validation", "unknown_type")):
            await ws.send(frame)
            error = await ws.expect("error")
            assert error["id"] == 3 and (error["payload"]["code"], error["payload"]["rule"]) == (code, rule)
        await ws.close()

    run(go())


def test_bad_http_requests_get_a_json_error(sim):
    async def go():
        key, _ = await new_key(sim)
        cases = [("GET", "/nowhere", None, 404, "not_found"),
                 ("HEAD", "/account", None, 405, "validation"),
                 ("POST", "/sheets/cancel-all", b"x" * (1 << 20 + 1), 413, "validation"),
                 ("POST", "/sheets/cancel-all", b"[1, 2]", 400, "validation"),
                 ("GET", "/history?limit=50&cursor=pg.x.1", None, 400, "validation")]
        for method, path, data, status, code in cases:
            got, body, headers = await request(sim, method, path, key=key, data=data)
            assert got == status, path
            if method != "HEAD":
                assert headers["Content-Type"].startswith("application/json") and body["code"] == code
        status, _, _ = await request(sim, "GET", "/account", key=key)
        assert status == 200

    run(go())


@pytest.mark.parametrize("mode", ["bad_frame", "not_ready"])
def test_planned_failures_after_the_upgrade(sim, mode):
    async def go():
        await control(sim, "/socket/fail-after-upgrade", {"mode": mode, "count": 1})
        key, _ = await new_key(sim)
        ws = await connect(sim, key, True)
        if mode == "bad_frame":
            msg = await ws.ws.receive(timeout=3.0)
            assert msg.type == aiohttp.WSMsgType.TEXT and msg.data == "{not json"
        with pytest.raises(asyncio.TimeoutError):
            await ws.next(0.5)  # no catalog, nothing else
        await ws.session.close()
        # The plan is used up: the next connection is served as usual.
        ws = await connect(sim, key, True)
        await ws.expect("catalog")
        await ws.session.close()

    run(go())


def test_keys_reads_back_every_key_with_its_revocation(sim):
    async def go():
        _, kept = await new_key(sim, "Kept")
        _, gone = await new_key(sim, "Gone")
        await control(sim, "/keys/revoke", {"key_id": gone["id"]})
        status, body = await control(sim, "/keys", method="GET")
        assert status == 200
        by_id = {k["id"]: k for k in body["keys"]}
        assert by_id[kept["id"]]["revoked_at"] is None and by_id[kept["id"]]["name"] == "Kept"
        assert by_id[gone["id"]]["revoked_at"] is not None
        assert all("secret" not in k and "hash" not in k for k in body["keys"])

    run(go())
