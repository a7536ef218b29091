"""The custom RFQ market: every route's good answer against its schema document, the refusals and
control-port faults, idempotent replay, listings, and whole RFQ lives driven through the control
port's clock."""

import asyncio
import json
import time

import aiohttp
import pytest

from conftest import QUIET_KINDS, Sim, connect, control, new_key, request, run, schema_errors
from simexchange import contracts as ct
from simexchange.schemas import documents

MINUTE = 60_000


def frame_errors(frame):
    """The first failure of a server frame against its own branch of the WebSocket envelope."""
    name, pointer = documents().server_branch(frame["type"])
    return schema_errors(frame, name, pointer)


async def api(sim, method, path, key, body=None):
    status, value, _ = await request(sim, method, path, key=key, body=body)
    return status, value


async def now_of(sim):
    return (await control(sim, "/status", method="GET"))[1]["now"]


async def advance(sim, ms):
    await control(sim, "/clock/advance", {"ms": ms})


def row(asset):
    source = "hyperliquid-xyz-perp" if asset == "ANTUSD" else "binance-spot"
    settlement = "hyperliquid_xyz_perp_1m_candle_close_ending_at_T" if asset == "ANTUSD" else \
        "spot_1m_candle_close_ending_at_T"
    return {"asset": asset, "source": source, "settlement": settlement}


def structure(now, blocks, minutes=20, size="2", assets=None):
    expiry = ((now + minutes * MINUTE) // MINUTE + 1) * MINUTE
    used = assets or sorted({a for b in blocks for a in ct.block_assets(b)})
    return {"version": "structure/v1", "expiry": expiry, "size": size, "assets": [row(a) for a in used],
            "payoff": {"sum": blocks}}


def digital(strike="60000", direction="above", payout="100", asset="BTCUSDT"):
    return {"kind": "digital", "asset": asset, "direction": direction, "strike": strike, "payout_usd": payout}


def rfq_payload(update_id, structure_, side="buy", window=60, client="mine-1", limit=None):
    out = {"update_id": update_id, "client_rfq_id": client, "mode": "compete", "structure": structure_,
           "side": side, "quote_window_s": window}
    if limit is not None:
        out["limit_premium_usd"] = limit
    return out


async def maker(sim, rival=False):
    """A device key with an opted-in socket that has resumed its private events."""
    await control(sim, "/custom/market", {"rival": rival})
    key, meta = await new_key(sim)
    ws = await connect(sim, key)
    await ws.expect("catalog")
    await ws.send({"type": "resume", "id": 1, "payload": {"cursor": None}})
    await ws.expect("resume_ack")
    return key, ws


async def offer(sim, ws, blocks=None, window_s=30, side="buy", minutes=20):
    now = await now_of(sim)
    _, made = await control(sim, "/custom/offer", {"structure": structure(now, blocks or [digital()], minutes),
                                                   "side": side, "window_s": window_s})
    assert made["routed"]
    frame = (await collect(ws, ["custom_rfq_offer"]))["custom_rfq_offer"]
    assert frame["payload"] == made["offer"] and frame_errors(frame) is None
    return frame["payload"]


async def collect(ws, kinds, timeout=3.0):
    """Reads until a frame of each kind has come; returns the first of each."""
    found = {}
    deadline = time.monotonic() + timeout
    while not set(kinds) <= set(found):
        left = deadline - time.monotonic()
        assert left > 0, f"missing {set(kinds) - set(found)}"
        frame = await ws.next(left)
        assert isinstance(frame, dict), frame
        if frame["type"] not in QUIET_KINDS:
            assert frame_errors(frame) is None, frame
            found.setdefault(frame["type"], frame)
    return found


def submit(update_id, offer_, premium="40", valid_until=None, bands=None):
    out = {"update_id": update_id, "rfq_id": offer_["rfq_id"], "premium_usd": premium,
           "valid_until": valid_until or offer_["window_ends_at"]}
    if bands is not None:
        out["bands"] = bands
    return out


# ----- contract terms -----

@pytest.mark.parametrize("blocks,size,bound,kind", [
    ([digital()], "2", "200", "exact"),
    ([digital("60000", "above", "10"), digital("70000", "below", "10")], "1", "20", "exact"),
    ([digital("60000", "above", "10"), digital("50000", "below", "10")], "1", "10", "exact"),
    ([{"kind": "capped_linear", "asset": "BTCUSDT", "floor": "100", "cap": "300", "usd_per_price_unit": "0.5"}],
     "3", "450", "exact"),
    ([{"kind": "condition", "operator": "and", "payout_usd": "5",
       "ranges": [{"asset": "BTCUSDT", "lower": "60000"}, {"asset": "ETHUSDT", "upper": "3000"}]}], "2", "10",
     "conservative"),
    ([digital(payout="0.0000015")], "1", "0.000002", "conservative"),
])
def test_the_computed_bound_is_exact_over_the_breakpoints_and_conservative_otherwise(blocks, size, bound, kind):
    terms = ct.computed(structure(0, blocks, size=size))
    assert (terms["max_payout_usd"], terms["bound_kind"]) == (bound, kind)
    for row_ in terms["breakpoints"]:
        assert row_["prices"][0] == "0"
        assert [float(p) for p in row_["prices"]] == sorted({float(p) for p in row_["prices"]})


@pytest.mark.parametrize("block,close,payoff", [
    ({"kind": "call_spread", "asset": "BTCUSDT", "lower": "100", "upper": "200", "payout_usd": "10"}, "150", 10_000_000),
    ({"kind": "put_spread", "asset": "BTCUSDT", "lower": "100", "upper": "200", "payout_usd": "10"}, "150", 10_000_000),
    ({"kind": "butterfly", "asset": "BTCUSDT", "lower": "100", "peak": "150", "upper": "200", "payout_usd": "10"},
     "125", 10_000_000),
    ({"kind": "iron_condor", "asset": "BTCUSDT", "lower": "100", "lower_inner": "150", "upper_inner": "160",
      "upper": "200", "payout_usd": "10"}, "155", 0),
    (digital("150", "above", "10"), "150", 20_000_000),
    (digital("150", "below", "3.333333"), "151", 0),
])
def test_payoff_at_settlement_is_exact_and_rounded_down(block, close, payoff):
    assert ct.payoff_micro(structure(0, [block], size="2"), {"BTCUSDT": close}) == payoff


def test_amounts_are_whole_micro_dollars():
    assert [ct.usd(n) for n in (0, 1, 1_500_000, 10_000_000)] == ["0", "0.000001", "1.5", "10"]
    assert ct.micro_of("12.50") == 12_500_000
    with pytest.raises(ct.Refused) as refused:
        ct.micro_of("0.0000001")
    assert refused.value.rule == "ledger_precision"


# ----- the capability and the switch -----

def test_the_catalog_advertises_the_market_and_the_switch_turns_it_off(sim):
    async def go():
        key, ws = await maker(sim)
        status, catalog, _ = await request(sim, "GET", "/catalog")
        assert catalog["capabilities"]["custom_rfqs"]["take_allowed"] is False
        status, catalog, _ = await request(sim, "GET", "/catalog", key=key)
        custom = catalog["capabilities"]["custom_rfqs"]
        assert schema_errors(catalog, "catalog") is None
        assert custom["available"] and custom["take_allowed"] and custom["make_allowed"]
        assert custom["max_live_quotes_cap"] == 50
        await control(sim, "/custom/market", {"mode": "off"})
        pushed = (await ws.expect("catalog"))["payload"]["capabilities"]["custom_rfqs"]
        assert not pushed["available"] and not pushed["make_allowed"]
        for method, path in (("GET", "/custom-quotes?limit=50"), ("GET", "/custom-risk"),
                             ("GET", "/custom-rfqs?limit=50"), ("PUT", "/custom-maker-settings"),
                             ("POST", "/custom-rfqs/r1/cancel")):
            status, body = await api(sim, method, path, key, {"update_id": 1, "max_live_quotes": 5})
            assert (status, body["code"], body["rule"]) == (503, "internal", "lane_b_unavailable"), path
        status, body = await api(sim, "GET", "/custom-maker-settings", key)
        assert status == 200 and schema_errors(body, "custom_maker_settings") is None
        await control(sim, "/custom/market", {"mode": "absent"})
        assert "custom_rfqs" not in (await ws.expect("catalog"))["payload"]["capabilities"]
        await ws.close()

    run(go())


# ----- a maker's RFQ life -----

def test_offer_quote_win_fill_and_settlement(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws, side="buy")
        rfq_id = got["rfq_id"]
        status, ack = await api(sim, "POST", f"/custom-rfqs/{rfq_id}/quotes", key, submit(1, got, "40"))
        assert status == 200 and schema_errors(ack, "custom_ack") is None
        assert (ack["operation"], ack["status"], ack["rfq_id"], ack["version"]) == \
            ("custom_quote_submit", "accepted", rfq_id, 1)
        pushed = (await collect(ws, ["custom_ack"]))["custom_ack"]  # the same acknowledgment, on the socket too
        assert (pushed["id"], pushed["payload"]) == (1, ack)
        reads = [("/custom-quotes?limit=50", "custom_maker_quotes_page"), ("/custom-risk", "custom_risk"),
                 (f"/custom-rfqs/{rfq_id}/maker", "custom_maker_rfq"),
                 ("/custom-subscriptions?limit=50", "custom_subscriptions_page"),
                 ("/custom-maker-settings", "custom_maker_settings")]
        answers = {}
        for path, schema in reads:
            status, body = await api(sim, "GET", path, key)
            assert status == 200 and schema_errors(body, schema) is None, (path, body)
            answers[schema] = body
        page = answers["custom_maker_quotes_page"]
        assert page["snapshot_expires_at"] == page["as_of"] + 60_000 and page["next_cursor"] is None
        assert page["totals"]["live_quote_count"] == 1
        quote = answers["custom_maker_rfq"]["entry"]["quote"]
        # The maker sells a 200 USD bound for 40: it would lock 160 plus its 1% fee.
        assert (quote["side"], quote["maker_fee_usd"], quote["required_collateral_usd"]) == ("sell", "0.4", "160.4")
        risk = answers["custom_risk"]
        assert risk["live_quote_required_collateral_usd"] == "160.4" and risk["live_quote_count"] == 1
        assert answers["custom_maker_settings"] == {"max_live_quotes": 50, "current_live_quotes": 1}

        await advance(sim, 31_000)  # the window ends: the requester accepts the best quote
        await advance(sim, 1_000)  # and the batch clears it
        frames = await collect(ws, ["custom_quote_outcome", "custom_rfq_closed", "custom_fill", "custom_trade_print"])
        assert frames["custom_quote_outcome"]["payload"]["outcome"] == "won"
        assert frames["custom_rfq_closed"]["payload"]["status"] == "filled"
        fill = frames["custom_fill"]["payload"]
        assert frames["custom_fill"]["cursor"] and (fill["role"], fill["side"], fill["fee"]) == ("maker", "sell", 400_000)
        assert frames["custom_trade_print"]["payload"]["premium_usd"] == "40"
        status, positions, _ = await request(sim, "GET", "/positions?limit=50&custom_rfqs=v1", key=key)
        assert schema_errors(positions, "positions_page") is None
        custom = [p for p in positions["positions"] if p.get("kind") == "custom"]
        assert [(p["fill"]["fill_id"], p["locked_usd"]) for p in custom] == [(fill["fill_id"], "160")]
        status, plain, _ = await request(sim, "GET", "/positions?limit=50", key=key)
        assert not any(p.get("kind") == "custom" for p in plain["positions"])
        status, risk = await api(sim, "GET", "/custom-risk", key)
        assert risk["open_custom_position_collateral_usd"] == "160" and risk["live_quote_count"] == 0

        await advance(sim, got["contract"]["structure"]["expiry"] - await now_of(sim) + MINUTE)
        settled = (await collect(ws, ["custom_settlement"]))["custom_settlement"]["payload"]
        assert settled["fill_id"] == fill["fill_id"] and settled["outcome"] == "settled"
        assert settled["payout"] in (0, 200_000_000)  # the maker keeps the bound unless the digital paid
        status, history, _ = await request(sim, "GET", "/history?limit=50&custom_rfqs=v1", key=key)
        assert schema_errors(history, "history_page") is None
        assert [e["type"] for e in history["events"] if e["type"].startswith("custom_")] == \
            ["custom_settlement", "custom_fill"]
        await ws.close()

    run(go())


@pytest.mark.parametrize("side,ours,rival,outcome", [("buy", "40", "30", "lost"), ("sell", "40", "30", "won")])
def test_the_requester_takes_the_best_premium_for_its_side(sim, side, ours, rival, outcome):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws, side=side)
        assert (await api(sim, "POST", f"/custom-rfqs/{got['rfq_id']}/quotes", key, submit(1, got, ours)))[0] == 200
        await control(sim, "/custom/rival/quote", {"rfq_id": got["rfq_id"], "premium_usd": rival})
        await advance(sim, 31_000)
        await advance(sim, 1_000)
        frames = await collect(ws, ["custom_quote_outcome", "custom_rfq_closed", "custom_trade_print"])
        assert frames["custom_quote_outcome"]["payload"]["outcome"] == outcome
        assert frames["custom_rfq_closed"]["payload"]["status"] == "filled"
        assert frames["custom_trade_print"]["payload"]["premium_usd"] == (ours if outcome == "won" else rival)
        if outcome == "lost":
            await ws.drain(0.3)
            status, positions, _ = await request(sim, "GET", "/positions?limit=50&custom_rfqs=v1", key=key)
            assert not any(p.get("kind") == "custom" for p in positions["positions"])
        await ws.close()

    run(go())


async def accept_early_in_a_second(sim, rfq_id):
    """The requester accepts just after a whole second of exchange time. The batch clears it at the
    next whole second of a clock that runs with the wall's, so the requests that must come before
    it have nearly a second instead of whatever was left of the current one."""
    now = await now_of(sim)
    status, _ = await control(sim, "/clock/set", {"now": (now // 1000 + 1) * 1000 + 1})
    assert status == 200
    return await control(sim, "/custom/requester/accept", {"rfq_id": rfq_id})


def test_a_requester_may_accept_before_the_window_ends(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        _, ack = await api(sim, "POST", f"/custom-rfqs/{got['rfq_id']}/quotes", key, submit(1, got))
        status, accepted = await accept_early_in_a_second(sim, got["rfq_id"])
        assert status == 200 and accepted["accepted"] == [ack["quote_id"], 1]
        _, view = await api(sim, "GET", f"/custom-rfqs/{got['rfq_id']}/maker", key)
        assert view["entry"]["status"] == "accepted"
        await advance(sim, 1_000)
        frames = await collect(ws, ["custom_quote_outcome", "custom_fill"])
        assert frames["custom_quote_outcome"]["payload"]["outcome"] == "won"
        assert frames["custom_fill"]["payload"]["filled_at"] < got["window_ends_at"]
        status, _ = await control(sim, "/custom/requester/accept", {"rfq_id": got["rfq_id"]})
        assert status == 409
        # A quote withdrawn between the accept and the batch does not fill: the RFQ opens again.
        again = await offer(sim, ws)
        _, ack = await api(sim, "POST", f"/custom-rfqs/{again['rfq_id']}/quotes", key, submit(2, again))
        status, _ = await accept_early_in_a_second(sim, again["rfq_id"])
        assert status == 200
        withdraw = {"update_id": 3, "rfq_id": again["rfq_id"], "quote_id": ack["quote_id"], "expected_version": 1}
        status, _ = await api(sim, "POST", f"/custom-rfqs/{again['rfq_id']}/quotes/{ack['quote_id']}/withdraw", key,
                              withdraw)
        assert status == 200
        await advance(sim, 1_000)
        _, view = await api(sim, "GET", f"/custom-rfqs/{again['rfq_id']}/maker", key)
        assert (view["entry"]["status"], view["entry"]["reason"]["rule"]) == ("open", "quote_withdrawn")
        await ws.close()

    run(go())


def test_offers_route_by_the_subscriptions_and_come_again_on_a_new_connection(sim):
    async def go():
        key, ws = await maker(sim)
        now = await now_of(sim)
        pair = {"kind": "condition", "operator": "and", "payout_usd": "5",
                "ranges": [{"asset": "BTCUSDT", "lower": "60000"}, {"asset": "ETHUSDT", "upper": "3000"}]}
        _, made = await control(sim, "/custom/offer", {"structure": structure(now, [pair]), "window_s": 60})
        assert not made["routed"]  # the demo subscription takes single assets only
        subscription = {"update_id": 1, "enabled": True, "description": "Pairs", "assets": ["BTCUSDT", "ETHUSDT"],
                        "allow_combinations": True, "block_kinds": ["condition"], "min_expiry_ms": 900_000,
                        "max_expiry_ms": 3_600_000, "max_payout_usd": "100", "rfqs_per_second": 1}
        status, ack = await api(sim, "POST", "/custom-subscriptions", key, subscription)
        assert status == 200 and schema_errors(ack, "custom_ack") is None
        routed = await offer(sim, ws, [pair], window_s=60)
        status, body = await api(sim, "POST", f"/custom-rfqs/{made['rfq_id']}/quotes", key, submit(2, made["offer"]))
        assert (status, body["rule"]) == (409, "not_routed")
        replace = {**subscription, "update_id": 3, "subscription_id": ack["subscription_id"], "enabled": False}
        assert (await api(sim, "POST", "/custom-subscriptions", key, replace))[0] == 200
        again = {**replace, "update_id": 4}
        assert (await api(sim, "POST", "/custom-subscriptions", key, again))[0] == 200
        _, page = await api(sim, "GET", "/custom-subscriptions?limit=50", key)
        mine = next(s for s in page["subscriptions"] if s["subscription_id"] == ack["subscription_id"])
        assert (mine["version"], mine["enabled"]) == (2, False)  # a replacement that changes nothing keeps it
        status, body = await api(sim, "POST", "/custom-subscriptions", key,
                                 {**subscription, "update_id": 5, "subscription_id": "sub_missing"})
        assert (status, body["rule"]) == (404, "subscription_not_found")
        await ws.close()
        ws2 = await connect(sim, key)
        await collect(ws2, ["custom_rfq_offer"])
        try:
            while True:
                await ws2.next(0.3)
        except asyncio.TimeoutError:
            pass
        resent = [f["payload"]["rfq_id"] for f in ws2.frames if f["type"] == "custom_rfq_offer"]
        assert resent == [routed["rfq_id"]]
        await ws2.close()

    run(go())


# ----- a requester's RFQ life -----

@pytest.mark.parametrize("answer", ["ack", "status"])
def test_create_quotes_accept_then_fill(sim, answer):
    async def go():
        key, ws = await maker(sim)
        await control(sim, "/custom/market", {"create_answer": answer})
        now = await now_of(sim)
        spread = {"kind": "call_spread", "asset": "ETHUSDT", "lower": "3000", "upper": "3400", "payout_usd": "25"}
        status, created = await api(sim, "POST", "/custom-rfqs", key, rfq_payload(5, structure(now, [spread])))
        assert status == 200
        if answer == "ack":
            assert schema_errors(created, "custom_ack") is None and created["status"] == "accepted"
        else:
            assert schema_errors(created, "custom_rfq_status") is None and created["client_rfq_id"] == "mine-1"
        rfq_id = created["rfq_id"]
        assert (await collect(ws, ["custom_rfq_status"]))["custom_rfq_status"]["payload"]["status"] == "open"
        _, quote = await control(sim, "/custom/rival/quote", {"rfq_id": rfq_id, "premium_usd": "12.5"})
        pushed = (await collect(ws, ["custom_quote"]))["custom_quote"]["payload"]
        assert pushed == quote and pushed["maker_label"] == "Maker A"
        accept = {"update_id": 6, "rfq_id": rfq_id, "quote_id": quote["quote_id"], "quote_version": 1}
        status, ack = await api(sim, "POST", f"/custom-rfqs/{rfq_id}/accept", key, accept)
        assert status == 200 and schema_errors(ack, "custom_ack") is None
        assert (ack["status"], ack["quote_id"], ack["version"]) == ("accepted", quote["quote_id"], 1)
        status, read = await api(sim, "GET", f"/custom-rfqs/{rfq_id}", key)
        assert schema_errors(read, "custom_rfq_status") is None
        assert read["accepted_quote_id"] == quote["quote_id"]
        # The fill follows on the wall clock: a slow machine may read it already there.
        assert (read["status"], read["fill"]) == ("accepted", None) or read["status"] == "filled"
        ws.frames.clear()
        await advance(sim, 1_000)
        frames = await collect(ws, ["custom_fill"])
        statuses = [f["payload"] for f in ws.frames if f["type"] == "custom_rfq_status"]
        assert statuses[-1]["status"] == "filled" and statuses[-1]["fill"] == frames["custom_fill"]["payload"]
        assert (statuses[-1]["fill"]["role"], statuses[-1]["fill"]["fee"]) == ("requester", 0)
        status, page = await api(sim, "GET", "/custom-rfqs?limit=50", key)
        assert schema_errors(page, "custom_rfqs_page") is None and page["next_cursor"] is None
        assert [r["status"] for r in page["requests"]] == ["filled"]
        await ws.close()

    run(go())


def test_take_side_refusals_preview_and_intent(sim):
    async def go():
        key, ws = await maker(sim)
        now = await now_of(sim)
        good = structure(now, [digital()])
        status, preview = await api(sim, "POST", "/custom-rfqs/preview", key, rfq_payload(1, good))
        assert status == 200 and schema_errors(preview, "custom_rfq_preview") is None
        assert preview["contract"]["computed"]["max_payout_usd"] == "200"
        eth = {**good, "assets": [row("BTCUSDT"), row("ETHUSDT")]}
        cases = [(structure(now, [digital()], minutes=10), "expiry_horizon"),
                 (structure(now, [digital("60000.005")]), "strike_grid"),
                 (eth, "asset_set"),
                 (structure(now, [{"kind": "call_spread", "asset": "BTCUSDT", "lower": "70000", "upper": "60000",
                                   "payout_usd": "1"}]), "strike_order"),
                 (structure(now, [digital(payout="6000")]), "max_payout")]
        for i, (bad, rule) in enumerate(cases, 2):
            await advance(sim, 400)  # previews are limited to 5 a second
            status, body = await api(sim, "POST", "/custom-rfqs/preview", key, rfq_payload(i, bad))
            assert (status, body["code"], body["rule"]) == (422, "validation", rule)
            status, ack = await api(sim, "POST", "/custom-rfqs", key, rfq_payload(i, bad))
            assert status == 200 and schema_errors(ack, "custom_ack") is None
            assert (ack["status"], ack["error"]["rule"]) == ("error", rule)
        status, body = await api(sim, "POST", "/custom-rfqs", key, {**rfq_payload(9, good), "mode": "other"})
        assert (status, body["code"], body["rule"]) == (422, "validation", "schema")
        ids = []
        for i in range(6):
            status, ack = await api(sim, "POST", "/custom-rfqs", key, rfq_payload(20 + i, good, client=f"c{i}"))
            ids.append(ack.get("rfq_id"))
        assert ack["status"] == "error" and ack["error"]["rule"] == "open_request_limit"
        cancel = {"update_id": 30, "rfq_id": ids[0]}
        status, ack = await api(sim, "POST", f"/custom-rfqs/{ids[0]}/cancel", key, cancel)
        assert (status, ack["status"], ack["rfq_id"]) == (200, "accepted", ids[0])
        status, read = await api(sim, "GET", f"/custom-rfqs/{ids[0]}", key)
        assert (read["status"], read["reason"]["rule"]) == ("cancelled", "request_cancelled")
        status, ack = await api(sim, "POST", f"/custom-rfqs/{ids[0]}/cancel", key, {**cancel, "update_id": 31})
        assert ack["error"]["rule"] == "request_closed"
        _, quote = await control(sim, "/custom/rival/quote", {"rfq_id": ids[1]})
        accept = {"update_id": 32, "rfq_id": ids[1], "quote_id": quote["quote_id"], "quote_version": 2}
        status, ack = await api(sim, "POST", f"/custom-rfqs/{ids[1]}/accept", key, accept)
        assert ack["error"]["rule"] == "quote_version"
        for path in ("/custom-rfqs/nope", "/custom-rfqs/nope/maker"):
            status, body = await api(sim, "GET", path, key)
            assert (status, body["rule"]) == (404, "request_not_found")
        status, body = await api(sim, "POST", f"/custom-rfqs/{ids[2]}/cancel", key, {"update_id": 33, "rfq_id": "x"})
        assert (status, body["rule"]) == (422, "path_mismatch")

        status, intent = await api(sim, "POST", "/custom-rfqs/intent", key, {"text": "Buy BTC above 70000 in 2h"})
        assert status == 200 and schema_errors(intent, "custom_rfq_intent") is None
        assert intent["candidates"][0]["side"] == "buy"
        for text, code in (("What about the weather?", "intent_unclear"), (" " * 3, "validation"),
                           ("x" * 281, "validation")):
            status, body = await api(sim, "POST", "/custom-rfqs/intent", key, {"text": text})
            assert (status, body["code"]) == (422, code)
        throttled = []
        for _ in range(10):  # ten a minute
            status, body = await api(sim, "POST", "/custom-rfqs/intent", key, {"text": "sell eth"})
            throttled.append(status)
        assert throttled[-1] == 429 and body["code"] == "rate_limited" and body["retry_after_ms"] > 0
        # Six at once: the bucket holds five, and refills too slowly for the sixth to pass.
        answers = await asyncio.gather(*(api(sim, "POST", "/custom-rfqs/preview", key, rfq_payload(1, good))
                                         for _ in range(6)))
        assert (429, "rate_limited") in [(status, body.get("code")) for status, body in answers]
        await ws.close()

    run(go())


# ----- maker refusals, idempotency and the live-quote limit -----

def test_maker_refusals_are_the_sealed_answers(sim):
    async def go():
        key, ws = await maker(sim)
        first = await offer(sim, ws)
        second = await offer(sim, ws)
        rid = first["rfq_id"]
        status, ack = await api(sim, "POST", f"/custom-rfqs/{rid}/quotes", key, submit(1, first))
        qid = ack["quote_id"]
        update = {"update_id": 0, "rfq_id": rid, "quote_id": qid, "expected_version": 2, "premium_usd": "41",
                  "valid_until": first["window_ends_at"]}
        now = await now_of(sim)
        cases = [
            ("POST", f"/custom-rfqs/{rid}/quotes", submit(2, first), 409, "conflict", "quote_exists"),
            ("PUT", f"/custom-rfqs/{rid}/quotes/{qid}", {**update, "update_id": 3}, 409, "conflict", "quote_version"),
            ("POST", "/custom-rfqs/nope/quotes", {**submit(4, first), "rfq_id": "nope"}, 404, "not_found",
             "request_not_found"),
            ("POST", f"/custom-rfqs/{second['rfq_id']}/quotes", submit(5, second, valid_until=now - 1), 422,
             "validation", "quote_validity"),
            ("POST", f"/custom-rfqs/{second['rfq_id']}/quotes", submit(6, second, valid_until=second["window_ends_at"] + 1),
             422, "validation", "quote_validity"),
            ("POST", f"/custom-rfqs/{second['rfq_id']}/quotes",
             submit(7, second, bands=[{"asset": "ETHUSDT", "ref_price": "3000", "max_move_bps": "50"}]), 422,
             "validation", "band_asset"),
            ("POST", f"/custom-rfqs/{second['rfq_id']}/quotes", submit(8, second, premium="200.5"), 422,
             "validation", "max_payout"),
            ("POST", f"/custom-rfqs/{second['rfq_id']}/quotes", submit(9, second, premium="1.0000001"), 422,
             "validation", "ledger_precision"),
        ]
        for method, path, body, want, code, rule in cases:
            status, answer = await api(sim, method, path, key, body)
            assert (status, answer["code"], answer["rule"]) == (want, code, rule), (path, answer)
            assert schema_errors(answer, "error") is None
        status, ack = await api(sim, "PUT", f"/custom-rfqs/{rid}/quotes/{qid}", key,
                                {**update, "update_id": 10, "expected_version": 1})
        assert (status, ack["version"]) == (200, 2)
        withdraw = {"update_id": 11, "rfq_id": rid, "quote_id": qid, "expected_version": 2}
        status, ack = await api(sim, "POST", f"/custom-rfqs/{rid}/quotes/{qid}/withdraw", key, withdraw)
        assert (status, ack["operation"]) == (200, "custom_quote_withdraw")
        outcome = (await collect(ws, ["custom_quote_outcome"]))["custom_quote_outcome"]["payload"]
        assert (outcome["outcome"], outcome["version"]) == ("withdrawn", 2)
        status, answer = await api(sim, "PUT", f"/custom-rfqs/{rid}/quotes/{qid}", key,
                                   {**update, "update_id": 12, "expected_version": 2})
        assert (status, answer["rule"]) == (409, "quote_not_live")
        await advance(sim, 31_000)
        status, answer = await api(sim, "POST", f"/custom-rfqs/{rid}/quotes", key, submit(13, first))
        assert (status, answer["rule"]) == (409, "request_closed")
        await ws.close()

    run(go())


def test_a_load_run_can_keep_requesters_from_accepting_and_close_requests_under_an_update(sim):
    async def go():
        key, ws = await maker(sim)
        _, market = await control(sim, "/custom/market", {"requester_accepts": False})
        assert market["requester_accepts"] is False
        # The window ends with our quote the only one: no requester takes it, the request expires.
        kept = await offer(sim, ws)
        assert (await api(sim, "POST", f"/custom-rfqs/{kept['rfq_id']}/quotes", key, submit(1, kept)))[0] == 200
        await advance(sim, 31_000)
        await advance(sim, 1_000)
        closed = (await collect(ws, ["custom_quote_outcome", "custom_rfq_closed"]))
        assert closed["custom_quote_outcome"]["payload"]["outcome"] == "expired"
        assert closed["custom_rfq_closed"]["payload"]["status"] == "expired"
        status, positions, _ = await request(sim, "GET", "/positions?limit=50&custom_rfqs=v1", key=key)
        assert not any(p.get("kind") == "custom" for p in positions["positions"])

        # One update finds its request cancelled as it arrives; the next update goes through.
        assert (await control(sim, "/custom/close-on-update", {"count": -1}))[0] == 400
        assert (await control(sim, "/custom/close-on-update", {"count": 1}))[0] == 200
        raced, calm = await offer(sim, ws), await offer(sim, ws)
        update_id = 2
        for got, want in ((raced, (409, "request_closed")), (calm, (200, None))):
            status, ack = await api(sim, "POST", f"/custom-rfqs/{got['rfq_id']}/quotes", key, submit(update_id, got))
            assert status == 200
            update = {"update_id": update_id + 1, "rfq_id": got["rfq_id"], "quote_id": ack["quote_id"],
                      "expected_version": 1, "premium_usd": "41", "valid_until": got["window_ends_at"]}
            status, answer = await api(sim, "PUT", f"/custom-rfqs/{got['rfq_id']}/quotes/{ack['quote_id']}", key,
                                       update)
            assert (status, answer.get("rule")) == want, answer
            update_id += 2
        frames = await collect(ws, ["custom_rfq_closed"])
        assert (frames["custom_rfq_closed"]["payload"]["rfq_id"], frames["custom_rfq_closed"]["payload"]["status"]) == \
            (raced["rfq_id"], "cancelled")
        await ws.close()

    run(go())


def test_the_live_quote_limit_is_the_smaller_of_the_saved_value_and_the_cap(sim):
    async def go():
        key, ws = await maker(sim)
        offers = [await offer(sim, ws) for _ in range(3)]
        for i, got in enumerate(offers[:2], 1):
            assert (await api(sim, "POST", f"/custom-rfqs/{got['rfq_id']}/quotes", key, submit(i, got)))[0] == 200
        status, ack = await api(sim, "PUT", "/custom-maker-settings", key, {"update_id": 3, "max_live_quotes": 1})
        assert status == 200 and schema_errors(ack, "custom_maker_settings_ack") is None
        assert ack["settings"] == {"max_live_quotes": 1, "current_live_quotes": 2}  # accepted below the count
        status, body = await api(sim, "POST", f"/custom-rfqs/{offers[2]['rfq_id']}/quotes", key, submit(4, offers[2]))
        assert (status, body["code"], body["rule"], body["max_live_quotes"]) == \
            (403, "forbidden", "maker_live_quote_limit", 1)
        await api(sim, "PUT", "/custom-maker-settings", key, {"update_id": 5, "max_live_quotes": 100})
        await control(sim, "/custom/market", {"cap": 2})
        _, settings = await api(sim, "GET", "/custom-maker-settings", key)
        assert settings == {"max_live_quotes": 2, "current_live_quotes": 2}
        status, body = await api(sim, "PUT", "/custom-maker-settings", key, {"update_id": 6, "max_live_quotes": 101})
        assert (status, body["code"]) == (422, "validation")
        await ws.close()

    run(go())


def test_mutations_are_idempotent_per_device_key_and_withdraw_all_shares_the_ids(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        path = f"/custom-rfqs/{got['rfq_id']}/quotes"
        first = await api(sim, "POST", path, key, submit(1, got))
        assert first == await api(sim, "POST", path, key, submit(1, got))
        status, body = await api(sim, "POST", path, key, submit(1, got, premium="41"))
        assert (status, body["code"], body["rule"]) == (409, "conflict", "idempotency_conflict")
        _, listed = await control(sim, "/custom/rfqs", method="GET")
        assert len(next(r for r in listed["rfqs"] if r["rfq_id"] == got["rfq_id"])["quotes"]) == 1
        other, _ = await new_key(sim, "Second device")
        status, ack = await api(sim, "PUT", "/custom-maker-settings", other, {"update_id": 1, "max_live_quotes": 9})
        assert status == 200  # another device key has its own ids
        await ws.send({"type": "custom_quotes_withdraw_all", "id": 9, "payload": {"update_id": 9}})
        ws_ack = (await collect(ws, ["custom_quotes_withdraw_all_ack"]))["custom_quotes_withdraw_all_ack"]["payload"]
        assert ws_ack["withdrawn_count"] == 1
        status, http_ack = await api(sim, "POST", "/custom-quotes/withdraw-all", key, {"update_id": 9})
        assert status == 200 and http_ack == ws_ack and schema_errors(http_ack, "custom_quotes_withdraw_all_ack") is None
        status, body = await api(sim, "PUT", "/custom-maker-settings", key, {"update_id": 9, "max_live_quotes": 9})
        assert (status, body["rule"]) == (409, "idempotency_conflict")
        status, fresh = await api(sim, "POST", "/custom-quotes/withdraw-all", key, {"update_id": 10})
        assert fresh["withdrawn_count"] == 0
        _, log = await control(sim, "/custom/mutations", method="GET")
        assert [(m["channel"], m["operation"], m["update_id"], m["status"]) for m in log["mutations"]] == [
            ("http", "custom_quote_submit", 1, 200), ("http", "custom_quote_submit", 1, 200),
            ("http", "custom_quote_submit", 1, 409), ("http", "custom_maker_settings_update", 1, 200),
            ("ws", "custom_quotes_withdraw_all", 9, 200), ("http", "custom_quotes_withdraw_all", 9, 200),
            ("http", "custom_maker_settings_update", 9, 409), ("http", "custom_quotes_withdraw_all", 10, 200)]
        await ws.close()

    run(go())


# ----- listings -----

def test_pages_of_one_listing_share_their_snapshot_and_cursors_expire(sim):
    async def go():
        key, ws = await maker(sim)
        base = {"enabled": True, "description": "More", "assets": ["BTCUSDT"], "allow_combinations": False,
                "block_kinds": ["digital"], "min_expiry_ms": 900_000, "max_expiry_ms": 3_600_000,
                "max_payout_usd": "50", "rfqs_per_second": 1}
        for i in range(3):
            assert (await api(sim, "POST", "/custom-subscriptions", key, {**base, "update_id": i + 1}))[0] == 200
        _, first = await api(sim, "GET", "/custom-subscriptions?limit=3", key)
        assert len(first["subscriptions"]) == 3 and first["next_cursor"]
        await advance(sim, 1_000)
        await api(sim, "POST", "/custom-subscriptions", key, {**base, "update_id": 9})
        cursor = first["next_cursor"]
        _, second = await api(sim, "GET", f"/custom-subscriptions?limit=3&cursor={cursor}", key)
        assert schema_errors(second, "custom_subscriptions_page") is None
        assert (second["as_of"], second["snapshot_expires_at"]) == (first["as_of"], first["as_of"] + 60_000)
        assert len(second["subscriptions"]) == 1 and second["next_cursor"] is None
        for query, want, rule in ((f"limit=2&cursor={cursor}", 422, "maker_cursor_invalid"),
                                  ("limit=3&cursor=garbage", 422, "maker_cursor_invalid"),
                                  ("limit=201", 422, "page_limit")):
            status, body = await api(sim, "GET", f"/custom-subscriptions?{query}", key)
            assert (status, body["rule"]) == (want, rule)
        await control(sim, "/custom/pages", {"kind": "as_of"})
        _, again = await api(sim, "GET", f"/custom-subscriptions?limit=3&cursor={cursor}", key)
        assert again["as_of"] == first["as_of"] + 1
        await control(sim, "/custom/pages", {"kind": "expiry"})
        _, off = await api(sim, "GET", "/custom-quotes?limit=50", key)
        assert off["snapshot_expires_at"] == off["as_of"] + 59_999
        for i in range(2):
            await offer(sim, ws)
        _, quotes = await api(sim, "GET", "/custom-quotes?limit=1", key)
        await control(sim, "/custom/pages", {"kind": "totals"})
        _, later = await api(sim, "GET", f"/custom-quotes?limit=1&cursor={quotes['next_cursor']}", key)
        assert later["totals"]["open_offer_count"] == quotes["totals"]["open_offer_count"]
        assert later["totals"]["live_quote_count"] == quotes["totals"]["live_quote_count"] + 1
        await advance(sim, 60_000)
        status, body = await api(sim, "GET", f"/custom-subscriptions?limit=3&cursor={cursor}", key)
        assert (status, body["code"], body["rule"]) == (409, "conflict", "maker_cursor_expired")
        await ws.close()

    run(go())


# ----- the WebSocket commands -----

def test_custom_commands_on_the_websocket(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        frame = {"type": "custom_quote_submit", "id": 4, "payload": submit(4, got)}
        await ws.send(frame)
        ack = await ws.expect("custom_ack")
        assert frame_errors(ack) is None and ack["id"] == 4 and ack["payload"]["status"] == "accepted"
        await ws.send({**frame, "id": 5, "payload": submit(5, got)})
        refused = await ws.expect("custom_ack")
        assert refused["payload"]["status"] == "error" and refused["payload"]["error"]["rule"] == "quote_exists"
        await ws.send({**frame, "id": 6})
        error = await ws.expect("error")
        assert error["payload"]["rule"] == "id_mismatch"
        now = await now_of(sim)
        await ws.send({"type": "custom_rfq", "id": 7, "payload": rfq_payload(7, structure(now, [digital()]))})
        created = (await collect(ws, ["custom_ack"]))["custom_ack"]["payload"]
        await ws.send({"type": "get_custom_rfq", "id": 8, "payload": {"rfq_id": created["rfq_id"]}})
        status = await ws.expect("custom_rfq_status")
        while status["id"] != 8:
            status = await ws.expect("custom_rfq_status")
        assert frame_errors(status) is None
        await ws.send({"type": "custom_rfqs_request", "id": 9, "payload": {"limit": 50}})
        page = await collect(ws, ["custom_rfqs_page"])
        assert page["custom_rfqs_page"]["payload"]["requests"][0]["rfq_id"] == created["rfq_id"]
        await ws.close()

    run(go())


# ----- control-port faults -----

def test_faults_the_control_port_can_cause(sim):
    async def go():
        key, ws = await maker(sim)
        got = await offer(sim, ws)
        path = f"/v1/custom-rfqs/{got['rfq_id']}/quotes"
        await control(sim, "/route/next", {"method": "POST", "path": path, "mode": "drop_after_apply"})
        with pytest.raises(aiohttp.ClientError):
            await api(sim, "POST", path[3:], key, submit(1, got))
        _, log = await control(sim, "/custom/mutations", method="GET")
        assert [(m["operation"], m["update_id"]) for m in log["mutations"]] == [("custom_quote_submit", 1)]
        status, ack = await api(sim, "POST", path[3:], key, submit(1, got))  # the replay tells what happened
        assert (status, ack["status"]) == (200, "accepted")

        await control(sim, "/route/next", {"method": "PUT", "path": "/v1/custom-maker-settings", "mode": "wrong_echo"})
        status, ack = await api(sim, "PUT", "/custom-maker-settings", key, {"update_id": 2, "max_live_quotes": 5})
        assert ack["update_id"] == 3
        for plan, check in (({"status": 404, "body": {"code": "not_found", "detail": "No."}}, 404),
                            ({"status": 503, "body": {"code": "internal", "detail": "Off.", "rule": "lane_b_unavailable"}},
                             503),
                            ({"status": 200, "body": "{not json"}, 200),
                            ({"mode": "oversized"}, 200)):
            await control(sim, "/route/next", {"method": "GET", "path": "/v1/custom-risk", **plan})
            status, body, _ = await request(sim, "GET", "/custom-risk", key=key)
            assert status == check
            if plan.get("mode") == "oversized":
                assert len(json.dumps(body)) > 2 * 1024 * 1024
        await control(sim, "/route/next", {"method": "GET", "path": "/v1/custom-risk", "delay_ms": 3_100})
        started = time.monotonic()
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=0.4)) as session:
            with pytest.raises(asyncio.TimeoutError):
                await session.get(sim.http + "/custom-risk", headers={"Authorization": "Bearer " + key})
        assert time.monotonic() - started < 1.5

        await control(sim, "/custom/withdraw-ack", {"mode": "delay", "ms": 750})
        started = time.monotonic()
        await ws.send({"type": "custom_quotes_withdraw_all", "id": 20, "payload": {"update_id": 20}})
        ack = await ws.expect("custom_quotes_withdraw_all_ack",
                              skip=QUIET_KINDS + ("custom_quote_outcome", "custom_ack"))
        assert time.monotonic() - started >= 0.7 and ack["payload"]["update_id"] == 20
        await control(sim, "/custom/withdraw-ack", {"mode": "other_id"})
        await ws.send({"type": "custom_quotes_withdraw_all", "id": 21, "payload": {"update_id": 21}})
        ack = await ws.expect("custom_quotes_withdraw_all_ack")
        assert ack["id"] == 21 and ack["payload"]["update_id"] == 22

        now = await now_of(sim)
        status, body = await control(sim, "/clock/set", {"now": now + 3_600_000})
        assert status == 200 and body["now"] >= now + 3_600_000
        status, _ = await control(sim, "/clock/set", {"now": now})
        assert status == 400
        await ws.close()

    run(go())


def test_simulated_requesters_send_offers_to_the_demo_subscription():
    sim = Sim(extra=("--custom-rfqs-per-minute", "2"))
    try:
        async def go():
            key, ws = await maker(sim, rival=True)
            _, page = await api(sim, "GET", "/custom-subscriptions?limit=50", key)
            assert [s["filters"]["description"] for s in page["subscriptions"]] == \
                ["Demo: single-asset structures up to 1,000 USD"]
            await advance(sim, 10 * MINUTE)
            offered = (await collect(ws, ["custom_rfq_offer"]))["custom_rfq_offer"]["payload"]
            _, listed = await control(sim, "/custom/rfqs", method="GET")
            routed = [r for r in listed["rfqs"] if r["routed"]]
            assert offered["rfq_id"] in {r["rfq_id"] for r in routed}
            assert any(q["maker"].startswith("rival") for r in listed["rfqs"] for q in r["quotes"])
            await ws.close()

        run(go())
    finally:
        sim.stop()
