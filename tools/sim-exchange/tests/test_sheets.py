"""The sheet lane: acknowledgments, refusals, the sheet's lifetime and the sheet reads."""

import pytest

from conftest import FULL_GRID, connect, control, new_key, request, run, sheet_frame


async def opened(sim):
    key, meta = await new_key(sim)
    ws = await connect(sim, key)
    await ws.expect("catalog")
    return key, meta, ws


def test_sheet_then_unchanged_then_partial_update_then_cancel_all(sim):
    async def go():
        key, meta, ws = await opened(sim)
        await ws.send(sheet_frame(11, ("ETHUSDT", "BTCUSDT"), reason="Opening"))
        ack = await ws.expect("sheet_ack")
        assert ack["id"] == 11 and 0 <= ack["received_at"] <= ack["server_ts"]
        p = ack["payload"]
        assert p["status"] == "accepted" and p["update_id"] == 11 and p["version"] >= 1
        assert p["expires_at"] == p["updated_at"] + 12000
        await ws.send(sheet_frame(12, ("BTCUSDT", "ETHUSDT")))
        p = (await ws.expect("sheet_ack"))["payload"]
        assert p["status"] == "unchanged" and p["update_id"] == 12 and "version" not in p
        update = {"type": "sheet_update", "id": 13, "payload": {
            "reason": "Tighter", "update_id": 13,
            "assets": {"BTCUSDT": {"vol": {"1h": 0.4}, "edge": 0.01}, "ETHUSDT": None}}}
        await ws.send(update)
        p = (await ws.expect("sheet_ack"))["payload"]
        assert p["status"] == "accepted" and p["update_id"] == 13
        await ws.send({"type": "get_sheet", "id": 14, "payload": {}})
        snap = (await ws.expect("sheet_snapshot"))["payload"]
        assert list(snap["sheet"]["assets"]) == ["BTCUSDT"]
        assert snap["sheet"]["assets"]["BTCUSDT"]["vol"]["1h"] == 0.4
        assert snap["sheet"]["assets"]["BTCUSDT"]["edge"] == 0.01
        assert snap["api_key_id"] == meta["id"] and snap["last_update_id"] == 13
        _, history, _ = await request(sim, "GET", "/sheets/history?limit=2", key=key)
        assert [i["reason"] for i in history["items"]] == ["Tighter", "Opening"]
        assert history["items"][0]["key_name"] == "Test device" and history["next_cursor"]
        _, over_http, _ = await request(sim, "GET", "/sheet", key=key)
        assert over_http == snap
        await ws.send({"type": "cancel_all_sheets", "id": 15, "payload": {"update_id": 15}})
        ack = await ws.expect("cancel_all_sheets_ack")
        assert ack["id"] == 15 and ack["payload"] == {"cancelled_count": 1, "update_id": 15}
        await ws.send({"type": "get_sheet", "id": 16, "payload": {}})
        assert (await ws.expect("sheet_snapshot"))["payload"] == {}
        await ws.close()

    run(go())


# Frames the exchange refuses, each with the member the error names.
REFUSED = [
    ("ttl_s 61", dict(sheet_frame(5, ttl=61)), "ttl_s"),
    ("id differs from update_id", {**sheet_frame(5), "id": 6}, "update_id"),
    ("model", {"type": "sheet", "id": 5, "payload": {**sheet_frame(5)["payload"], "model": "STD-v1"}}, "model"),
    ("five points", {"type": "sheet", "id": 5, "payload": {**sheet_frame(5)["payload"], "assets": {
        "BTCUSDT": {"vol": {k: v for k, v in FULL_GRID.items() if k != "1d"}, "edge": 0.1, "max_size": 1}}}},
     "assets"),
    ("volatility above 10", {"type": "sheet", "id": 5, "payload": {**sheet_frame(5)["payload"], "assets": {
        "BTCUSDT": {"vol": {**FULL_GRID, "1m": 10.000001}, "edge": 0.1, "max_size": 1}}}}, "vol"),
    ("edge above 0.999", dict(sheet_frame(5, edge=0.9991)), "edge"),
    ("max_size 0", dict(sheet_frame(5, max_size=0)), "max_size"),
    ("reason with a line separator", dict(sheet_frame(5, reason="a\u2028b")), "reason"),
    ("reason of 141 characters", dict(sheet_frame(5, reason="é" * 141)), "reason"),
    ("lower-case asset", dict(sheet_frame(5, ("btcusdt",))), "assets"),
    ("asset not listed", dict(sheet_frame(5, ("DOGEUSDT",))), "assets"),
    ("update without ttl or assets", {"type": "sheet_update", "id": 5, "payload": {"update_id": 5}}, "assets"),
    ("update with an empty patch", {"type": "sheet_update", "id": 5,
                                    "payload": {"update_id": 5, "assets": {"BTCUSDT": {}}}}, "assets"),
    ("update without a live sheet", {"type": "sheet_update", "id": 5,
                                     "payload": {"update_id": 5, "ttl_s": 12}}, "assets"),
]


@pytest.mark.parametrize("name,frame,field", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_sheet_frames_get_an_error_acknowledgment(sim, name, frame, field):
    async def go():
        _, _, ws = await opened(sim)
        await ws.send(frame)
        if frame["id"] != frame["payload"]["update_id"]:
            # No acknowledgment can carry both numbers: the refusal is an error frame.
            answer = await ws.expect("error")
            error = answer["payload"]
        else:
            answer = await ws.expect("sheet_ack")
            assert answer["payload"]["status"] == "error" and answer["payload"]["update_id"] == 5
            error = answer["payload"]["error"]
        assert answer["id"] == frame["id"]
        assert error["field"] == field and error["code"] in ("validation", "not_found")
        await ws.close()

    run(go())


def test_a_sheet_lives_twelve_seconds_renewed_by_heartbeats_and_a_dropped_socket_pulls_it(sim):
    async def go():
        key, _, ws = await opened(sim)
        await ws.send(sheet_frame(1))
        assert (await ws.expect("sheet_ack"))["payload"]["status"] == "accepted"
        for _ in range(3):  # 24 simulated seconds, kept alive by a heartbeat every 8
            await control(sim, "/clock/advance", {"ms": 8000})
            await ws.send({"type": "heartbeat", "payload": {}})
        await ws.send({"type": "get_sheet", "id": 2, "payload": {}})
        assert (await ws.expect("sheet_snapshot"))["payload"]["sheet"]["ttl_s"] == 12
        await control(sim, "/clock/advance", {"ms": 12_500})
        await ws.send({"type": "get_sheet", "id": 3, "payload": {}})
        assert (await ws.expect("sheet_snapshot"))["payload"] == {}
        await ws.send(sheet_frame(4))
        assert (await ws.expect("sheet_ack"))["payload"]["status"] == "accepted"
        await ws.close()
        _, snap, _ = await request(sim, "GET", "/sheet", key=key)
        assert snap == {}

    run(go())


def test_withdrawing_assets_when_no_sheet_is_live_succeeds_and_changes_nothing(sim):
    async def go():
        _, _, ws = await opened(sim)
        await ws.send({"type": "sheet_update", "id": 1, "payload": {"update_id": 1, "assets": {"BTCUSDT": None}}})
        ack = (await ws.expect("sheet_ack"))["payload"]
        assert ack["status"] == "accepted" and ack["expires_at"] == ack["updated_at"]
        await ws.send({"type": "get_sheet", "id": 2, "payload": {}})
        assert (await ws.expect("sheet_snapshot"))["payload"] == {}
        await ws.close()

    run(go())


def test_http_cancel_all_reads_and_refuses_bodies(sim):
    async def go():
        key, _, ws = await opened(sim)
        await ws.send(sheet_frame(1))
        await ws.expect("sheet_ack")
        status, body, _ = await request(sim, "POST", "/sheets/cancel-all", key=key, body={"update_id": 7})
        assert status == 200 and body == {"cancelled_count": 1, "update_id": 7}
        for bad in (b'{"update_id": 7, "update_id": 7}', b'{"update_id": 0}', b"not json", b""):
            status, body, _ = await request(sim, "POST", "/sheets/cancel-all", key=key, data=bad,
                                            headers={"Content-Type": "application/json"})
            assert status == 400 and body["code"] == "validation"
        await ws.close()

    run(go())
