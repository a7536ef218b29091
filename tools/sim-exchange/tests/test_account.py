"""The account: its seeded past, taker fills and settlements with cursors, history and positions
pages, replay from a cursor, resume errors, keys and the profile."""


from conftest import QUIET_KINDS, Sim, connect, control, new_key, request, run, schema_errors, sheet_frame


async def walk(sim, key, path, limit):
    """Every row of a paged read, following next_cursor to the end."""
    rows, pages, cursor = [], [], None
    while True:
        query = f"{path}?limit={limit}" + (f"&cursor={cursor}" if cursor else "") + "&custom_rfqs=v1"
        status, page, _ = await request(sim, "GET", query, key=key)
        assert status == 200
        pages.append(page)
        rows += page["events" if path == "/history" else "positions"]
        cursor = page["next_cursor"]
        if cursor is None:
            return rows, pages


def test_the_account_starts_with_a_history_positions_and_balances(sim):
    async def go():
        key, _ = await new_key(sim)
        events, pages = await walk(sim, key, "/history", 7)
        assert len(pages) > 3 and len(events) > 40
        for page in pages:
            assert schema_errors(page, "history_page") is None
            assert page["snapshot_cursor"] == pages[0]["snapshot_cursor"] == pages[0]["head_cursor"]
        cursors = [e["cursor"] for e in events]
        assert len(set(cursors)) == len(cursors) and cursors == sorted(cursors, reverse=True)
        kinds = {e["type"] for e in events}
        assert kinds == {"fill", "settlement"}
        outcomes = {e["payload"]["outcome"] for e in events if e["type"] == "settlement"}
        assert outcomes <= {"win", "loss", "no_result"} and len(outcomes) >= 2
        positions, pages = await walk(sim, key, "/positions", 2)
        assert len(positions) >= 5
        for page in pages:
            assert schema_errors(page, "positions_page") is None
        settled = {e["payload"]["fill_id"] for e in events if e["type"] == "settlement"}
        assert not settled & {p["fill"]["fill_id"] for p in positions}
        _, account, _ = await request(sim, "GET", "/account", key=key)
        assert account["locked"] == sum(p["locked"] for p in positions)
        assert account["pots"]["withdrawable_status"] == "exact"

    run(go())


def test_taker_fill_then_settlement_reach_a_resumed_socket_with_cursors(sim):
    async def go():
        key, _ = await new_key(sim)
        ws = await connect(sim, key)
        await ws.expect("catalog")
        await ws.send({"type": "resume", "id": 1, "payload": {"cursor": None}})
        ready = await ws.expect("resume_ack")
        assert ready["payload"]["status"] == "ready" and ready["payload"]["retention_ms"] == 604800000
        head = ready["payload"]["cursor"]
        status, _ = await control(sim, "/taker/trade", {})
        assert status == 409  # no live sheet yet
        await ws.send(sheet_frame(2, ("SOLUSDT",), max_size=3))
        await ws.expect("sheet_ack")
        status, trade = await control(sim, "/taker/trade", {"asset": "SOLUSDT", "horizon": "1m", "size": 9})
        assert status == 200
        fill = await ws.expect("fill")
        assert fill["id"] is None and fill["cursor"] == trade["cursor"] and fill["cursor"] > head
        assert 1 <= len(fill["cursor"].encode()) <= 512
        payload = fill["payload"]
        assert schema_errors(payload, "fill") is None
        assert payload["role"] == "maker" and payload["size"] == 3
        assert payload["fee"] == payload["price"] * payload["size"] * 10
        account = await ws.expect("account_snapshot")
        assert account["id"] is None and account["payload"]["pots"]["withdrawable_status"] == "conservative"
        await control(sim, "/clock/advance", {"ms": 3 * 60_000})
        settlement = await ws.expect("settlement")
        assert schema_errors(settlement["payload"], "settlement") is None
        assert settlement["payload"]["fill_id"] == payload["fill_id"] and settlement["cursor"] > fill["cursor"]
        candle = settlement["payload"]["settlement_candle"]
        assert candle["end_time"] == payload["contract"]["legs"][0]["T"]
        _, page, _ = await request(sim, "GET", "/history?limit=2", key=key)
        assert [e["cursor"] for e in page["events"]] == [settlement["cursor"], fill["cursor"]]
        assert page["events"][0]["fill"] == payload
        await ws.close()

    run(go())


def test_resume_replays_from_a_cursor_and_refuses_unknown_or_expired_ones(sim):
    async def go():
        key, _ = await new_key(sim)
        _, page, _ = await request(sim, "GET", "/history?limit=6", key=key)
        newest_first = page["events"]
        start = newest_first[-1]["cursor"]
        ws = await connect(sim, key)
        await ws.expect("catalog")
        await ws.send({"type": "resume", "id": 3, "payload": {"cursor": start}})
        replayed = []
        while True:
            frame = await ws.next()
            if frame["type"] in ("fill", "settlement"):
                replayed.append(frame)
            elif frame["type"] == "resume_ack":
                break
        assert [f["cursor"] for f in replayed] == [e["cursor"] for e in reversed(newest_first[:-1])]
        assert [f["payload"] for f in replayed] == [e["payload"] for e in reversed(newest_first[:-1])]
        assert frame["payload"] == {"status": "ready", "cursor": page["head_cursor"], "retention_ms": 604800000}
        for cursor, rule in ((start + "x", "invalid_cursor"), ("acct_other:000000000001", "invalid_cursor")):
            await ws.send({"type": "resume", "id": 4, "payload": {"cursor": cursor}})
            ack = await ws.expect("resume_ack")
            assert ack["payload"]["status"] == "error"
            assert ack["payload"]["error"]["code"] == "conflict" and ack["payload"]["error"]["rule"] == rule
        await control(sim, "/clock/advance", {"ms": 8 * 86_400_000})
        await ws.send({"type": "resume", "id": 5, "payload": {"cursor": start}})
        ack = await ws.expect("resume_ack", skip=QUIET_KINDS + ("settlement",))
        assert ack["payload"]["error"]["rule"] == "cursor_expired"
        await ws.close()

    run(go())


def test_api_keys_profile_and_revocation(sim):
    async def go():
        key, meta = await new_key(sim, "Laptop")
        other, other_meta = await new_key(sim, "Desk")
        _, keys, _ = await request(sim, "GET", "/api-keys", key=key)
        mine = [k for k in keys["keys"] if k["id"] == meta["id"]]
        assert mine and mine[0]["kind"] == "device" and mine[0]["display_prefix"] == key[:17]
        assert mine[0]["revoked_at"] is None
        assert any(k["revoked_at"] is not None for k in keys["keys"])  # an earlier device
        _, profile, _ = await request(sim, "GET", "/account/profile", key=key)
        _, status = await control(sim, "/status", method="GET")
        assert profile["account"]["id"] == status["account_id"]
        assert schema_errors(profile["account"]["referral_url"], "shared", "/$defs/referral_url") is None
        ws = await connect(sim, other)
        await ws.expect("catalog")
        status, _, _ = await request(sim, "DELETE", "/api-keys/" + other_meta["id"], key=key)
        assert status == 200
        close = await ws.until_closed()
        assert close.data == 1008 and close.extra == "key_revoked"
        status, body, _ = await request(sim, "GET", "/account", key=other)
        assert status == 401 and body["code"] == "key_revoked"
        status, body, _ = await request(sim, "DELETE", "/api-keys/key_unknown", key=key)
        assert status == 404 and body["code"] == "not_found"
        await ws.session.close()

    run(go())


def test_a_restart_with_the_state_file_keeps_the_key_and_the_history(tmp_path):
    state = tmp_path / "exchange" / "state.json"
    first = Sim(state=state)
    try:
        key, _ = run(new_key(first))
        _, before, _ = run(request(first, "GET", "/history?limit=3", key=key))
    finally:
        assert first.stop()[0] == 0
    second = Sim(state=state)
    try:
        status, after, _ = run(request(second, "GET", "/history?limit=3", key=key))
        assert status == 200
        assert after["head_cursor"] == before["head_cursor"] and after["events"] == before["events"]
        assert key not in state.read_text()  # only a digest of the secret is kept
    finally:
        second.stop()


def test_the_seeded_taker_trades_against_a_live_sheet_on_its_own():
    sim = Sim(extra=["--taker-per-minute", "120"])  # the later flag wins over the fixture's 0
    try:
        async def go():
            key, _ = await new_key(sim)
            ws = await connect(sim, key)
            await ws.expect("catalog")
            await ws.send({"type": "resume", "id": 1, "payload": {"cursor": None}})
            await ws.expect("resume_ack")
            await ws.send(sheet_frame(2, ("BTCUSDT", "XRPUSDT")))
            await ws.expect("sheet_ack")
            await control(sim, "/clock/advance", {"ms": 10_000})
            fill = await ws.expect("fill")
            assert fill["payload"]["contract"]["legs"][0]["asset"] in ("BTCUSDT", "XRPUSDT")
            await ws.close()

        run(go())
    finally:
        sim.stop()
