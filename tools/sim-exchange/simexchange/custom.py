"""The custom RFQ market's books: subscriptions, RFQs with their quotes, the maker settings, the
answers kept per device key and update id, listing snapshots, the simulated requesters and rival
makers, batched accepts, custom fills and their settlement at expiry. No input or output: the
engine steps it, the server calls its operations, and what it pushes goes to the listeners as
("custom", {"kind", "payload", "public"}); custom fills and settlements join the account's event
log like the standard ones."""

import copy
import json
import re
from decimal import Decimal

from . import contracts as ct
from . import market as mk
from .contracts import Refused, usd

SNAPSHOT_MS = 60_000
MAX_OPEN_RFQS = 5
MAX_RFQS_PER_MINUTE = 10
DEFAULT_CAP = 50
RIVALS = ("rival_a", "rival_b")
KEEP_CLOSED_MS = 24 * 3600_000


def reason(code, rule, detail):
    return {"code": code, "detail": detail, "rule": rule}


def answer_fingerprint(operation, payload):
    """What a resend under a used update id must repeat exactly to hear the kept answer."""
    return operation + " " + json.dumps(payload, sort_keys=True, separators=(",", ":"))


def not_found():
    return Refused(404, "not_found", "request_not_found", "No such request for this account.")


def lane_off():
    return Refused(503, "internal", "lane_b_unavailable", "Custom RFQs are switched off.")


def fresh_state(now):
    return {"subscriptions": {}, "saved_limit": None, "rfqs": {}, "open_fills": {}, "answers": {},
            "recent_creates": [], "intents": [], "demo_subscription": False, "next_rfq_at": now + 5_000}


DEMO_FILTERS = {"description": "Demo: single-asset structures up to 1,000 USD", "assets": list(mk.SYMBOLS),
                "allow_combinations": False,
                "block_kinds": ["digital", "call_spread", "put_spread", "butterfly", "condor", "iron_condor",
                                "capped_linear"],
                "min_expiry_ms": 15 * mk.MINUTE, "max_expiry_ms": mk.DAY, "max_payout_usd": "1000",
                "rfqs_per_second": 2}


class CustomMarket:
    def __init__(self, engine, state, rfqs_per_minute):
        self.engine = engine
        self.rng = engine.rng
        self.s = state
        self.rfqs_per_minute = rfqs_per_minute
        self.mode = "on"  # on, off (available false, routes refused) or absent (no capability)
        self.cap = DEFAULT_CAP
        self.rival_on = True
        self.requester_accepts = True  # whether simulated requesters take the best quote at the window's end
        self.close_on_update = 0  # updates of our quotes still to find their request closed as they arrive
        self.create_answer = "ack"  # or "status": the create is answered by the new request itself
        self.page_fault = None  # {"kind", "count"}: pages served against the snapshot rules
        self.repeat_fault = None  # {"kind", "count"}: a page repeating a cursor or an entry
        self.empty_withdrawals = 0  # withdraw-alls still to answer with nothing withdrawn
        self.snapshots = {}
        self.snapshot_ids = 0
        self.mutations = []
        self.mutation_seq = 0
        self.preview_tokens = (5.0, None)
        if rfqs_per_minute <= 0:
            self.s["next_rfq_at"] = None
        if not self.s["demo_subscription"]:
            self.s["demo_subscription"] = True
            self._subscription_create(dict(DEMO_FILTERS), True, engine.clock.now())

    # ----- helpers -----

    @property
    def available(self):
        return self.mode == "on"

    def capability(self, authenticated):
        if self.mode == "absent":
            return None
        on = self.mode == "on"
        return {"available": on, "take_allowed": on and authenticated, "make_allowed": on and authenticated,
                "schema": ct.STRUCTURE_ID, "ws_opt_in": "custom_rfqs=v1", "http_opt_in": "custom_rfqs=v1",
                "take_credentials": ["session", "agent", "device"], "make_credentials": ["agent", "device"],
                "sides": ["buy", "sell"], "allowed_block_kinds": list(ct.BLOCK_KINDS), "max_blocks": 16,
                "min_horizon_ms": ct.MIN_HORIZON_MS, "max_horizon_ms": ct.MAX_HORIZON_MS,
                "expiry_alignment_ms": mk.MINUTE, "min_quote_window_s": 10, "max_quote_window_s": 600,
                "window_before_expiry_ms": ct.WINDOW_BEFORE_EXPIRY_MS, "accept_clock": "d107_shared_batch",
                "routing_cap": 20, "max_rfqs_per_minute": MAX_RFQS_PER_MINUTE, "max_open_rfqs": MAX_OPEN_RFQS,
                "max_payout_usd": usd(ct.MAX_PAYOUT_MICRO), "max_live_quotes_cap": self.cap}

    def require_on(self):
        if not self.available:
            raise lane_off()

    def push(self, kind, payload, public=False):
        self.engine._notify("custom", {"kind": kind, "payload": copy.deepcopy(payload), "public": public})

    def _id(self, prefix):
        return self.engine.next_id(prefix)

    # ----- idempotency and the mutation log -----

    def log(self, channel, key_id, operation, payload, status, answer):
        self.mutation_seq += 1
        update_id = payload.get("update_id") if isinstance(payload, dict) else None
        self.mutations.append({"seq": self.mutation_seq, "at": self.engine.clock.now(), "channel": channel,
                               "key_id": key_id, "operation": operation, "update_id": update_id,
                               "payload": payload, "status": status, "answer": answer})
        del self.mutations[:-5000]

    def once(self, key_id, operation, payload, apply):
        """Runs a maker mutation at most once per device key and update id: the same payload again
        gets the first answer, another payload under a used id is refused. Returns (status, body)."""
        fingerprint = answer_fingerprint(operation, payload)
        answers = self.s["answers"].setdefault(key_id, {})
        kept = answers.get(str(payload["update_id"]))
        if kept is not None:
            if kept["fingerprint"] != fingerprint:
                raise Refused(409, "conflict", "idempotency_conflict",
                              "This update_id was used before with another payload.")
            return kept["status"], copy.deepcopy(kept["body"])
        try:
            status, body = 200, apply()
        except Refused as e:
            if e.status == 503:
                raise
            status, body = e.status, e.body()
        answers[str(payload["update_id"])] = {"fingerprint": fingerprint, "status": status, "body": body}
        if len(answers) > 5000:
            for k in list(answers)[:len(answers) - 5000]:
                del answers[k]
        return status, copy.deepcopy(body)

    # ----- planned faults: kept error answers, empty withdraw-alls, repeating pages -----

    def keep_answer(self, key_id, operation, payload, status, body):
        """Records `body` as the answer to this key's update id, as `once` would have."""
        fingerprint = answer_fingerprint(operation, payload)
        answers = self.s["answers"].setdefault(key_id, {})
        answers.setdefault(str(payload["update_id"]), {"fingerprint": fingerprint, "status": status, "body": body})

    def withdraw_nothing(self, payload, now):
        self.empty_withdrawals -= 1
        return {"update_id": payload["update_id"], "withdrawn_count": 0, "as_of": now}

    def repeat_page(self, rows, token, cursor, snap, limit, route):
        """With a planned repeat fault, the page names as its next cursor the one that reached it
        (the first page: a cursor back to itself), or repeats its first entry."""
        fault = self.repeat_fault
        if not fault:
            return rows, token
        fault["count"] -= 1
        if fault["count"] <= 0:
            self.repeat_fault = None
        if fault["kind"] == "repeat_cursor":
            return rows, cursor or f"{route}.{self.engine.account['id']}.{snap['id']}.{limit}.0"
        if rows:
            rows = list(rows)
            twin = copy.deepcopy(rows[0])
            if len(rows) >= limit:
                rows[-1] = twin
            else:
                rows.append(twin)
        return rows, token

    # ----- settings -----

    def live_quotes(self):
        return [(r, q) for r in self.s["rfqs"].values() for q in r["quotes"]
                if q["maker"] == "self" and q["status"] == "live"]

    def effective_limit(self):
        saved = self.s["saved_limit"]
        return self.cap if saved is None else min(saved, self.cap)

    def settings(self):
        return {"max_live_quotes": self.effective_limit(), "current_live_quotes": len(self.live_quotes())}

    def update_settings(self, key_id, payload):
        def apply():
            self.require_on()
            self.s["saved_limit"] = payload["max_live_quotes"]
            return {"update_id": payload["update_id"], "settings": self.settings()}
        return self.once(key_id, "custom_maker_settings_update", payload, apply)

    # ----- subscriptions -----

    def _subscription_create(self, filters, enabled, now):
        sub_id = self._id("sub")
        self.s["subscriptions"][sub_id] = {"subscription_id": sub_id, "version": 1, "filters": filters,
                                           "enabled": enabled, "created_at": now, "updated_at": now}
        return sub_id

    def subscribe(self, key_id, payload):
        def apply():
            now = self.engine.clock.now()
            filters = {k: copy.deepcopy(payload[k]) for k in DEMO_FILTERS}
            if filters["min_expiry_ms"] > filters["max_expiry_ms"]:
                raise ct.invalid("subscription_range", "min_expiry_ms is above max_expiry_ms.", "min_expiry_ms")
            ct.micro_of(filters["max_payout_usd"], "max_payout_usd")
            sub_id = payload.get("subscription_id")
            if sub_id is None:
                sub_id = self._subscription_create(filters, payload["enabled"], now)
            else:
                sub = self.s["subscriptions"].get(sub_id)
                if sub is None:
                    raise Refused(404, "not_found", "subscription_not_found", "No such subscription.")
                if sub["filters"] != filters or sub["enabled"] != payload["enabled"]:
                    sub.update(filters=filters, enabled=payload["enabled"], version=sub["version"] + 1,
                               updated_at=now)
            self.engine.save()
            return {"update_id": payload["update_id"], "operation": "custom_subscription", "status": "accepted",
                    "subscription_id": sub_id}
        return self.once(key_id, "custom_subscription", payload, apply)

    def routes_to_us(self, rfq):
        structure = rfq["contract"]["structure"]
        assets = {a["asset"] for a in structure["assets"]}
        kinds = {b["kind"] for b in structure["payoff"]["sum"]}
        horizon = structure["expiry"] - rfq["created_at"]
        bound = ct.micro_of(rfq["contract"]["computed"]["max_payout_usd"], "max_payout_usd")
        for sub in self.s["subscriptions"].values():
            f = sub["filters"]
            if (sub["enabled"] and assets <= set(f["assets"]) and kinds <= set(f["block_kinds"])
                    and (f["allow_combinations"] or len(assets) == 1)
                    and f["min_expiry_ms"] <= horizon <= f["max_expiry_ms"]
                    and bound <= ct.micro_of(f["max_payout_usd"], "max_payout_usd")):
                return True
        return False

    def has_active_subscription(self):
        return any(s["enabled"] for s in self.s["subscriptions"].values())

    # ----- views -----

    @staticmethod
    def offer(rfq):
        return {"rfq_id": rfq["rfq_id"], "contract": rfq["contract"], "side": rfq["side"],
                "window_ends_at": rfq["window_ends_at"]}

    def _label(self, rfq, maker):
        labels = rfq.setdefault("labels", {})
        if maker not in labels:
            labels[maker] = "Maker " + "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[len(labels) % 26]
        return labels[maker]

    def taker_quote(self, rfq, q):
        out = {"rfq_id": rfq["rfq_id"], "quote_id": q["quote_id"], "version": q["version"],
               "maker_label": self._label(rfq, q["maker"]), "premium_usd": usd(q["premium"]),
               "valid_until": q["valid_until"]}
        if q.get("bands"):
            out["bands"] = q["bands"]
        out.update(losses=ct.losses(rfq["contract"], q["premium"]), status=q["status"], reason=q["reason"],
                   updated_at=q["updated_at"])
        return out

    def status(self, rfq):
        out = {"rfq_id": rfq["rfq_id"], "client_rfq_id": rfq["client_rfq_id"], "contract": rfq["contract"],
               "side": rfq["side"], "created_at": rfq["created_at"], "window_ends_at": rfq["window_ends_at"]}
        if rfq.get("limit") is not None:
            out["limit_premium_usd"] = usd(rfq["limit"])
        accepted = rfq.get("accepted")
        out.update(status=rfq["status"], reason=rfq["reason"],
                   accepted_quote_id=accepted[0] if accepted else None,
                   accepted_quote_version=accepted[1] if accepted else None,
                   quotes=[self.taker_quote(rfq, q) for q in rfq["quotes"]], fill=rfq.get("fill"),
                   updated_at=rfq["updated_at"])
        return out

    @staticmethod
    def maker_side(rfq):
        return "sell" if rfq["side"] == "buy" else "buy"

    def maker_collateral(self, rfq, premium):
        """What a maker's quote would lock if filled at once, its fee included."""
        bound = ct.micro_of(rfq["contract"]["computed"]["max_payout_usd"], "max_payout_usd")
        lock = max(0, bound - premium) if self.maker_side(rfq) == "sell" else premium
        return lock + ct.maker_fee(premium)

    def maker_quote(self, rfq, q):
        out = {"rfq_id": rfq["rfq_id"], "quote_id": q["quote_id"], "version": q["version"],
               "side": self.maker_side(rfq), "premium_usd": usd(q["premium"]), "valid_until": q["valid_until"]}
        if q.get("bands"):
            out["bands"] = q["bands"]
        out.update(losses=ct.losses(rfq["contract"], q["premium"]), maker_fee_usd=usd(ct.maker_fee(q["premium"])),
                   required_collateral_usd=usd(self.maker_collateral(rfq, q["premium"])), locked_usd="0",
                   status=q["status"], reason=q["reason"], updated_at=q["updated_at"])
        return out

    def entry(self, rfq):
        own = [q for q in rfq["quotes"] if q["maker"] == "self"]
        live = [q for q in own if q["status"] == "live"]
        quote = live[-1] if live else (max(own, key=lambda q: q["updated_at"]) if own else None)
        return {"offer": self.offer(rfq), "status": rfq["status"], "reason": rfq["reason"],
                "quote": self.maker_quote(rfq, quote) if quote else None}

    def routed(self):
        return sorted((r for r in self.s["rfqs"].values() if r["routed"]),
                      key=lambda r: (r["window_ends_at"], r["rfq_id"]))

    def totals(self):
        live = self.live_quotes()
        return {"live_quote_count": len(live),
                "open_offer_count": sum(1 for r in self.routed() if r["status"] == "open"),
                "live_quote_required_collateral_usd": usd(sum(self.maker_collateral(r, q["premium"])
                                                               for r, q in live)),
                "live_quote_locked_usd": "0"}

    def risk(self, now):
        acct = self.engine.account
        collateral = sum(e["locked"] for e in self.s["open_fills"].values())
        totals = self.totals()
        return {"as_of": now, "snapshot_expires_at": now + SNAPSHOT_MS,
                "balance_available_usd": usd(max(0, acct["available"])),
                "balance_locked_usd": usd(max(acct["locked"], collateral)),
                "open_custom_position_collateral_usd": usd(collateral),
                "live_quote_count": totals["live_quote_count"],
                "live_quote_required_collateral_usd": totals["live_quote_required_collateral_usd"],
                "live_quote_locked_usd": "0"}

    # ----- listings -----

    def listing(self, route, limit, cursor, now):
        """One page of a listing; every page of one listing comes from the snapshot its first page
        took. Returns (as_of, rows of this page, next cursor, snapshot)."""
        if cursor is None:
            rows = {"quotes": lambda: [self.entry(r) for r in self.routed()],
                    "subscriptions": lambda: sorted((copy.deepcopy(s) for s in self.s["subscriptions"].values()),
                                                    key=lambda s: (s["created_at"], s["subscription_id"])),
                    "rfqs": lambda: [self.status(r) for r in sorted(
                        (r for r in self.s["rfqs"].values() if r["requester"] == "self"),
                        key=lambda r: (-r["created_at"], r["rfq_id"]))]}[route]()
            self.snapshot_ids += 1
            snap = {"id": self.snapshot_ids, "route": route, "limit": limit, "as_of": now, "rows": rows,
                    "totals": self.totals() if route == "quotes" else None}
            self.snapshots[snap["id"]] = snap
            for sid in [k for k, v in self.snapshots.items() if now - v["as_of"] > 10 * SNAPSHOT_MS]:
                del self.snapshots[sid]
            offset = 0
        else:
            snap, offset = self._read_cursor(route, limit, cursor, now)
        page = snap["rows"][offset:offset + limit]
        rest = offset + limit < len(snap["rows"])
        token = f"{route}.{self.engine.account['id']}.{snap['id']}.{limit}.{offset + limit}" if rest else None
        return snap["as_of"], page, token, snap

    def _read_cursor(self, route, limit, cursor, now):
        maker = route != "rfqs"
        bad = Refused(422, "validation", "maker_cursor_invalid" if maker else "invalid_cursor",
                      "The page cursor is not valid for this listing.", "cursor")
        parts = cursor.split(".")
        if len(parts) != 5 or parts[0] != route or parts[1] != self.engine.account["id"] or \
                not all(p.isascii() and p.isdigit() for p in parts[2:]):
            raise bad
        snap = self.snapshots.get(int(parts[2]))
        if snap is None or int(parts[3]) != limit or snap["route"] != route:
            raise bad
        if now >= snap["as_of"] + SNAPSHOT_MS:
            raise Refused(409, "conflict", "maker_cursor_expired" if maker else "cursor_expired",
                          "The listing's snapshot expired; start again from the first page.")
        return snap, int(parts[4])

    def snapshot_times(self, snap, first_page):
        """as_of and snapshot_expires_at as served, with any planned fault applied."""
        as_of, expires = snap["as_of"], snap["as_of"] + SNAPSHOT_MS
        fault = self.page_fault
        if fault and (fault["kind"] == "expiry" or not first_page):
            fault["count"] -= 1
            if fault["count"] <= 0:
                self.page_fault = None
            if fault["kind"] == "expiry":
                expires -= 1
            elif fault["kind"] == "as_of":
                as_of, expires = as_of + 1, expires + 1
            elif fault["kind"] == "totals" and snap["totals"] is not None:
                snap = dict(snap, totals=dict(snap["totals"], live_quote_count=snap["totals"]["live_quote_count"] + 1))
        return as_of, expires, snap

    # ----- maker mutations -----

    def _routed_rfq(self, rfq_id):
        rfq = self.s["rfqs"].get(rfq_id)
        if rfq is None:
            raise not_found()
        if not rfq["routed"]:
            if rfq["requester"] == "self":
                raise Refused(409, "conflict", "self_match", "A request cannot be quoted by its own account.")
            raise Refused(409, "conflict", "not_routed", "This request was not routed to this account.")
        return rfq

    def _check_open(self, rfq, now):
        if rfq["status"] != "open":
            raise Refused(409, "conflict", "request_closed", "The request is closed.")
        if now >= rfq["window_ends_at"]:
            raise Refused(409, "conflict", "window_expired", "The request's quote window has ended.")

    def _check_terms(self, rfq, payload, now):
        premium = ct.micro_of(payload["premium_usd"])
        if not now < payload["valid_until"] <= rfq["window_ends_at"]:
            raise ct.invalid("quote_validity", "valid_until lies after now and no later than the window end.",
                             "valid_until")
        bound = ct.micro_of(rfq["contract"]["computed"]["max_payout_usd"], "max_payout_usd")
        if premium > bound:
            raise ct.invalid("max_payout", "The premium exceeds the contract's maximum payout.", "premium_usd")
        assets = {a["asset"] for a in rfq["contract"]["structure"]["assets"]}
        for band in payload.get("bands") or []:
            if band["asset"] not in assets:
                raise ct.invalid("band_asset", f"{band['asset']} is not an asset of this request.", "bands")
        return premium

    def _check_funds(self, needed):
        if needed > self.engine.account["available"]:
            raise Refused(422, "insufficient_funds", "insufficient_funds",
                          "The account's available funds do not cover this.")

    def _limit_refusal(self):
        return Refused(403, "forbidden", "maker_live_quote_limit",
                       "The account's live-quote limit is reached.", max_live_quotes=self.effective_limit())

    def submit(self, key_id, rfq_id, payload):
        def apply():
            self.require_on()
            now = self.engine.clock.now()
            rfq = self._routed_rfq(rfq_id)
            self._check_open(rfq, now)
            if any(q["maker"] == "self" and q["status"] == "live" for q in rfq["quotes"]):
                raise Refused(409, "conflict", "quote_exists", "This account already quotes this request.")
            premium = self._check_terms(rfq, payload, now)
            if len(self.live_quotes()) >= self.effective_limit():
                raise self._limit_refusal()
            self._check_funds(self.maker_collateral(rfq, premium))
            quote = {"quote_id": self._id("cq"), "maker": "self", "key_id": key_id, "version": 1,
                     "premium": premium, "valid_until": payload["valid_until"], "bands": payload.get("bands"),
                     "status": "live", "reason": None, "updated_at": now}
            rfq["quotes"].append(quote)
            self._touch(rfq, now)
            return self._quote_ack("custom_quote_submit", payload, rfq, quote)
        return self.once(key_id, "custom_quote_submit", payload, apply)

    def _own_quote(self, rfq, quote_id, expected_version):
        quote = next((q for q in rfq["quotes"] if q["quote_id"] == quote_id and q["maker"] == "self"), None)
        if quote is None:
            raise Refused(404, "not_found", "quote_not_found", "No such quote of this account.")
        if quote["status"] != "live":
            raise Refused(409, "conflict", "quote_not_live", "The quote is no longer live.")
        if quote["version"] != expected_version:
            raise Refused(409, "conflict", "quote_version", f"The quote is at version {quote['version']}.")
        return quote

    def update(self, key_id, rfq_id, quote_id, payload):
        def apply():
            self.require_on()
            now = self.engine.clock.now()
            rfq = self._routed_rfq(rfq_id)
            if self.close_on_update > 0 and rfq["status"] == "open":
                # The requester cancels the request just as the update arrives: the race on purpose.
                self.close_on_update -= 1
                self._close(rfq, "cancelled", reason("conflict", "request_cancelled", "Cancelled by the requester."),
                            now)
            self._check_open(rfq, now)
            quote = self._own_quote(rfq, quote_id, payload["expected_version"])
            premium = self._check_terms(rfq, payload, now)
            if len(self.live_quotes()) > self.effective_limit():
                raise self._limit_refusal()
            self._check_funds(self.maker_collateral(rfq, premium) - self.maker_collateral(rfq, quote["premium"]))
            quote.update(premium=premium, valid_until=payload["valid_until"], bands=payload.get("bands"),
                         version=quote["version"] + 1, updated_at=now)
            self._touch(rfq, now)
            return self._quote_ack("custom_quote_update", payload, rfq, quote)
        return self.once(key_id, "custom_quote_update", payload, apply)

    def withdraw(self, key_id, rfq_id, quote_id, payload):
        def apply():
            self.require_on()
            now = self.engine.clock.now()
            rfq = self._routed_rfq(rfq_id)
            quote = self._own_quote(rfq, quote_id, payload["expected_version"])
            self._finish_quote(rfq, quote, "withdrawn", None, now)
            self._touch(rfq, now)
            return self._quote_ack("custom_quote_withdraw", payload, rfq, quote)
        return self.once(key_id, "custom_quote_withdraw", payload, apply)

    def withdraw_all(self, key_id, payload):
        def apply():
            self.require_on()
            now = self.engine.clock.now()
            if self.empty_withdrawals > 0:
                return self.withdraw_nothing(payload, now)
            live = self.live_quotes()
            for rfq, quote in live:
                self._finish_quote(rfq, quote, "withdrawn", None, now)
                self._touch(rfq, now)
            return {"update_id": payload["update_id"], "withdrawn_count": len(live), "as_of": now}
        return self.once(key_id, "custom_quotes_withdraw_all", payload, apply)

    @staticmethod
    def _quote_ack(operation, payload, rfq, quote):
        return {"update_id": payload["update_id"], "operation": operation, "status": "accepted",
                "rfq_id": rfq["rfq_id"], "quote_id": quote["quote_id"], "version": quote["version"]}

    def _touch(self, rfq, now):
        rfq["updated_at"] = max(rfq["updated_at"], now)
        if rfq["requester"] == "self":
            self.push("custom_rfq_status", self.status(rfq))

    def _finish_quote(self, rfq, quote, outcome, why, now):
        quote.update(status=outcome, reason=why, updated_at=now)
        if quote["maker"] == "self":
            self.push("custom_quote_outcome", {"rfq_id": rfq["rfq_id"], "quote_id": quote["quote_id"],
                                               "version": quote["version"], "outcome": outcome, "reason": why,
                                               "updated_at": now})
        if rfq["requester"] == "self":
            self.push("custom_quote", self.taker_quote(rfq, quote))

    # ----- the take side -----

    def check_request(self, payload, now):
        """The create and preview rules; returns the contract."""
        structure = payload["structure"]
        ct.check_structure(structure, now)
        ct.check_window(structure["expiry"], payload["quote_window_s"], now)
        if payload.get("limit_premium_usd") is not None:
            ct.micro_of(payload["limit_premium_usd"], "limit_premium_usd")
        contract = ct.contract_of(copy.deepcopy(structure))
        if ct.micro_of(contract["computed"]["max_payout_usd"], "max_payout_usd") > ct.MAX_PAYOUT_MICRO:
            raise ct.invalid("max_payout", "The maximum payout exceeds 10,000 USD.")
        return contract

    def preview(self, payload, now):
        self.require_on()
        tokens, last = self.preview_tokens
        tokens = 5.0 if last is None else min(5.0, tokens + (now - last) * 5 / 1000)
        if tokens < 1:
            self.preview_tokens = (tokens, now)
            raise Refused(429, "rate_limited", "rfq_rate_limit", "At most 5 previews a second.",
                          retry_after_ms=int((1 - tokens) * 200) + 1)
        self.preview_tokens = (tokens - 1, now)
        return {"contract": self.check_request(payload, now)}

    def create(self, payload, now):
        """A requester's new RFQ; returns the acknowledgment, or the new status when the exchange is
        set to answer with it. A refusal by the market's rules is an error acknowledgment."""
        self.require_on()
        try:
            contract = self.check_request(payload, now)
            mine = [r for r in self.s["rfqs"].values() if r["requester"] == "self"]
            if sum(1 for r in mine if r["status"] in ("open", "accepted")) >= MAX_OPEN_RFQS:
                raise Refused(409, "conflict", "open_request_limit", "At most 5 requests may be open at once.")
            recent = [t for t in self.s["recent_creates"] if now - t < mk.MINUTE]
            if len(recent) >= MAX_RFQS_PER_MINUTE:
                raise Refused(429, "rate_limited", "rfq_rate_limit", "At most 10 requests a minute.")
            side = payload["side"]
            bound = ct.micro_of(contract["computed"]["max_payout_usd"], "max_payout_usd")
            if self.engine.account["available"] <= 0 or (side == "sell" and bound > self.engine.account["available"]):
                raise Refused(422, "insufficient_funds", "insufficient_funds",
                              "The account's available funds cannot cover one contract.")
        except Refused as e:
            return {"update_id": payload["update_id"], "operation": "custom_rfq", "status": "error",
                    "error": e.reason()}
        self.s["recent_creates"] = recent + [now]
        limit = payload.get("limit_premium_usd")
        rfq = self._new_rfq("self", payload["client_rfq_id"], contract, payload["side"], now,
                            payload["quote_window_s"], None if limit is None else ct.micro_of(limit))
        self.push("custom_rfq_status", self.status(rfq))
        self.engine.save()
        if self.create_answer == "status":
            return self.status(rfq)
        return {"update_id": payload["update_id"], "operation": "custom_rfq", "status": "accepted",
                "rfq_id": rfq["rfq_id"]}

    def _own_rfq(self, rfq_id):
        rfq = self.s["rfqs"].get(rfq_id)
        if rfq is None or rfq["requester"] != "self":
            raise not_found()
        return rfq

    def read(self, rfq_id):
        self.require_on()
        return self.status(self._own_rfq(rfq_id))

    def maker_view(self, rfq_id, now):
        self.require_on()
        rfq = self.s["rfqs"].get(rfq_id)
        if rfq is None or not rfq["routed"]:
            raise not_found()
        return {"as_of": now, "entry": self.entry(rfq)}

    def cancel(self, payload, now):
        self.require_on()
        rfq = self._own_rfq(payload["rfq_id"])
        error = None
        if rfq["status"] == "accepted":
            error = reason("conflict", "request_pending", "An accept of this request is clearing.")
        elif rfq["status"] != "open":
            error = reason("conflict", "request_closed", "The request is closed.")
        if error:
            return {"update_id": payload["update_id"], "operation": "custom_rfq_cancel", "status": "error",
                    "error": error}
        self._close(rfq, "cancelled", reason("conflict", "request_cancelled", "Cancelled by the requester."), now)
        return {"update_id": payload["update_id"], "operation": "custom_rfq_cancel", "status": "accepted",
                "rfq_id": rfq["rfq_id"]}

    def accept(self, payload, now):
        self.require_on()
        rfq = self._own_rfq(payload["rfq_id"])
        quote = next((q for q in rfq["quotes"] if q["quote_id"] == payload["quote_id"]), None)
        error = None
        if rfq["status"] == "accepted":
            error = ("conflict", "request_pending", "An accept of this request is clearing.")
        elif rfq["status"] != "open":
            error = ("conflict", "request_closed", "The request is closed.")
        elif now >= rfq["window_ends_at"]:
            error = ("conflict", "window_expired", "The request's quote window has ended.")
        elif quote is None:
            error = ("not_found", "quote_not_found", "No such quote on this request.")
        elif quote["status"] != "live":
            error = ("conflict", "quote_not_live", "The quote is no longer live.")
        elif quote["version"] != payload["quote_version"]:
            error = ("conflict", "quote_version", f"The quote is at version {quote['version']}.")
        elif quote["valid_until"] <= now:
            error = ("conflict", "quote_expired", "The quote is no longer valid.")
        elif not self._within_limit(rfq, quote):
            error = ("validation", "limit_premium", "The premium is outside the request's limit.")
        elif self._requester_cost(rfq, quote) > self.engine.account["available"]:
            error = ("insufficient_funds", "insufficient_funds", "The account's available funds do not cover this.")
        if error:
            return {"update_id": payload["update_id"], "operation": "custom_rfq_accept", "status": "error",
                    "error": reason(*error)}
        self._accept(rfq, quote, now)
        return {"update_id": payload["update_id"], "operation": "custom_rfq_accept", "status": "accepted",
                "rfq_id": rfq["rfq_id"], "quote_id": quote["quote_id"], "version": quote["version"]}

    def _requester_cost(self, rfq, quote):
        bound = ct.micro_of(rfq["contract"]["computed"]["max_payout_usd"], "max_payout_usd")
        return quote["premium"] if rfq["side"] == "buy" else max(0, bound - quote["premium"])

    @staticmethod
    def _within_limit(rfq, quote):
        limit = rfq.get("limit")
        if limit is None:
            return True
        return quote["premium"] <= limit if rfq["side"] == "buy" else quote["premium"] >= limit

    def _accept(self, rfq, quote, now):
        rfq.update(status="accepted", reason=None, accepted=[quote["quote_id"], quote["version"]],
                   clear_at=(now // 1000 + 1) * 1000)
        self._touch(rfq, now)

    # ----- intents -----

    def intent(self, text, now):
        self.require_on()
        kept = [t for t in self.s["intents"] if now - t < mk.DAY]
        last_minute = [t for t in kept if now - t < mk.MINUTE]
        if len(last_minute) >= 10 or len(kept) >= 200:
            oldest = last_minute[0] if len(last_minute) >= 10 else kept[0]
            span = mk.MINUTE if len(last_minute) >= 10 else mk.DAY
            raise Refused(429, "rate_limited", "rfq_rate_limit", "Too many descriptions; wait a moment.",
                          retry_after_ms=max(1, oldest + span - now))
        self.s["intents"] = kept + [now]
        words = text.lower()
        asset = next((s for key, s in (("btc", "BTCUSDT"), ("bitcoin", "BTCUSDT"), ("eth", "ETHUSDT"),
                                       ("ether", "ETHUSDT"), ("sol", "SOLUSDT"), ("xrp", "XRPUSDT"),
                                       ("ant", "ANTUSD")) if key in words), None)
        side = "buy" if any(w in words for w in ("buy", "long", "bull")) else \
            "sell" if any(w in words for w in ("sell", "short", "bear")) else None
        if asset is None or side is None:
            raise Refused(422, "intent_unclear", "asset_set",
                          "Say which asset and whether you buy or sell.")
        number = re.search(r"(?:above|over|below|under|at)\s*\$?([0-9]+(?:\.[0-9]+)?)", words)
        spot = self.engine.market.prices[asset]
        strike = self.engine.market.round_to_tick(asset, float(number.group(1)) if number else spot)
        direction = "below" if any(w in words for w in ("below", "under")) else "above"
        hours = re.search(r"([0-9]+)\s*(h|hour)", words)
        horizon = max(ct.MIN_HORIZON_MS, int(hours.group(1)) * 3600_000 if hours else 3600_000)
        expiry = ((now + min(horizon, mk.DAY)) // mk.MINUTE + 1) * mk.MINUTE
        row = {"asset": asset, "source": mk.INFO[asset][1], "settlement": mk.INFO[asset][2]}
        digital = {"version": "structure/v1", "expiry": expiry, "size": "1", "assets": [row],
                   "payoff": {"sum": [{"kind": "digital", "asset": asset, "direction": direction, "strike": strike,
                                       "payout_usd": "100"}]}}
        width = Decimal(mk.INFO[asset][4]) * max(1, int(Decimal(strike) / Decimal(mk.INFO[asset][4]) / 100))
        lower, upper = (Decimal(strike) - width, Decimal(strike)) if direction == "below" else \
            (Decimal(strike), Decimal(strike) + width)
        spread = dict(digital, payoff={"sum": [{"kind": "call_spread" if direction == "above" else "put_spread",
                                                "asset": asset, "lower": str(lower), "upper": str(upper),
                                                "payout_usd": "100"}]})
        when = mk.utc_day(expiry) + " " + "%02d:%02d" % divmod(expiry // mk.MINUTE % 1440, 60) + " UTC"
        out = []
        for structure, what in ((digital, f"a digital paying 100 USD if {asset} closes {direction} {strike}"),
                                (spread, f"a {structure_name(spread)} on {asset} from {lower} to {upper} paying up to "
                                         f"100 USD")):
            out.append({"contract": ct.contract_of(structure), "side": side, "quote_window_s": 120,
                        "echo": f"{side.capitalize()} {what} at {when}."})
        return {"now": now, "candidates": out}

    # ----- the simulated market -----

    def _new_rfq(self, requester, client_id, contract, side, now, window_s, limit=None):
        rfq = {"rfq_id": self._id("crfq"), "client_rfq_id": client_id, "requester": requester,
               "contract": contract, "side": side, "created_at": now, "window_ends_at": now + window_s * 1000,
               "limit": limit, "status": "open", "reason": None, "accepted": None, "quotes": [], "fill": None,
               "updated_at": now, "routed": False, "labels": {}, "clear_at": None,
               "rival_at": now + self.rng.randint(800, 3000)}
        self.s["rfqs"][rfq["rfq_id"]] = rfq
        if requester != "self" and self.available and self.routes_to_us(rfq):
            rfq["routed"] = True
            self.push("custom_rfq_offer", self.offer(rfq))
        return rfq

    def random_structure(self, now, asset=None, kind=None, horizon_ms=None):
        r = self.rng
        asset = asset or r.choice(mk.SYMBOLS)
        kind = kind or r.choice(["digital", "digital", "call_spread", "put_spread", "butterfly", "condor",
                                 "condition"])
        horizon_ms = horizon_ms or r.choice([20, 30, 60, 120, 240]) * mk.MINUTE
        expiry = ((now + horizon_ms) // mk.MINUTE + 1) * mk.MINUTE
        spot = self.engine.market.prices[asset]
        width = mk.INFO[asset][7] * ((expiry - now) / mk.YEAR_MS) ** 0.5

        def strike(k):
            return self.engine.market.round_to_tick(asset, spot * (1 + k * width))

        pay = r.choice(["10", "25", "50", "100"])
        rows = [{"asset": asset, "source": mk.INFO[asset][1], "settlement": mk.INFO[asset][2]}]
        if kind == "digital":
            block = {"kind": "digital", "asset": asset, "direction": r.choice(["above", "below"]),
                     "strike": strike(r.uniform(-0.7, 0.7)), "payout_usd": pay}
        elif kind in ("call_spread", "put_spread"):
            block = {"kind": kind, "asset": asset, "lower": strike(-0.4), "upper": strike(0.4), "payout_usd": pay}
        elif kind == "butterfly":
            block = {"kind": kind, "asset": asset, "lower": strike(-0.8), "peak": strike(0.0), "upper": strike(0.8),
                     "payout_usd": pay}
        elif kind in ("condor", "iron_condor"):
            block = {"kind": kind, "asset": asset, "lower": strike(-1.0), "lower_inner": strike(-0.3),
                     "upper_inner": strike(0.3), "upper": strike(1.0), "payout_usd": pay}
        elif kind == "capped_linear":
            block = {"kind": kind, "asset": asset, "floor": strike(-0.5), "cap": strike(0.5),
                     "usd_per_price_unit": "1"}
        else:
            other = r.choice([s for s in mk.SYMBOLS if s != asset])
            rows.append({"asset": other, "source": mk.INFO[other][1], "settlement": mk.INFO[other][2]})
            o_spot = self.engine.market.prices[other]
            block = {"kind": "condition", "operator": r.choice(["and", "or"]), "payout_usd": pay,
                     "ranges": [{"asset": asset, "lower": strike(0.0)},
                                {"asset": other, "lower": self.engine.market.round_to_tick(other, o_spot)}]}
        return {"version": "structure/v1", "expiry": expiry, "size": str(r.randint(1, 5)), "assets": rows,
                "payoff": {"sum": [block]}}

    def simulated_request(self, now, structure=None, side=None, window_s=None, limit=None):
        """A simulated requester's RFQ, routed to this account when a subscription matches."""
        structure = structure or self.random_structure(now)
        window_s = window_s or self.rng.choice([30, 60, 90, 120])
        latest = (structure["expiry"] - ct.WINDOW_BEFORE_EXPIRY_MS - now) // 1000
        window_s = max(10, min(window_s, 600, latest))
        contract = ct.contract_of(structure)
        return self._new_rfq("sim", self._id("client"), contract, side or self.rng.choice(["buy", "sell"]), now,
                             window_s, limit)

    def rival_quote(self, rfq, now, premium=None, maker=None):
        maker = maker or self.rng.choice(RIVALS)
        if premium is None:
            fair = ct.fair_value_micro(rfq["contract"]["structure"], self.engine.market.prices, now)
            bound = ct.micro_of(rfq["contract"]["computed"]["max_payout_usd"], "max_payout_usd")
            edge = 1.06 if rfq["side"] == "buy" else 0.94
            premium = max(10_000, min(bound, int(fair * edge) // 10_000 * 10_000))
        quote = {"quote_id": self._id("cq"), "maker": maker, "key_id": None, "version": 1, "premium": premium,
                 "valid_until": rfq["window_ends_at"], "bands": None, "status": "live", "reason": None,
                 "updated_at": now}
        rfq["quotes"].append(quote)
        if rfq["requester"] == "self":
            self.push("custom_quote", self.taker_quote(rfq, quote))
        self._touch(rfq, now)
        return quote

    def best_quote(self, rfq, now):
        live = [q for q in rfq["quotes"] if q["status"] == "live" and q["valid_until"] >= now
                and self._within_limit(rfq, q)]
        if not live:
            return None
        return (min if rfq["side"] == "buy" else max)(live, key=lambda q: (q["premium"], q["updated_at"]))

    def requester_accept(self, rfq, now, quote=None):
        quote = quote or self.best_quote(rfq, now)
        if quote is None or rfq["status"] != "open":
            return None
        self._accept(rfq, quote, now)
        return quote

    def _close(self, rfq, status, why, now):
        rfq.update(status=status, reason=why, updated_at=now, clear_at=None)
        for quote in rfq["quotes"]:
            if quote["status"] == "live":
                outcome = "lost" if status == "filled" else "expired"
                self._finish_quote(rfq, quote, outcome, None if outcome == "lost" else why, now)
        if rfq["requester"] == "self":
            self.push("custom_rfq_status", self.status(rfq))
        if rfq["routed"]:
            self.push("custom_rfq_closed", {"rfq_id": rfq["rfq_id"], "status": status, "reason": why,
                                            "updated_at": now})

    def _clear(self, rfq, now):
        """The batch clears an accepted RFQ: it fills, or goes back to open when a band refuses."""
        quote_id, version = rfq["accepted"]
        quote = next(q for q in rfq["quotes"] if q["quote_id"] == quote_id)
        if quote["status"] != "live":
            self._reopen(rfq, reason("conflict", "quote_withdrawn", "The accepted quote left before clearing."), now)
            return []
        for band in quote.get("bands") or []:
            price = Decimal(self.engine.market.price_text(band["asset"]))
            ref, move = Decimal(band["ref_price"]), Decimal(band["max_move_bps"]) / 10000
            if not ref * (1 - move) <= price <= ref * (1 + move):
                why = reason("conflict", "stale_quote_band", f"{band['asset']} moved outside the quote's band.")
                self._finish_quote(rfq, quote, "rejected", why, now)
                self._reopen(rfq, why, now)
                return []
        events = []
        premium = quote["premium"]
        if rfq["requester"] == "self":
            event = self._book(rfq, "requester", rfq["side"], premium, now)
            rfq["fill"] = event["payload"]
            events.append(event)
        if quote["maker"] == "self":
            events.append(self._book(rfq, "maker", self.maker_side(rfq), premium, now))
        self._finish_quote(rfq, quote, "won", None, now)
        self._close(rfq, "filled", None, now)
        self.push("custom_trade_print", {"kind": "custom", "print_id": self._id("print"),
                                         "structure": rfq["contract"]["structure"], "premium_usd": usd(premium),
                                         "filled_at": now}, public=True)
        return events

    def _reopen(self, rfq, why, now):
        """An accept that cannot clear: the RFQ takes quotes again while its window lasts."""
        rfq.update(accepted=None, clear_at=None)
        if now < rfq["window_ends_at"]:
            rfq.update(status="open", reason=why, updated_at=now)
            self._touch(rfq, now)
        else:
            self._close(rfq, "expired", why, now)

    def _book(self, rfq, role, side, premium, now):
        contract = rfq["contract"]
        fee = ct.maker_fee(premium) if role == "maker" else 0
        bound = ct.micro_of(contract["computed"]["max_payout_usd"], "max_payout_usd")
        locked = premium if side == "buy" else max(0, bound - premium)
        fill = {"kind": "custom", "fill_id": self._id("cfill"), "rfq_id": rfq["rfq_id"],
                "client_rfq_id": rfq["client_rfq_id"] if role == "requester" else None,
                "contract_id": ct.contract_id(contract), "contract": contract, "role": role, "side": side,
                "premium_usd": usd(premium), "losses": ct.losses(contract, premium), "fee": fee, "filled_at": now,
                "agent_id": None}
        self.engine.lock(locked, fee)
        self.s["open_fills"][fill["fill_id"]] = {"fill": fill, "locked": locked}
        return self.engine._append("custom_fill", now, fill)

    def _settle(self, fill_id, now):
        entry = self.s["open_fills"].pop(fill_id)
        fill, locked = entry["fill"], entry["locked"]
        structure = fill["contract"]["structure"]
        expiry = structure["expiry"]
        rows, closes = [], {}
        for row in structure["assets"]:
            close = self.engine.market.close_at(row["asset"], expiry)
            candle = None if close is None else {"source": row["source"], "asset": row["asset"],
                                                 "open_time": expiry - mk.MINUTE, "end_time": expiry, "close": close}
            rows.append(dict(row, path="void" if close is None else "ws_final", candle=candle))
            closes[row["asset"]] = close
        bound = ct.micro_of(fill["contract"]["computed"]["max_payout_usd"], "max_payout_usd")
        if any(c is None for c in closes.values()):
            payoff, payout, fee_refund, outcome = None, locked, fill["fee"], "no_result"
        else:
            payoff = min(bound, ct.payoff_micro(structure, closes))
            payout = payoff if fill["side"] == "buy" else bound - payoff
            fee_refund, outcome = 0, "settled"
        settlement = {"kind": "custom", "fill_id": fill_id, "rfq_id": fill["rfq_id"],
                      "contract_id": fill["contract_id"], "contract": fill["contract"], "role": fill["role"],
                      "side": fill["side"], "settled_at": now, "assets": rows,
                      "payoff_usd": None if payoff is None else usd(payoff), "payout": payout,
                      "fee_refund": fee_refund, "outcome": outcome}
        self.engine.release(payout + fee_refund, locked, fill["fee"], now)
        return self.engine._append("custom_settlement", now, settlement, fill)

    def _schedule(self, at):
        rate = self.rfqs_per_minute
        self.s["next_rfq_at"] = None if rate <= 0 else at + int(self.rng.expovariate(rate) * mk.MINUTE) + 1

    def step(self, now, closed):
        """Moves the custom market to `now`; returns the durable events it booked and whether anything
        changed."""
        events = []
        changed = False
        made = 0
        if self.s.get("next_rfq_at") is None and self.rfqs_per_minute > 0:
            self._schedule(now)
        while self.available and self.s.get("next_rfq_at") is not None and self.s["next_rfq_at"] <= now \
                and made < 20:
            at = self.s["next_rfq_at"]
            self._schedule(at)
            if now - at < 10 * mk.MINUTE:
                self.simulated_request(max(at, now - 1000))
                made += 1
            changed = True
        if made >= 20:
            self._schedule(now)
        for rfq in list(self.s["rfqs"].values()):
            if rfq["status"] == "open":
                if self.rival_on and rfq.get("rival_at") is not None and rfq["rival_at"] <= now < rfq["window_ends_at"]:
                    rfq["rival_at"] = None
                    self.rival_quote(rfq, now)
                    changed = True
                cutoff = min(now, rfq["window_ends_at"])  # an accept at the window's end sees the quotes of then
                for quote in rfq["quotes"]:
                    if quote["status"] == "live" and quote["valid_until"] < cutoff:
                        self._finish_quote(rfq, quote, "expired",
                                           reason("conflict", "quote_expired", "The quote's validity ended."), now)
                        self._touch(rfq, now)
                        changed = True
                if now >= rfq["window_ends_at"]:
                    changed = True
                    if rfq["requester"] == "self" or not self.requester_accepts \
                            or self.requester_accept(rfq, rfq["window_ends_at"]) is None:
                        self._close(rfq, "expired", reason("conflict", "window_expired",
                                                           "The quote window ended without an accept."), now)
            if rfq["status"] == "accepted" and rfq["clear_at"] is not None and rfq["clear_at"] <= now:
                events.extend(self._clear(rfq, now))
                changed = True
        if closed:
            due = sorted((e["fill"]["contract"]["structure"]["expiry"], fid) for fid, e in self.s["open_fills"].items()
                         if e["fill"]["contract"]["structure"]["expiry"] <= closed[-1])
            for expiry, fill_id in due:
                events.append(self._settle(fill_id, max(expiry, min(now, expiry + 1000))))
                changed = True
            for rfq_id in [k for k, r in self.s["rfqs"].items() if r["status"] not in ("open", "accepted")
                           and now - r["updated_at"] > KEEP_CLOSED_MS]:
                del self.s["rfqs"][rfq_id]
        return events, changed


def structure_name(structure):
    return structure["payoff"]["sum"][0]["kind"].replace("_", " ")
