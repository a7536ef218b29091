"""The control port: JSON over HTTP on 127.0.0.1. Every scenario a test needs is a route here."""

import asyncio
import time

from aiohttp import web

from . import exchange_limits
from . import market as mk
from .contracts import micro_of
from .custom_routes import API
from .engine import ExchangeError
from .wire import compact

CREDENTIAL_CODES = ("unauthorized", "key_revoked")


def ok(value=None):
    return web.json_response({"ok": True} if value is None else value, dumps=compact)


def bad(detail, status=400):
    return web.json_response({"error": detail}, status=status, dumps=compact)


def routes(sim):
    r = web.RouteTableDef()

    async def body(request):
        if not request.can_read_body:
            return {}
        try:
            value = await request.json()
        except ValueError:
            raise web.HTTPBadRequest(text='{"error":"the body is not JSON"}', content_type="application/json")
        if not isinstance(value, dict):
            raise web.HTTPBadRequest(text='{"error":"the body is not an object"}', content_type="application/json")
        return value

    def targets(b):
        number = b.get("connection")
        conns = [c for c in sim.connections if number is None or c.number == number]
        return conns

    @r.get("/status")
    async def status(request):
        engine = sim.engine
        return ok({"now": engine.clock.now(), "account_id": engine.account["id"],
                   "head_cursor": engine.cursor(engine.head_seq()),
                   "connections": [{"connection": c.number, "key_id": c.key["id"], "resumed": c.resumed,
                                    "opt_in": c.opt_in} for c in sim.connections],
                   "sheets": {k: engine.sheet_snapshot(k) for k in engine.sheets},
                   "open_positions": len(engine.open), "halted": sorted(engine.market.halted)})

    @r.get("/received")
    async def received(request):
        since = int(request.query.get("since", "0"))
        return ok({"received": [e for e in sim.received if e["seq"] > since]})

    @r.get("/keys")
    async def keys(request):
        return ok({"keys": [sim.engine.key_metadata(k) for k in sim.engine.keys.values()]})

    @r.post("/sign-in/approve")
    async def approve(request):
        return await decide(request, True)

    @r.post("/sign-in/deny")
    async def deny(request):
        return await decide(request, False)

    async def decide(request, approve_it):
        b = await body(request)
        location = sim.decide(b.get("state"), approve_it)
        if location is None:
            return bad("no sign-in is waiting", 409)
        result = {"location": location}
        if b.get("deliver", True):
            try:
                result["callback_status"], result["callback_body"] = await sim.deliver(location)
            except Exception as e:  # the loopback listener may be gone: report, do not fail
                result["callback_error"] = type(e).__name__
        return ok(result)

    @r.post("/keys/create")
    async def create_key(request):
        b = await body(request)
        key, secret = sim.engine.create_key(str(b.get("name", "Test device"))[:80])
        return ok({"key": sim.engine.key_metadata(key), "api_key": secret,
                   "account_id": key["account_id"]})

    @r.post("/keys/refuse")
    async def refuse(request):
        b = await body(request)
        code = b.get("code", "unauthorized")
        status = int(b.get("status", 401))
        text = b["body"] if isinstance(b.get("body"), str) else compact(
            b.get("body", {"code": code, "detail": "The device key was refused."}))
        if len(text.encode()) > 4096 and "allow_large" not in b:
            return bad("a refusal body is at most 4096 bytes unless allow_large is given")
        sim.refusals.append({"status": status, "body": text, "count": int(b.get("count", 1))})
        return ok()

    @r.post("/keys/revoke")
    async def revoke(request):
        b = await body(request)
        ids = [b["key_id"]] if "key_id" in b else [k for k, v in sim.engine.keys.items() if v["revoked_at"] is None]
        try:
            for key_id in ids:
                sim.engine.revoke_key(key_id)
                await sim.close_key_sockets(key_id, 1008, "key_revoked")
        except ExchangeError as e:
            return bad(e.body["detail"], 404)
        return ok({"revoked": ids})

    @r.post("/socket/drop")
    async def drop(request):
        b = await body(request)
        for conn in targets(b):
            if conn.transport is not None:
                conn.transport.abort()
        return ok()

    @r.post("/socket/stall")
    async def stall(request):
        b = await body(request)
        until = time.monotonic() + float(b.get("ms", 60000)) / 1000
        for conn in targets(b):
            conn.stall_until = until
        return ok()

    @r.post("/socket/close")
    async def close(request):
        b = await body(request)
        code = int(b.get("code", 1000))
        reason = str(b.get("reason", ""))
        for conn in targets(b):
            await conn.close(code, reason)
        return ok()

    @r.post("/socket/fail-after-upgrade")
    async def fail_after_upgrade(request):
        b = await body(request)
        if b.get("mode") not in ("bad_frame", "not_ready"):
            return bad("mode must be bad_frame or not_ready")
        sim.upgrade_failures = {"count": int(b.get("count", 1)), "mode": b["mode"]}
        return ok()

    @r.post("/socket/silent")
    async def silent(request):
        b = await body(request)
        for conn in targets(b):
            conn.silent = bool(b.get("on", True))
        return ok()

    @r.post("/ack/next")
    async def next_ack(request):
        b = await body(request)
        if b.get("mode") not in ("delay", "refuse", "error"):
            return bad("mode is delay, refuse or error")
        for _ in range(int(b.get("count", 1))):
            sim.ack_plans.append(dict(b))
        return ok()

    @r.post("/route/next")
    async def next_route(request):
        b = await body(request)
        if "path" not in b:
            return bad("path is required")
        refused = route_plan_error(b)
        if refused:
            return bad(refused)
        sim.route_plans.append(route_plan(b))
        return ok()

    @r.post("/reads/stale")
    async def stale_reads(request):
        """Until changed, the account's history and positions pages answer with an "as_of"
        `behind_ms` behind the exchange's clock (0: the clock's time), so that a client takes its
        inventory and fill history for stale however often it reads them."""
        b = await body(request)
        behind = b.get("behind_ms")
        if not isinstance(behind, int) or isinstance(behind, bool) or not 0 <= behind <= 86400000:
            return bad("behind_ms is a whole number of milliseconds from 0 to 86400000")
        sim.stale_reads_ms = behind
        return ok()

    exchange_limits.control_routes(r, sim, body, ok, bad)

    @r.post("/push")
    async def push(request):
        b = await body(request)
        value = b.get("text", b.get("frame"))
        if value is None:
            return bad("frame or text is required")
        for conn in targets(b):
            await sim.send(conn, value)
        return ok()

    @r.post("/taker/trade")
    async def trade(request):
        b = await body(request)
        engine = sim.engine
        now = engine.step()
        event = engine.taker_trade(now, symbol=b.get("asset"), horizon=b.get("horizon"), size=b.get("size"))
        if event is None:
            return bad("no live sheet to trade against", 409)
        engine.save()
        sim._on_engine("event", event)
        sim._on_engine("account", None)
        await asyncio.sleep(0)
        return ok({"fill": event["payload"], "cursor": engine.cursor(event["seq"])})

    @r.post("/clock/advance")
    async def advance(request):
        b = await body(request)
        ms = int(b.get("ms", 0))
        if ms < 0:
            return bad("the clock never goes backwards")
        sim.engine.advance(ms)
        await asyncio.sleep(0)
        return ok({"now": sim.engine.clock.now()})

    @r.post("/feed")
    async def feed(request):
        b = await body(request)
        symbol = b.get("asset")
        if symbol not in mk.INFO or b.get("status") not in ("live", "paused"):
            return bad("asset and status (live or paused) are required")
        market = sim.engine.market
        if b["status"] == "paused":
            market.halted.add(symbol)
        else:
            market.halted.discard(symbol)
        sim.feed_since[symbol] = sim.engine.clock.now()
        frame = sim.frame("feed_status", sim.feed_status(symbol))
        for conn in list(sim.connections):
            await sim.send(conn, frame)
        return ok()

    @r.post("/clock/set")
    async def set_clock(request):
        b = await body(request)
        target = b.get("now")
        now = sim.engine.clock.now()
        if not isinstance(target, int) or target < now:
            return bad("now is a time in unix ms, never before the exchange's present")
        sim.engine.advance(target - now)
        await asyncio.sleep(0)
        return ok({"now": sim.engine.clock.now()})

    # ----- the custom RFQ market -----

    @r.post("/custom/market")
    async def custom_market(request):
        b = await body(request)
        books = sim.engine.custom
        if "mode" in b:
            if b["mode"] not in ("on", "off", "absent"):
                return bad("mode is on, off or absent")
            books.mode = b["mode"]
        if "cap" in b:
            books.cap = int(b["cap"])
        if "rival" in b:
            books.rival_on = bool(b["rival"])
        if "requester_accepts" in b:
            books.requester_accepts = bool(b["requester_accepts"])
        if "create_answer" in b:
            if b["create_answer"] not in ("ack", "status"):
                return bad("create_answer is ack or status")
            books.create_answer = b["create_answer"]
        if "mode" in b or "cap" in b:  # the catalog changed: every connection gets it again
            for conn in list(sim.connections):
                await sim.send(conn, sim.frame("catalog", sim.catalog(conn.key["account_id"])))
        return ok({"mode": books.mode, "cap": books.cap, "rival": books.rival_on,
                   "requester_accepts": books.requester_accepts, "create_answer": books.create_answer})

    def rfq_of(b):
        rfq = sim.engine.custom.s["rfqs"].get(b.get("rfq_id"))
        if rfq is None:
            raise web.HTTPNotFound(text='{"error":"no such request"}', content_type="application/json")
        return rfq

    @r.post("/custom/offer")
    async def custom_offer(request):
        b = await body(request)
        engine = sim.engine
        now = engine.step()
        books = engine.custom
        structure = b.get("structure") or books.random_structure(now, b.get("asset"), b.get("kind"),
                                                                  b.get("horizon_ms"))
        limit = b.get("limit_premium_usd")
        quote_route = b.get("quote_route")
        if quote_route is not None:
            refused = "quote_route is an object" if not isinstance(quote_route, dict) \
                else route_plan_error(quote_route)
            if refused:
                return bad(refused)
        rfq = books.simulated_request(now, structure, b.get("side"), b.get("window_s"),
                                      None if limit is None else micro_of(limit))
        if quote_route is not None:
            # Planned before anything is awaited, so that no maker can quote ahead of the plan.
            sim.route_plans.append(route_plan({**quote_route, "method": "POST",
                                               "path": f"{API}/custom-rfqs/{rfq['rfq_id']}/quotes"}))
        engine.save()
        await asyncio.sleep(0)
        return ok({"rfq_id": rfq["rfq_id"], "routed": rfq["routed"], "offer": books.offer(rfq)})

    @r.post("/custom/rival/quote")
    async def custom_rival(request):
        b = await body(request)
        rfq = rfq_of(b)
        now = sim.engine.step()
        premium = b.get("premium_usd")
        quote = sim.engine.custom.rival_quote(rfq, now, None if premium is None else micro_of(premium),
                                              b.get("maker"))
        sim.engine.save()
        await asyncio.sleep(0)
        return ok(sim.engine.custom.taker_quote(rfq, quote))

    @r.post("/custom/requester/accept")
    async def custom_requester_accept(request):
        b = await body(request)
        rfq = rfq_of(b)
        now = sim.engine.step()
        books = sim.engine.custom
        quote = next((q for q in rfq["quotes"] if q["quote_id"] == b["quote_id"]), None) if "quote_id" in b else None
        if rfq["requester"] == "self" or books.requester_accept(rfq, now, quote) is None:
            return bad("the request is not open to a simulated accept", 409)
        sim.engine.save()
        return ok({"rfq_id": rfq["rfq_id"], "accepted": rfq["accepted"], "clear_at": rfq["clear_at"]})

    @r.get("/custom/rfqs")
    async def custom_rfqs(request):
        sim.engine.step()
        return ok({"rfqs": [{"rfq_id": x["rfq_id"], "requester": x["requester"], "routed": x["routed"],
                             "status": x["status"], "reason": x["reason"], "window_ends_at": x["window_ends_at"],
                             "quotes": [{"quote_id": q["quote_id"], "maker": q["maker"], "version": q["version"],
                                         "premium_micro": q["premium"], "status": q["status"]} for q in x["quotes"]]}
                            for x in sim.engine.custom.s["rfqs"].values()]})

    @r.post("/custom/pages")
    async def custom_pages(request):
        b = await body(request)
        if b.get("kind") in REPEAT_FAULTS:
            sim.engine.custom.repeat_fault = {"kind": b["kind"], "count": int(b.get("count", 1))}
            return ok()
        if b.get("kind") not in ("as_of", "expiry", "totals"):
            return bad("kind is as_of, expiry, totals, repeat_cursor or repeat_entry")
        sim.engine.custom.page_fault = {"kind": b["kind"], "count": int(b.get("count", 1))}
        return ok()

    @r.post("/custom/withdraw-ack")
    async def custom_withdraw_ack(request):
        b = await body(request)
        if b.get("mode") not in ("delay", "other_id", "refuse"):
            return bad("mode is delay, other_id or refuse")
        for _ in range(int(b.get("count", 1))):
            sim.withdraw_plans.append({"mode": b["mode"], "ms": int(b.get("ms", 0))})
        return ok()

    @r.post("/custom/close-on-update")
    async def custom_close_on_update(request):
        """The next `count` updates of our quotes find their request cancelled by its requester at
        the moment they arrive, and are refused as a closed request's."""
        b = await body(request)
        count = b.get("count", 1)
        if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= 1000:
            return bad("count is a whole number from 0 to 1000")
        sim.engine.custom.close_on_update = count
        return ok()

    @r.get("/custom/mutations")
    async def custom_mutations(request):
        since = int(request.query.get("since", "0"))
        return ok({"mutations": [m for m in sim.engine.custom.mutations if m["seq"] > since]})

    held_routes(r, sim, body)
    return r


# ----- held answers and withdraw-alls that withdraw nothing -----

HELD_MODES = ("error_ack", "hold_after_apply", "hold")


def route_plan_error(b):
    if b.get("mode") not in (None, "drop_after_apply", "status_after_apply", "wrong_echo",
                             "oversized") + HELD_MODES:
        return ("mode is drop_after_apply, status_after_apply, wrong_echo, oversized, "
                "error_ack, hold_after_apply or hold")
    return None


def route_plan(b):
    """The planned answer for the next requests on `b["path"]`."""
    return {"method": b.get("method", "GET"), "path": b["path"],
            "status": b.get("status"), "body": b.get("body", ""),
            "delay_ms": b.get("delay_ms", 0), "count": int(b.get("count", 1)),
            "mode": b.get("mode"), "size": b.get("size"),
            "rule": b.get("rule", "quote_exists"), "code": b.get("code", "conflict")}
REPEAT_FAULTS = ("repeat_cursor", "repeat_entry")


def held_routes(r, sim, body):
    @r.get("/route/held")
    async def route_held(request):
        return ok({"held": [h["path"] for h in sim.held_answers]})

    @r.post("/route/release")
    async def route_release(request):
        """Lets the held answers go, oldest first: `count` of them, all without it."""
        b = await body(request)
        count = int(b.get("count", len(sim.held_answers)))
        released = sim.held_answers[:count]
        del sim.held_answers[:count]
        for held in released:
            held["event"].set()
        return ok({"released": len(released)})

    @r.post("/custom/withdraw-nothing")
    async def withdraw_nothing(request):
        """The next `count` withdraw-alls, on either channel, withdraw no quote and say so."""
        b = await body(request)
        sim.engine.custom.empty_withdrawals = int(b.get("count", 1))
        return ok()
