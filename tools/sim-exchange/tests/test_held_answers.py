"""Answers the control port plans for the Make lane's recovery tests: a kept error
acknowledgment, an answer held after the change was made, withdraw-alls that withdraw nothing,
and listing pages that repeat a cursor or an entry."""

import asyncio

from conftest import control, run, schema_errors
from test_custom import api, collect, digital, maker, now_of, offer, structure, submit


def test_an_error_acknowledgment_is_kept_for_its_update_id_and_changes_nothing(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        path = f"/custom-rfqs/{got['rfq_id']}/quotes"
        await control(sim, "/route/next", {"method": "POST", "path": "/v1" + path, "mode": "error_ack",
                                           "rule": "not_routed"})
        status, ack = await api(sim, "POST", path, key, submit(1, got))
        assert status == 200 and schema_errors(ack, "custom_ack") is None
        assert (ack["update_id"], ack["operation"], ack["status"], ack["error"]["rule"]) == \
            (1, "custom_quote_submit", "error", "not_routed")
        assert await api(sim, "POST", path, key, submit(1, got)) == (200, ack)  # the resend hears it again
        _, listed = await control(sim, "/custom/rfqs", method="GET")
        assert next(r for r in listed["rfqs"] if r["rfq_id"] == got["rfq_id"])["quotes"] == []
        status, fresh = await api(sim, "POST", path, key, submit(2, got))
        assert (status, fresh["status"]) == (200, "accepted")
        await ws.close()

    run(go())


def test_a_held_answer_leaves_after_the_change_once_released(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        path = f"/custom-rfqs/{got['rfq_id']}/quotes"
        await control(sim, "/route/next", {"method": "POST", "path": "/v1" + path, "mode": "hold_after_apply"})
        sending = asyncio.ensure_future(api(sim, "POST", path, key, submit(1, got)))
        for _ in range(100):
            _, held = await control(sim, "/route/held", method="GET")
            if held["held"]:
                break
            await asyncio.sleep(0.02)
        assert held["held"] == ["/v1" + path] and not sending.done()
        _, log = await control(sim, "/custom/mutations", method="GET")
        assert [(m["operation"], m["update_id"], m["status"]) for m in log["mutations"]] == \
            [("custom_quote_submit", 1, 200)]
        assert (await control(sim, "/route/release", {}))[1]["released"] == 1
        status, ack = await asyncio.wait_for(sending, 5)
        assert (status, ack["status"], ack["update_id"]) == (200, "accepted", 1)
        assert (await control(sim, "/route/held", method="GET"))[1]["held"] == []
        await ws.close()

    run(go())


async def held_paths(sim, want):
    """The held paths once they are `want` (at most 2 s)."""
    for _ in range(100):
        _, held = await control(sim, "/route/held", method="GET")
        if held["held"] == want:
            break
        await asyncio.sleep(0.02)
    return held["held"]


def test_a_held_mutation_is_applied_only_once_released_and_dropped_when_its_caller_goes(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        path = f"/custom-rfqs/{got['rfq_id']}/quotes"

        async def quotes(rfq):
            _, listed = await control(sim, "/custom/rfqs", method="GET")
            return next(r for r in listed["rfqs"] if r["rfq_id"] == rfq["rfq_id"])["quotes"]

        async def logged():
            _, log = await control(sim, "/custom/mutations", method="GET")
            return [(m["operation"], m["update_id"]) for m in log["mutations"]]

        # Held: recorded as received, not applied, not answered.
        await control(sim, "/route/next", {"method": "POST", "path": "/v1" + path, "mode": "hold"})
        sending = asyncio.ensure_future(api(sim, "POST", path, key, submit(1, got)))
        assert await held_paths(sim, ["/v1" + path]) == ["/v1" + path]
        _, received = await control(sim, "/received", method="GET")
        assert any(e.get("path") == "/v1" + path and e.get("held") for e in received["received"])
        await asyncio.sleep(0.2)
        assert not sending.done() and await logged() == [] and await quotes(got) == []

        # Released: applied, then answered.
        assert (await control(sim, "/route/release", {}))[1]["released"] == 1
        status, ack = await asyncio.wait_for(sending, 5)
        assert (status, ack["status"], ack["update_id"]) == (200, "accepted", 1)
        assert await logged() == [("custom_quote_submit", 1)] and len(await quotes(got)) == 1

        # The caller gives up while it is held: dropped, never applied, also after a release.
        other = await offer(sim, ws)
        other_path = f"/custom-rfqs/{other['rfq_id']}/quotes"
        await control(sim, "/route/next", {"method": "POST", "path": "/v1" + other_path, "mode": "hold"})
        gone = asyncio.ensure_future(api(sim, "POST", other_path, key, submit(2, other)))
        assert await held_paths(sim, ["/v1" + other_path]) == ["/v1" + other_path]
        gone.cancel()
        assert await held_paths(sim, []) == []
        assert (await control(sim, "/route/release", {}))[1]["released"] == 0
        await asyncio.sleep(0.2)
        assert await logged() == [("custom_quote_submit", 1)] and await quotes(other) == []
        _, received = await control(sim, "/received", method="GET")
        assert any(e.get("path") == "/v1" + other_path and e.get("dropped") for e in received["received"])
        await ws.close()

    run(go())


def test_planned_withdraw_alls_withdraw_nothing_on_either_channel(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        await api(sim, "POST", f"/custom-rfqs/{got['rfq_id']}/quotes", key, submit(1, got))
        await control(sim, "/custom/withdraw-nothing", {"count": 2})
        status, ack = await api(sim, "POST", "/custom-quotes/withdraw-all", key, {"update_id": 2})
        assert (status, ack["withdrawn_count"]) == (200, 0)
        assert schema_errors(ack, "custom_quotes_withdraw_all_ack") is None
        await ws.send({"type": "custom_quotes_withdraw_all", "id": 3, "payload": {"update_id": 3}})
        ws_ack = (await collect(ws, ["custom_quotes_withdraw_all_ack"]))["custom_quotes_withdraw_all_ack"]
        assert ws_ack["payload"]["withdrawn_count"] == 0
        _, risk = await api(sim, "GET", "/custom-risk", key)
        assert risk["live_quote_count"] == 1
        _, done = await api(sim, "POST", "/custom-quotes/withdraw-all", key, {"update_id": 4})
        assert done["withdrawn_count"] == 1
        await ws.close()

    run(go())


def test_pages_repeat_a_cursor_or_an_entry_even_when_one_page_holds_the_listing(sim):
    async def go():
        key, ws = await maker(sim)
        base = {"enabled": False, "description": "Repeat", "assets": ["BTCUSDT"], "allow_combinations": False,
                "block_kinds": ["digital"], "min_expiry_ms": 900_000, "max_expiry_ms": 3_600_000,
                "max_payout_usd": "50", "rfqs_per_second": 1}
        for i in range(3):
            assert (await api(sim, "POST", "/custom-subscriptions", key, {**base, "update_id": i + 1}))[0] == 200

        await control(sim, "/custom/pages", {"kind": "repeat_cursor"})
        _, whole = await api(sim, "GET", "/custom-subscriptions?limit=50", key)
        assert whole["next_cursor"] and schema_errors(whole, "custom_subscriptions_page") is None
        _, again = await api(sim, "GET", "/custom-subscriptions?limit=50&cursor=" + whole["next_cursor"], key)
        assert again["subscriptions"] == whole["subscriptions"] and again["next_cursor"] is None

        _, first = await api(sim, "GET", "/custom-subscriptions?limit=2", key)
        await control(sim, "/custom/pages", {"kind": "repeat_cursor"})
        _, second = await api(sim, "GET", "/custom-subscriptions?limit=2&cursor=" + first["next_cursor"], key)
        assert second["next_cursor"] == first["next_cursor"]

        await control(sim, "/custom/pages", {"kind": "repeat_entry"})
        _, twice = await api(sim, "GET", "/custom-subscriptions?limit=50", key)
        ids = [s["subscription_id"] for s in twice["subscriptions"]]
        assert len(ids) == 5 and ids[-1] == ids[0] and twice["next_cursor"] is None  # 4 subscriptions, one twice

        await offer(sim, ws)
        await control(sim, "/custom/pages", {"kind": "repeat_entry"})
        _, quotes = await api(sim, "GET", "/custom-quotes?limit=50", key)
        assert len(quotes["entries"]) == 2 and quotes["entries"][0] == quotes["entries"][1]
        await ws.close()

    run(go())


def test_an_offer_can_hold_its_first_quote_before_any_maker_hears_of_it(sim):
    async def go():
        key, ws = await maker(sim)
        now = await now_of(sim)
        _, made = await control(sim, "/custom/offer", {"structure": structure(now, [digital()], 20),
                                                       "side": "buy", "window_s": 30,
                                                       "quote_route": {"mode": "hold"}})
        got = (await collect(ws, ["custom_rfq_offer"]))["custom_rfq_offer"]["payload"]
        path = f"/custom-rfqs/{made['rfq_id']}/quotes"
        sending = asyncio.ensure_future(api(sim, "POST", path, key, submit(1, got)))
        assert await held_paths(sim, ["/v1" + path]) == ["/v1" + path]
        assert (await control(sim, "/route/release", {}))[1]["released"] == 1
        assert (await asyncio.wait_for(sending, 5))[1]["status"] == "accepted"
        status, refused = await control(sim, "/custom/offer", {"quote_route": {"mode": "later"}})
        assert status == 400 and refused["error"].startswith("mode is")
        await ws.close()

    run(go())
