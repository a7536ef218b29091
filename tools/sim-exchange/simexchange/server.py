"""The exchange's HTTP API, WebSocket and sign-in page on 127.0.0.1, and the control port that
tests use to script scenarios and read back what the exchange received."""

import asyncio
import hashlib
import html
import re
import secrets
import time
from urllib.parse import urlencode

from aiohttp import web, WSMsgType, ClientSession, ClientTimeout

from . import market as mk
from .custom_routes import CustomRoutes, wrong_echo
from .exchange_limits import ExchangeLimits
from .engine import Engine, ExchangeError, RETENTION_MS, b64url
from .schemas import BASE as SCHEMA_BASE, documents
from .wire import WireError, check_client_frame, compact, is_int, parse_strict

API = "/v1"
CODE_TTL_MS = 5 * 60_000
LOOPBACK_REDIRECT = re.compile(
    r"http://127\.0\.0\.1:(?:[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]"
    r"|6553[0-5])/callback", re.ASCII)
BASE64URL_43 = re.compile(r"[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]", re.ASCII)
TICK_EVERY_S = 1.0
HEARTBEAT_EVERY_S = 5.0
STEP_EVERY_S = 0.2
SEND_LIMIT_S = 5.0


def error_response(status, code, detail, **extra):
    body = {"code": code, "detail": detail}
    body.update({k: v for k, v in extra.items() if v is not None})
    return web.json_response(body, status=status, dumps=compact)


def planned_response(status, body):
    """A planned answer: text as it is, anything else as compact JSON."""
    if isinstance(body, str):
        return web.Response(status=status, text=body, content_type="text/plain")
    return web.Response(status=status, text=compact(body), content_type="application/json")


class Connection:
    def __init__(self, number, ws, transport, key, opt_in):
        self.number = number
        self.ws = ws
        self.transport = transport
        self.key = key
        self.opt_in = opt_in
        self.resumed = False
        self.silent = False
        self.stall_until = 0.0
        self.close_request = None

    async def close(self, code, reason):
        """Closes with this code and reason, whichever task gets to the socket first."""
        self.close_request = (code, reason.encode("utf-8"))
        await self.ws.close(code=code, message=self.close_request[1])


class Simulator:
    def __init__(self, seed=1, state_path=None, taker_per_minute=1.0, custom_rfqs_per_minute=2.0):
        self.engine = Engine(seed=seed, state_path=state_path, taker_per_minute=taker_per_minute,
                             custom_rfqs_per_minute=custom_rfqs_per_minute)
        self.engine.listeners.append(self._on_engine)
        self.connections = []
        self.numbers = 0
        self.received = []
        self.received_seq = 0
        self.pending_sign_ins = []  # newest last
        self.codes = {}
        self.refusals = []  # upgrade refusals queued by the control port
        self.upgrade_failures = {"count": 0, "mode": None}  # connections that fail after the upgrade
        self.ack_plans = []  # what to do with the next acknowledgments
        self.route_plans = []  # answers planned for the next requests on a route
        self.stale_reads_ms = 0  # how far behind the clock the history and positions reads answer
        self.withdraw_plans = []  # what to do with the next WebSocket withdraw-all acknowledgments
        self.held_answers = []  # answers withheld until the control port releases them
        self.custom_routes = CustomRoutes(self)
        self.exchange_limits = ExchangeLimits(self)
        self.feed_since = {s: self.engine.clock.now() for s in mk.SYMBOLS}

    # ----- bookkeeping -----

    def record(self, entry):
        self.received_seq += 1
        entry["seq"] = self.received_seq
        entry["at"] = self.engine.clock.now()
        self.received.append(entry)
        del self.received[:-20000]
        return entry

    def frame(self, kind, payload, id=None, received_at=None, cursor=None):
        out = {"type": kind, "id": id, "server_ts": self.engine.clock.now()}
        if received_at is not None:
            out["received_at"] = received_at
        if cursor is not None:
            out["cursor"] = cursor
        out["payload"] = payload
        return out

    async def send(self, conn, value):
        if conn.silent or time.monotonic() < conn.stall_until or conn.ws.closed:
            return
        text = value if isinstance(value, str) else compact(value)
        try:
            await asyncio.wait_for(conn.ws.send_str(text), SEND_LIMIT_S)
        except asyncio.TimeoutError:  # a peer that stopped reading is dropped, as the exchange does
            if conn.transport is not None:
                conn.transport.abort()
        except (ConnectionError, RuntimeError):
            pass

    def send_soon(self, conn, value):
        asyncio.get_running_loop().create_task(self.send(conn, value))

    def _on_engine(self, kind, event):
        account = self.engine.account["id"]
        for conn in list(self.connections):
            if kind == "custom":
                if conn.opt_in and (event["public"] or conn.key["account_id"] == account):
                    self.send_soon(conn, self.frame(event["kind"], event["payload"]))
                continue
            if conn.key["account_id"] != account:
                continue
            if kind == "event" and conn.resumed and (conn.opt_in or not event["type"].startswith("custom_")):
                self.send_soon(conn, self.frame(event["type"], event["payload"],
                                                cursor=self.engine.cursor(event["seq"])))
            elif kind == "account":
                self.send_soon(conn, self.frame("account_snapshot",
                                                self.engine.account_snapshot(self.engine.clock.now())))

    # ----- shared payloads -----

    def catalog(self, account_id):
        catalog_doc = documents().by_name["catalog"]
        schema_names = catalog_doc["properties"]["schemas"]["required"]
        sources = {}
        for symbol, source_id, rule, currency, tick, *_ in mk.ASSETS:
            source = sources.setdefault(source_id, {"id": source_id, "asset_class": "crypto",
                                                    "observable": "price", "quote_currency": currency,
                                                    "settlement": rule, "assets": []})
            source["assets"].append({"asset": symbol, "tick_size": tick})
        sources = list(sources.values())
        limit = {"per_second": 10, "burst": 20}
        capabilities = {"rfq_modes": ["instant"], "sides": ["buy_yes"], "max_legs": 1,
                        "partial_sheet_updates": True, "dry_run": True, "cancel_all_sheets": True,
                        "price_stream": "conflated_per_asset", "resumable_private_events": True,
                        "market_stream_default": "all_listed_assets", "feed_status": True,
                        "sheet_ownership": "per_api_key"}
        custom = self.engine.custom.capability(account_id != "public")
        if custom is not None:
            capabilities["custom_rfqs"] = custom
        self.exchange_limits.add_capabilities(capabilities, account_id)
        return {
            "protocol_version": "1",
            "capabilities": capabilities,
            "sources": sources,
            "time_rules": {"encoding": "unix_ms", "min_horizon_ms": 60000, "max_horizon_ms": 86400000,
                           "alignment_ms": 60000, "clock": "UTC"},
            "price_rules": {"encoding": "integer_thousandths", "min": 1, "max": 999, "step": 1},
            "size_rules": {"min": 1, "step": 1},
            "model_versions": ["std-v1"],
            "account_id": account_id,
            "limits": {"rfq": limit, "price": limit, "sheet_updates": limit, "max_sheet_ttl_s": 60,
                       "recent_closes_default": 60, "recent_closes_max": 1440,
                       "event_retention_ms": RETENTION_MS,
                       "server_keepalive_max_interval_ms": int(HEARTBEAT_EVERY_S * 1000)},
            "schemas": {name: SCHEMA_BASE + name + ".json" for name in schema_names},
        }

    def feed_status(self, symbol):
        return {"asset": symbol, "status": "paused" if symbol in self.engine.market.halted else "live",
                "since": self.feed_since[symbol]}

    def tick(self, symbol, now):
        return {"source": mk.source_of(symbol), "asset": symbol,
                "price": self.engine.market.price_text(symbol), "observed_at": now}

    # ----- HTTP -----

    @web.middleware
    async def middleware(self, request, handler):
        try:
            return await self._answer(request, handler)
        except ExchangeError as e:
            return web.json_response(e.body, status=e.status, dumps=compact)
        except web.HTTPException as e:
            if e.status >= 400 and e.content_type != "application/json":
                if e.status == 405 and request.path.startswith("/desktop/"):
                    raise
                extra = {"field": "method", "rule": "method_not_allowed"} if e.status == 405 else \
                    {"field": "body", "rule": "size"} if e.status == 413 else {}
                code = "not_found" if e.status == 404 else "validation"
                return error_response(e.status, code, e.reason or "Request refused.", **extra)
            raise

    async def _answer(self, request, handler):
        entry = self.record({"channel": "http", "method": request.method, "path": request.path_qs,
                             "authorized": "Authorization" in request.headers})
        if request.can_read_body and request.path != API + "/auth/desktop/redeem":
            raw = await request.read()
            entry["body"] = raw.decode("utf-8", "replace")[:65536]
            entry["content_type"] = request.headers.get("Content-Type")
        for plan in self.route_plans:
            if plan["method"] == request.method and plan["path"] in (request.path, request.path_qs, request.raw_path):
                plan["count"] -= 1
                if plan["count"] <= 0:
                    self.route_plans.remove(plan)
                if plan.get("delay_ms"):
                    await asyncio.sleep(plan["delay_ms"] / 1000)
                if plan.get("mode") == "status_after_apply":
                    await handler(request)  # the change is made; another answer leaves
                    return planned_response(plan.get("status") or 500, plan.get("body", ""))
                if plan.get("mode") == "drop_after_apply":
                    await handler(request)  # the change is made; its answer never leaves
                    entry["dropped"] = True
                    request.transport.abort()
                    return web.Response(status=204)
                if plan.get("mode") == "wrong_echo":
                    response = await handler(request)
                    return web.Response(status=response.status, text=wrong_echo(response.text),
                                        content_type="application/json")
                if plan.get("mode") in ("error_ack", "hold_after_apply"):
                    return await self._held_or_refused(request, handler, plan, entry)
                if plan.get("mode") == "hold":
                    return await self._held_unapplied(request, handler, entry)
                if plan.get("mode") == "oversized":
                    size = int(plan.get("size") or 2 * 1024 * 1024 + 1)
                    text = "{\"pad\":\"" + "x" * max(0, size - 10) + "\"}"
                    return web.Response(status=plan.get("status") or 200, text=text,
                                        content_type="application/json")
                if plan.get("status") is not None:
                    return planned_response(plan["status"], plan.get("body", ""))
                break
        return await handler(request)

    async def _held_or_refused(self, request, handler, plan, entry):
        """error_ack: the maker mutation is answered 200 with an error acknowledgment and not
        applied (the answer kept for its update id). hold_after_apply: it is applied and its answer
        waits until released on the control port."""
        if plan["mode"] == "error_ack":
            request["error_ack"] = {"code": plan.get("code") or "conflict", "rule": plan.get("rule") or "quote_exists"}
            return await handler(request)
        response = await handler(request)
        held = {"path": request.path, "event": asyncio.Event()}
        self.held_answers.append(held)
        entry["held"] = True
        await held["event"].wait()
        return response

    async def _held_unapplied(self, request, handler, entry):
        """hold: the maker mutation is recorded but neither applied nor answered until released on
        the control port; then it is applied and answered. Once its caller has gone it is dropped
        unapplied (and no longer listed as held)."""
        held = {"path": request.path, "event": asyncio.Event()}
        self.held_answers.append(held)
        entry["held"] = True

        def caller_gone():
            return request.transport is None or request.transport.is_closing()

        try:
            while not held["event"].is_set() and not caller_gone():
                try:
                    await asyncio.wait_for(held["event"].wait(), 0.05)
                except asyncio.TimeoutError:
                    pass
        finally:
            if not held["event"].is_set() or caller_gone():  # also when the handler is cancelled
                entry["dropped"] = True
                if held in self.held_answers:
                    self.held_answers.remove(held)
        if entry.get("dropped"):
            return web.Response(status=204)
        return await handler(request)

    def _key(self, request):
        return self.engine.authenticate(request.headers.get("Authorization"))

    @staticmethod
    def _page_query(request):
        query = request.query
        limit_text = query.get("limit", "50")
        if not limit_text.isascii() or not limit_text.isdigit() or not 1 <= int(limit_text) <= 200:
            raise ExchangeError("validation", "limit must be a whole number from 1 to 200.", field="limit",
                                rule="page_limit")
        cursor = query.get("cursor")
        if cursor is not None and not 1 <= len(cursor) <= 2048:
            raise ExchangeError("validation", "The page cursor is not valid.", field="cursor",
                                rule="invalid_cursor")
        opt = query.get("custom_rfqs")
        if opt is not None and opt != "v1":
            raise ExchangeError("validation", "custom_rfqs takes the value v1.", field="custom_rfqs",
                                rule="opt_in")
        return int(limit_text), cursor

    async def get_catalog(self, request):
        account = "public"
        if request.headers.get("Authorization"):
            account = self._key(request)["account_id"]
        self.engine.step()
        return web.json_response(self.catalog(account), dumps=compact)

    async def get_account(self, request):
        self._key(request)
        return web.json_response(self.engine.account_snapshot(self.engine.step()), dumps=compact)

    async def get_sheet(self, request):
        key = self._key(request)
        self.engine.step()
        return web.json_response(self.engine.sheet_snapshot(key["id"]), dumps=compact)

    async def get_history(self, request):
        self._key(request)
        limit, cursor = self._page_query(request)
        custom = request.query.get("custom_rfqs") == "v1"
        page = self.engine.history_page(self.engine.step(), limit, cursor, custom)
        page["as_of"] -= self.stale_reads_ms
        return web.json_response(page, dumps=compact)

    async def get_positions(self, request):
        self._key(request)
        limit, cursor = self._page_query(request)
        custom = request.query.get("custom_rfqs") == "v1"
        page = self.engine.positions_page(self.engine.step(), limit, cursor, custom)
        page["as_of"] -= self.stale_reads_ms
        return web.json_response(page, dumps=compact)

    async def get_sheet_history(self, request):
        self._key(request)
        limit, cursor = self._page_query(request)
        return web.json_response(self.engine.sheet_history_page(self.engine.step(), limit, cursor),
                                 dumps=compact)

    async def get_closes(self, request):
        self._key(request)
        symbol = request.match_info["asset"]
        if symbol not in mk.INFO:
            raise ExchangeError("not_found", "No such asset.", 404)
        limit_text = request.query.get("limit", "60")
        if not limit_text.isascii() or not limit_text.isdigit() or not 1 <= int(limit_text) <= 1440:
            raise ExchangeError("validation", "limit must be a whole number from 1 to 1440.", field="limit",
                                rule="recent_closes_max")
        now = self.engine.step()
        return web.json_response({"source": mk.source_of(symbol), "asset": symbol, "as_of": now,
                                  "candles": self.engine.market.candles(symbol, now, int(limit_text))},
                                 dumps=compact)

    async def get_api_keys(self, request):
        key = self._key(request)
        keys = [self.engine.key_metadata(k) for k in self.engine.keys.values()
                if k["account_id"] == key["account_id"]]
        return web.json_response({"keys": keys}, dumps=compact)

    async def delete_api_key(self, request):
        key = self._key(request)
        target = self.engine.keys.get(request.match_info["key_id"])
        if target is None or target["account_id"] != key["account_id"]:
            raise ExchangeError("not_found", "No such key.", 404)
        self.engine.revoke_key(target["id"])
        await self.close_key_sockets(target["id"], 1008, "key_revoked")
        return web.json_response(self.engine.key_metadata(target), dumps=compact)

    async def get_profile(self, request):
        self._key(request)
        return web.json_response({"account": self.engine.profile()}, dumps=compact)

    async def read_json(self, request):
        raw = await request.read()
        try:
            return parse_strict(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ExchangeError("validation", "The body is not valid JSON.", field="body", rule="json")

    async def post_cancel_all(self, request):
        self._key(request)
        body = await self.read_json(request)
        if not isinstance(body, dict) or set(body) != {"update_id"} or not is_int(body["update_id"]) \
                or not 1 <= body["update_id"] <= mk.SAFE_MAX:
            raise ExchangeError("validation", "The body is {\"update_id\": n}.", field="update_id",
                                rule="update_id")
        count = self.engine.cancel_all()
        return web.json_response({"cancelled_count": count, "update_id": body["update_id"]}, dumps=compact)

    async def post_redeem(self, request):
        body = await self.read_json(request)
        fields = ("code", "code_verifier", "redirect_uri", "device_name")
        if not isinstance(body, dict) or any(not isinstance(body.get(f), str) for f in fields):
            raise ExchangeError("validation", "code, code_verifier, redirect_uri and device_name are required.",
                                field="body", rule="redeem_request")
        self.record({"channel": "redeem", "redirect_uri": body["redirect_uri"],
                     "device_name": body["device_name"]})
        grant = self.codes.get(body["code"])
        now = self.engine.clock.now()
        if grant is None:
            raise ExchangeError("invalid_code", "The sign-in code is not known.", 400)
        if grant["used"]:
            raise ExchangeError("code_replayed", "The sign-in code was already used.", 409)
        if now - grant["created_at"] > CODE_TTL_MS:
            raise ExchangeError("code_expired", "The sign-in code expired.", 400)
        if body["redirect_uri"] != grant["redirect_uri"]:
            raise ExchangeError("invalid_redirect", "The redirect URI differs from the sign-in's.", 400)
        challenge = b64url(hashlib.sha256(body["code_verifier"].encode("utf-8")).digest())
        if not secrets.compare_digest(challenge, grant["challenge"]):
            raise ExchangeError("pkce_mismatch", "The code verifier does not match the challenge.", 400)
        grant["used"] = True
        name = body["device_name"].strip() or "Device"
        key, secret = self.engine.create_key(name[:80])
        return web.json_response({"account_id": key["account_id"], "api_key": secret,
                                  "key": self.engine.key_metadata(key)}, status=201, dumps=compact)

    async def not_found(self, request):
        return error_response(404, "not_found", "No such route.")

    # ----- sign-in page -----

    def _page(self, title, body, status=200):
        text = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
                + html.escape(title) + "</title></head><body><main><h1>" + html.escape(title) + "</h1>"
                + body + "</main></body></html>")
        return web.Response(status=status, text=text, content_type="text/html",
                            headers={"Cache-Control": "no-store", "Referrer-Policy": "no-referrer"})

    async def sign_in_page(self, request):
        q = request.query
        if not q:
            return self._page("Sign in to Veltrano",
                              "<p>Start sign-in from the Veltrano desktop application.</p>")
        state = q.get("state", "")
        problem = None
        if not BASE64URL_43.fullmatch(state):
            problem = "The sign-in request has no valid state."
        elif q.get("code_challenge_method") != "S256" or not BASE64URL_43.fullmatch(q.get("code_challenge", "")):
            problem = "The sign-in request has no valid S256 code challenge."
        elif not LOOPBACK_REDIRECT.fullmatch(q.get("redirect_uri", "")):
            problem = "The sign-in request has no valid loopback redirect."
        elif not q.get("device_name", "").strip():
            problem = "The sign-in request names no device."
        if problem:
            return self._page("Sign-in request refused", "<p>" + html.escape(problem) + "</p>", 400)
        pending = {"state": state, "challenge": q["code_challenge"], "redirect_uri": q["redirect_uri"],
                   "device_name": q["device_name"], "created_at": self.engine.clock.now()}
        self.pending_sign_ins = [p for p in self.pending_sign_ins if p["state"] != state][-15:] + [pending]
        form = ("<p>The device <strong>" + html.escape(q["device_name"]) + "</strong> asks to trade for the "
                "account " + html.escape(self.engine.account["id"]) + ".</p>"
                "<form method=\"post\" action=\"/desktop/sign-in/decision\">"
                "<input type=\"hidden\" name=\"state\" value=\"" + html.escape(state) + "\">"
                "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button> "
                "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button></form>")
        return self._page("Sign in to Veltrano", form)

    def decide(self, state, approve):
        """The redirect location for the pending sign-in with this state (the newest when None)."""
        match = [p for p in self.pending_sign_ins if state is None or p["state"] == state]
        if not match:
            return None
        pending = match[-1]
        self.pending_sign_ins.remove(pending)
        if approve:
            code = b64url(secrets.token_bytes(32))
            self.codes[code] = {"challenge": pending["challenge"], "redirect_uri": pending["redirect_uri"],
                                "device_name": pending["device_name"],
                                "created_at": self.engine.clock.now(), "used": False}
            query = urlencode({"code": code, "state": pending["state"]})
        else:
            query = urlencode({"error": "access_denied", "state": pending["state"]})
        return pending["redirect_uri"] + "?" + query

    async def sign_in_decision(self, request):
        form = await request.post()
        location = self.decide(form.get("state", ""), form.get("decision") == "approve")
        if location is None:
            return self._page("Sign-in request expired", "<p>Restart sign-in from the application.</p>", 400)
        raise web.HTTPSeeOther(location)

    # ----- WebSocket -----

    async def websocket(self, request):
        entry = self.record({"channel": "upgrade", "path": request.path_qs,
                             "authorized": "Authorization" in request.headers})
        if self.refusals:
            plan = self.refusals[0]
            plan["count"] -= 1
            if plan["count"] <= 0:
                self.refusals.pop(0)
            entry["refused"] = plan["status"]
            return web.Response(status=plan["status"], text=plan["body"], content_type="application/json")
        try:
            key = self._key(request)
        except ExchangeError as e:
            entry["refused"] = e.status
            return web.json_response(e.body, status=e.status, dumps=compact)
        ws = web.WebSocketResponse(autoping=True, compress=False, max_msg_size=1 << 20)
        await ws.prepare(request)
        self.numbers += 1
        conn = Connection(self.numbers, ws, request.transport, key, request.query.get("custom_rfqs") == "v1")
        entry["connection"] = conn.number
        self.connections.append(conn)
        try:
            now = self.engine.step()
            if self.upgrade_failures["count"] > 0:
                # A planned failure after the upgrade: a bad first frame, or nothing at all.
                self.upgrade_failures["count"] -= 1
                if self.upgrade_failures["mode"] == "bad_frame":
                    await self.send(conn, "{not json")
                conn.silent = True
            await self.send(conn, self.frame("catalog", self.catalog(key["account_id"])))
            for symbol in mk.SYMBOLS:
                await self.send(conn, self.frame("feed_status", self.feed_status(symbol)))
                if symbol not in self.engine.market.halted:
                    await self.send(conn, self.frame("price_tick", self.tick(symbol, now)))
            for symbol in mk.SYMBOLS:
                await self.send(conn, self.frame("recent_closes", {
                    "source": mk.source_of(symbol), "asset": symbol, "as_of": now,
                    "candles": self.engine.market.candles(symbol, now, 60)}))
            await self.send(conn, {"type": "heartbeat", "id": None, "payload": {"server_ts": now}})
            custom = self.engine.custom
            if conn.opt_in and custom.available and custom.has_active_subscription():
                # A maker connection gets every open offer routed to it again.
                for rfq in custom.routed():
                    if rfq["status"] == "open" and rfq["window_ends_at"] > now:
                        await self.send(conn, self.frame("custom_rfq_offer", custom.offer(rfq)))
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    while time.monotonic() < conn.stall_until:
                        await asyncio.sleep(0.05)
                    await self.on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    await self.send(conn, self.frame("error", {"code": "validation",
                                                               "detail": "Frames are JSON text.",
                                                               "field": "frame", "rule": "text"}))
        finally:
            if conn.close_request is not None and not ws.closed:
                await ws.close(code=conn.close_request[0], message=conn.close_request[1])
            if conn in self.connections:
                self.connections.remove(conn)
            self.engine.pull(key["id"])
            self.record({"channel": "closed", "connection": conn.number, "code": ws.close_code})
        return ws

    async def close_key_sockets(self, key_id, code, reason):
        for conn in [c for c in self.connections if c.key["id"] == key_id]:
            await conn.close(code, reason)

    async def on_text(self, conn, text):
        received_at = self.engine.clock.now()
        entry = self.record({"channel": "ws", "connection": conn.number, "key_id": conn.key["id"],
                             "text": text[:65536]})
        try:
            frame = parse_strict(text)
        except ValueError:
            entry["verdict"] = "invalid_json"
            await self.send(conn, self.frame("error", {"code": "validation", "detail": "The frame is not valid JSON.",
                                                       "field": "frame", "rule": "json"}, received_at=received_at))
            return
        try:
            kind, frame_id, payload = check_client_frame(frame)
        except WireError as e:
            entry["verdict"] = "refused"
            entry["error"] = e.body
            if isinstance(frame, dict) and frame.get("type") in ("sheet", "sheet_update") \
                    and e.update_id is not None and e.frame_id == e.update_id:
                await self.send(conn, self.frame("sheet_ack", {"status": "error", "update_id": e.update_id,
                                                               "error": e.body},
                                                 id=e.frame_id, received_at=received_at))
            else:
                await self.send(conn, self.frame("error", e.body, id=e.frame_id, received_at=received_at))
            return
        entry["verdict"] = "accepted"
        entry["type"] = kind
        try:
            await self.dispatch(conn, kind, frame_id, payload, received_at)
        except (ConnectionError, asyncio.CancelledError):
            raise
        except Exception as e:  # a fault of this simulator: answer it, keep the connection
            entry["fault"] = f"{type(e).__name__}: {e}"[:300]
            await self.send(conn, self.frame("error", {"code": "internal", "detail": "The exchange failed."},
                                             id=frame_id, received_at=received_at))

    async def dispatch(self, conn, kind, frame_id, payload, received_at):
        engine = self.engine
        now = engine.step()
        if kind == "heartbeat":
            engine.renew(conn.key["id"], now)
            return
        if kind in ("sheet", "sheet_update", "cancel_all_sheets"):
            plan = self.ack_plans.pop(0) if self.ack_plans else None
            if plan and plan["mode"] == "refuse":
                return
            if plan and plan["mode"] == "delay":
                await asyncio.sleep(plan.get("ms", 0) / 1000)
            if plan and plan["mode"] == "error":
                error = {"code": plan.get("code", "internal"), "detail": plan.get("detail", "Refused by the exchange.")}
                for extra in ("field", "rule", "asset", "point", "retry_after_ms"):
                    if extra in plan:
                        error[extra] = plan[extra]
                ack = "cancel_all_sheets_ack" if kind == "cancel_all_sheets" else "sheet_ack"
                if ack == "sheet_ack":
                    await self.send(conn, self.frame("sheet_ack", {"status": "error", "update_id": frame_id,
                                                                   "error": error},
                                                     id=frame_id, received_at=received_at))
                else:
                    await self.send(conn, self.frame("error", error, id=frame_id, received_at=received_at))
                return
        if kind in ("sheet", "sheet_update"):
            try:
                ack = engine.apply_sheet(conn.key, frame_id, payload.get("ttl_s"), payload.get("assets", {}),
                                         payload.get("reason"), kind == "sheet_update", engine.clock.now())
            except ExchangeError as e:
                ack = {"status": "error", "update_id": frame_id, "error": e.body}
            await self.send(conn, self.frame("sheet_ack", ack, id=frame_id, received_at=received_at))
        elif kind == "cancel_all_sheets":
            count = engine.cancel_all()
            await self.send(conn, self.frame("cancel_all_sheets_ack",
                                             {"cancelled_count": count, "update_id": frame_id},
                                             id=frame_id, received_at=received_at))
        elif kind == "get_sheet":
            await self.send(conn, self.frame("sheet_snapshot", engine.sheet_snapshot(conn.key["id"]),
                                             id=frame_id, received_at=received_at))
        elif kind == "get_account":
            await self.send(conn, self.frame("account_snapshot", engine.account_snapshot(now),
                                             id=frame_id, received_at=received_at))
        elif kind == "resume":
            await self.resume(conn, frame_id, payload["cursor"], received_at)
        elif not conn.opt_in:  # every custom command needs the opt-in
            await self.custom_refusal(conn, frame_id, received_at)
        elif kind == "custom_quotes_withdraw_all":
            await self.custom_routes.ws_withdraw_all(conn, frame_id, received_at)
        else:
            await self.custom_routes.ws_command(conn, kind, frame_id, payload, received_at)

    async def custom_refusal(self, conn, frame_id, received_at):
        await self.send(conn, self.frame("error", {"code": "forbidden",
                                                   "detail": "Custom requests need the opt-in custom_rfqs=v1.",
                                                   "rule": "custom_rfqs_required"},
                                         id=frame_id, received_at=received_at))

    async def resume(self, conn, frame_id, cursor, received_at):
        engine = self.engine
        if cursor is None:
            start = engine.head_seq()
        else:
            start = engine.parse_cursor(cursor)
            rule = None
            if start is None:
                rule = "invalid_cursor"
            elif start > 0 and engine.clock.now() - (engine.event_time(start) or 0) > RETENTION_MS:
                rule = "cursor_expired"
            if rule is not None:
                detail = "The replay cursor is not known." if rule == "invalid_cursor" else \
                    "The replay cursor is older than the retention window."
                await self.send(conn, self.frame("resume_ack", {"status": "error", "error": {
                    "code": "conflict", "detail": detail, "field": "cursor", "rule": rule}},
                    id=frame_id, received_at=received_at))
                return
        # Replay until nothing newer is left; live events take over from there without a gap.
        sent = start
        while True:
            pending = engine.events_after(sent)
            if not pending:
                break
            for event in pending:
                if conn.opt_in or not event["type"].startswith("custom_"):
                    await self.send(conn, self.frame(event["type"], event["payload"],
                                                     cursor=engine.cursor(event["seq"])))
                sent = event["seq"]
        conn.resumed = True
        await self.send(conn, self.frame("resume_ack", {"status": "ready",
                                                        "cursor": engine.cursor(engine.head_seq()),
                                                        "retention_ms": RETENTION_MS},
                                         id=frame_id, received_at=received_at))

    # ----- timers -----

    async def run_market(self):
        last_tick = last_beat = time.monotonic()
        while True:
            await asyncio.sleep(STEP_EVERY_S)
            now = self.engine.step()
            mono = time.monotonic()
            if mono - last_tick >= TICK_EVERY_S:
                last_tick = mono
                ticks = [self.frame("price_tick", self.tick(s, now)) for s in mk.SYMBOLS
                         if s not in self.engine.market.halted]
                for conn in list(self.connections):
                    for t in ticks:
                        await self.send(conn, t)
            if mono - last_beat >= HEARTBEAT_EVERY_S:
                last_beat = mono
                beat = {"type": "heartbeat", "id": None, "payload": {"server_ts": now}}
                for conn in list(self.connections):
                    await self.send(conn, beat)

    def http_app(self):
        app = web.Application(middlewares=[self.middleware], client_max_size=1 << 20)
        r = app.router
        r.add_get(API + "/catalog", self.get_catalog, allow_head=False)
        r.add_get(API + "/account", self.get_account, allow_head=False)
        r.add_get(API + "/account/profile", self.get_profile, allow_head=False)
        r.add_get(API + "/sheet", self.get_sheet, allow_head=False)
        r.add_get(API + "/history", self.get_history, allow_head=False)
        r.add_get(API + "/positions", self.get_positions, allow_head=False)
        r.add_get(API + "/sheets/history", self.get_sheet_history, allow_head=False)
        r.add_post(API + "/sheets/cancel-all", self.post_cancel_all)
        r.add_get(API + "/market/{asset}/closes", self.get_closes, allow_head=False)
        r.add_get(API + "/api-keys", self.get_api_keys, allow_head=False)
        r.add_delete(API + "/api-keys/{key_id}", self.delete_api_key)
        r.add_post(API + "/auth/desktop/redeem", self.post_redeem)
        r.add_get(API + "/ws", self.websocket, allow_head=False)
        self.custom_routes.add_to(r)
        self.exchange_limits.add_to(r, API)
        r.add_get("/desktop/sign-in", self.sign_in_page, allow_head=False)
        r.add_post("/desktop/sign-in/decision", self.sign_in_decision)
        return app

    # ----- control port -----

    def control_app(self):
        from .control import routes
        app = web.Application()
        app.add_routes(routes(self))
        return app

    async def deliver(self, location):
        """Follows a sign-in redirect as the browser would (loopback callbacks only)."""
        async with ClientSession(timeout=ClientTimeout(total=5)) as session:
            async with session.get(location, allow_redirects=False) as response:
                return response.status, await response.text()

