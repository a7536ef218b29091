"""The custom RFQ market's HTTP routes and WebSocket commands. Request bodies are read strictly and
checked against the application's schema documents; refusals are the exchange's flat error body,
or an error acknowledgment where the market answers a take-side mutation that way."""

import asyncio
import copy
import json
from urllib.parse import unquote

from aiohttp import web

from .contracts import Refused
from .engine import ExchangeError
from .schemas import documents
from .wire import compact, parse_strict

API = "/v1"
MUTATIONS = ("custom_subscription", "custom_quote_submit", "custom_quote_update", "custom_quote_withdraw",
             "custom_rfq", "custom_rfq_cancel", "custom_rfq_accept")


def answer(status, body):
    return web.json_response(body, status=status, dumps=compact)


def refusal(e):
    return answer(e.status, e.body())


def checked(value, schema):
    """Raises a validation refusal naming the first field that fails the schema document."""
    error = documents().errors(value, schema)
    if error is not None:
        field = error.split("/")[0].split(":")[0].strip() or "body"
        raise Refused(422, "validation", "schema", f"The body does not match {schema} ({error}).",
                      "body" if field == "(top)" else field)


def segments(request, prefix):
    """The percent-decoded path segments after `prefix` (each segment decoded on its own, so an
    encoded "/" stays inside its segment)."""
    raw = request.raw_path.split("?", 1)[0]
    tail = raw[len(API + prefix):]
    return [unquote(p, errors="strict") for p in tail.split("/")] if tail else []


class CustomRoutes:
    def __init__(self, sim):
        self.sim = sim

    @property
    def books(self):
        return self.sim.engine.custom

    def _key(self, request):
        return self.sim.engine.authenticate(request.headers.get("Authorization"))

    @staticmethod
    async def _json(request):
        raw = await request.read()
        try:
            return parse_strict(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Refused(422, "validation", "json", "The body is not valid JSON.", "body")

    async def _body(self, request, schema):
        value = await self._json(request)
        checked(value, schema)
        return value

    def _log(self, request, key, operation, payload, status, body):
        """Keeps the mutation for the control port; an acknowledgment is also pushed on the
        account's opted-in sockets, as the exchange does."""
        self.books.log("http", key["id"], operation, payload, status, body)
        if status == 200 and operation in MUTATIONS and "operation" in body:
            received_at = self.sim.engine.clock.now()
            for conn in list(self.sim.connections):
                if conn.opt_in and conn.key["account_id"] == key["account_id"]:
                    self.sim.send_soon(conn, self.sim.frame("custom_ack", body, id=body["update_id"],
                                                            received_at=received_at))

    async def handle(self, request, run):
        """Runs one custom route: credentials first, then the handler; refusals become answers."""
        try:
            key = self._key(request)
        except ExchangeError as e:
            return answer(e.status, e.body)
        self.sim.engine.step()
        try:
            return await run(request, key)
        except Refused as e:
            return refusal(e)

    # ----- maker reads -----

    async def settings(self, request, key):
        if request.method == "GET":
            return answer(200, self.books.settings())
        payload = await self._body(request, "custom_maker_settings_update")
        return self._mutation(request, key, "custom_maker_settings_update", payload,
                              lambda: self.books.update_settings(key["id"], payload))

    def _page_query(self, request):
        query = request.query
        text = query.get("limit", "50")
        if not text.isascii() or not text.isdigit() or not 1 <= int(text) <= 200:
            raise Refused(422, "validation", "page_limit", "limit must be a whole number from 1 to 200.", "limit")
        cursor = query.get("cursor")
        if cursor is not None and not 1 <= len(cursor) <= 2048:
            raise Refused(422, "validation", "maker_cursor_invalid", "The page cursor is not valid.", "cursor")
        return int(text), cursor

    async def quotes_page(self, request, key):
        self.books.require_on()
        limit, cursor = self._page_query(request)
        now = self.sim.engine.clock.now()
        _, rows, token, snap = self.books.listing("quotes", limit, cursor, now)
        rows, token = self.books.repeat_page(rows, token, cursor, snap, limit, "quotes")
        as_of, expires, snap = self.books.snapshot_times(snap, cursor is None)
        return answer(200, {"as_of": as_of, "snapshot_expires_at": expires, "next_cursor": token,
                            "totals": snap["totals"], "entries": rows})

    async def subscriptions_page(self, request, key):
        self.books.require_on()
        if request.method == "POST":
            payload = await self._body(request, "custom_subscription")
            return self._mutation(request, key, "custom_subscription", payload,
                                  lambda: self.books.subscribe(key["id"], payload))
        limit, cursor = self._page_query(request)
        now = self.sim.engine.clock.now()
        _, rows, token, snap = self.books.listing("subscriptions", limit, cursor, now)
        rows, token = self.books.repeat_page(rows, token, cursor, snap, limit, "subscriptions")
        as_of, expires, _ = self.books.snapshot_times(snap, cursor is None)
        return answer(200, {"as_of": as_of, "snapshot_expires_at": expires, "next_cursor": token,
                            "subscriptions": rows})

    async def risk(self, request, key):
        self.books.require_on()
        return answer(200, self.books.risk(self.sim.engine.clock.now()))

    async def withdraw_all(self, request, key):
        self.books.require_on()
        payload = await self._body(request, "custom_quotes_withdraw_all")
        return self._mutation(request, key, "custom_quotes_withdraw_all", payload,
                              lambda: self.books.withdraw_all(key["id"], payload))

    def _mutation(self, request, key, operation, payload, run):
        if request.get("error_ack") is not None:
            run = self._error_ack(key, operation, payload, request["error_ack"])
        try:
            status, body = run()
        except Refused as e:
            status, body = e.status, e.body()
        self._log(request, key, operation, payload, status, body)
        return answer(status, body)

    # ----- /custom-rfqs -----

    async def rfqs(self, request, key):
        """GET lists the requester's RFQs, POST creates one."""
        self.books.require_on()
        now = self.sim.engine.clock.now()
        if request.method == "GET":
            limit, cursor = self._page_query(request)
            as_of, rows, token, snap = self.books.listing("rfqs", limit, cursor, now)
            as_of, _, _ = self.books.snapshot_times(snap, cursor is None)
            return answer(200, {"as_of": as_of, "next_cursor": token, "requests": rows})
        payload = await self._body(request, "custom_rfq")
        body = self.books.create(payload, now)
        self._log(request, key, "custom_rfq", payload, 200, body)
        return answer(200, body)

    async def rfq_preview(self, request, key):
        payload = await self._body(request, "custom_rfq")
        return answer(200, self.books.preview(payload, self.sim.engine.clock.now()))

    async def rfq_intent(self, request, key):
        body = await self._json(request)
        text = body.get("text") if isinstance(body, dict) and set(body) == {"text"} else None
        if not isinstance(text, str) or not 1 <= len(text) <= 280 or not text.strip():
            raise Refused(422, "validation", "intent_text", "text is 1 to 280 characters, not all blank.", "text")
        return answer(200, self.books.intent(text, self.sim.engine.clock.now()))

    async def rfq_item(self, request, key):
        """Everything under /custom-rfqs/{id}: the status, the maker view, cancel, accept and the
        maker's quote mutations."""
        try:
            parts = segments(request, "/custom-rfqs/")
        except UnicodeDecodeError:
            raise Refused(404, "not_found", "request_not_found", "No such request for this account.")
        method = request.method
        now = self.sim.engine.clock.now()
        self.books.require_on()
        if not parts or not parts[0]:
            raise web.HTTPNotFound()
        rfq_id, rest = parts[0], parts[1:]
        if method == "GET" and rest == []:
            return answer(200, self.books.read(rfq_id))
        if method == "GET" and rest == ["maker"]:
            return answer(200, self.books.maker_view(rfq_id, now))
        if method == "POST" and rest in (["cancel"], ["accept"]):
            operation = "custom_rfq_" + rest[0]
            payload = await self._body(request, operation)
            self._same(payload, "rfq_id", rfq_id)
            body = (self.books.cancel if rest == ["cancel"] else self.books.accept)(payload, now)
            self._log(request, key, operation, payload, 200, body)
            return answer(200, body)
        if method == "POST" and rest == ["quotes"]:
            payload = await self._body(request, "custom_quote_submit")
            self._same(payload, "rfq_id", rfq_id)
            return self._mutation(request, key, "custom_quote_submit", payload,
                                  lambda: self.books.submit(key["id"], rfq_id, payload))
        if len(rest) == 2 and rest[0] == "quotes" and method == "PUT" or \
                len(rest) == 3 and rest[0] == "quotes" and rest[2] == "withdraw" and method == "POST":
            operation = "custom_quote_update" if method == "PUT" else "custom_quote_withdraw"
            payload = await self._body(request, operation)
            self._same(payload, "rfq_id", rfq_id)
            self._same(payload, "quote_id", rest[1])
            run = self.books.update if method == "PUT" else self.books.withdraw
            return self._mutation(request, key, operation, payload,
                                  lambda: run(key["id"], rfq_id, rest[1], payload))
        if rest in ([], ["maker"], ["cancel"], ["accept"], ["quotes"]) or rest[:1] == ["quotes"]:
            raise web.HTTPMethodNotAllowed(method, [])
        raise web.HTTPNotFound()

    def _error_ack(self, key, operation, payload, plan):
        """A planned refusal in the acknowledgment's own form, kept as the answer to its update id."""
        def run():
            body = {"update_id": payload["update_id"], "operation": operation, "status": "error",
                    "error": {"code": plan["code"], "detail": "Refused as planned.", "rule": plan["rule"]}}
            self.books.keep_answer(key["id"], operation, payload, 200, body)
            return 200, copy.deepcopy(body)
        return run

    @staticmethod
    def _same(payload, name, value):
        if payload.get(name) != value:
            raise Refused(422, "validation", "path_mismatch", f"{name} differs from the one in the path.", name)

    def add_to(self, router):
        def route(run):
            async def handler(request):
                return await self.handle(request, run)
            return handler

        router.add_route("GET", API + "/custom-maker-settings", route(self.settings))
        router.add_route("PUT", API + "/custom-maker-settings", route(self.settings_locked))
        router.add_route("GET", API + "/custom-quotes", route(self.quotes_page))
        router.add_route("POST", API + "/custom-quotes/withdraw-all", route(self.withdraw_all))
        router.add_route("GET", API + "/custom-subscriptions", route(self.subscriptions_page))
        router.add_route("POST", API + "/custom-subscriptions", route(self.subscriptions_page))
        router.add_route("GET", API + "/custom-risk", route(self.risk))
        router.add_route("GET", API + "/custom-rfqs", route(self.rfqs))
        router.add_route("POST", API + "/custom-rfqs", route(self.rfqs))
        router.add_route("POST", API + "/custom-rfqs/preview", route(self.rfq_preview))
        router.add_route("POST", API + "/custom-rfqs/intent", route(self.rfq_intent))
        router.add_route("*", API + "/custom-rfqs/{tail:.+}", route(self.rfq_item))

    async def settings_locked(self, request, key):
        self.books.require_on()
        return await self.settings(request, key)

    # ----- WebSocket commands -----

    async def ws_command(self, conn, kind, frame_id, payload, received_at):
        """One custom command frame (its envelope already checked). Mutations are answered by a
        custom_ack with the frame's id; reads by their record."""
        sim, books = self.sim, self.books
        now = sim.engine.clock.now()
        key_id = conn.key["id"]

        def frame(kind_out, body):
            return sim.frame(kind_out, body, id=frame_id, received_at=received_at)

        try:
            if kind in MUTATIONS and payload.get("update_id") != frame_id:
                raise Refused(422, "validation", "id_mismatch", "update_id must equal the frame's id.", "update_id")
            books.require_on()
            if kind == "get_custom_rfq":
                out = frame("custom_rfq_status", books.read(payload["rfq_id"]))
                out.pop("received_at", None)
                await sim.send(conn, out)
                return
            if kind == "custom_rfqs_request":
                limit = payload.get("limit", 50)
                as_of, rows, token, _ = books.listing("rfqs", limit, payload.get("cursor"), now)
                await sim.send(conn, frame("custom_rfqs_page", {"as_of": as_of, "next_cursor": token,
                                                                "requests": rows}))
                return
            if kind == "custom_rfq":
                status, body = 200, books.create(payload, now)
                if "contract" in body:  # the ack form is the one that answers a frame
                    body = {"update_id": frame_id, "operation": kind, "status": "accepted", "rfq_id": body["rfq_id"]}
            elif kind in ("custom_rfq_cancel", "custom_rfq_accept"):
                status, body = 200, (books.cancel if kind == "custom_rfq_cancel" else books.accept)(payload, now)
            else:
                status, body = {
                    "custom_subscription": lambda: books.subscribe(key_id, payload),
                    "custom_quote_submit": lambda: books.submit(key_id, payload["rfq_id"], payload),
                    "custom_quote_update": lambda: books.update(key_id, payload["rfq_id"], payload["quote_id"], payload),
                    "custom_quote_withdraw": lambda: books.withdraw(key_id, payload["rfq_id"], payload["quote_id"],
                                                                    payload),
                }[kind]()
        except Refused as e:
            status, body = e.status, e.body()
        if kind in MUTATIONS:
            books.log("ws", key_id, kind, payload, status, body)
        if status == 200:
            await sim.send(conn, frame("custom_ack", body))
        elif kind in MUTATIONS and body.get("rule") in reason_rules() and status != 503:
            error = {k: body[k] for k in ("code", "detail", "rule")}
            await sim.send(conn, frame("custom_ack", {"update_id": frame_id, "operation": kind, "status": "error",
                                                      "error": error}))
        else:
            await sim.send(conn, sim.frame("error", body, id=frame_id, received_at=received_at))

    async def ws_withdraw_all(self, conn, frame_id, received_at):
        """The WebSocket withdraw-all, in the same id space as the HTTP one."""
        sim = self.sim
        plan = sim.withdraw_plans.pop(0) if sim.withdraw_plans else None
        try:
            status, body = self.books.withdraw_all(conn.key["id"], {"update_id": frame_id})
        except Refused as e:
            status, body = e.status, e.body()
        self.books.log("ws", conn.key["id"], "custom_quotes_withdraw_all", {"update_id": frame_id}, status, body)
        if plan and plan["mode"] == "refuse":
            return
        if plan and plan.get("ms"):
            await asyncio.sleep(plan["ms"] / 1000)
        if status != 200:
            await sim.send(conn, sim.frame("error", body, id=frame_id, received_at=received_at))
            return
        body = copy.deepcopy(body)
        if plan and plan["mode"] == "other_id":
            body["update_id"] = frame_id + 1
        await sim.send(conn, sim.frame("custom_quotes_withdraw_all_ack", body, id=frame_id,
                                       received_at=received_at))


_rules = None


def reason_rules():
    global _rules
    if _rules is None:
        _rules = set(documents().by_name["structure"]["$defs"]["reason_rule"]["enum"])
    return _rules


def wrong_echo(text):
    """The answer with its echo spoilt: another update_id, or another request id."""
    try:
        value = json.loads(text)
    except ValueError:
        return text
    if isinstance(value, dict):
        if "update_id" in value:
            value["update_id"] += 1
        elif "rfq_id" in value:
            value["rfq_id"] += "x"
        elif isinstance(value.get("entry"), dict):
            value["entry"]["offer"]["rfq_id"] += "x"
        elif "snapshot_expires_at" in value:
            value["snapshot_expires_at"] += 1
    return compact(value)
