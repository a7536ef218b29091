"""The exchange's books: device keys, the account with its durable event log (fills and
settlements with cursors), open positions, live sheets per key, the sheet history, the simulated
taker and settlement at expiry. No input or output here: the server calls in and forwards what the
listeners receive."""

import base64
import copy
import hashlib
import json
import os
import random
import secrets
import tempfile
from decimal import Decimal

from . import market as mk
from .contracts import usd
from .custom import CustomMarket, fresh_state as fresh_custom_state
from .market import DAY, GRID, MINUTE

RETENTION_MS = 7 * DAY
HORIZON_MS = {"1m": MINUTE, "5m": 5 * MINUTE, "15m": 15 * MINUTE, "1h": 60 * MINUTE,
              "4h": 240 * MINUTE, "1d": DAY}
DEPOSIT = 10_000_000_000  # 10,000 USD
CREDIT = 250_000_000
KEY_PREFIX = "vlt_live_"


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def secret_hash(secret):
    return hashlib.sha256(secret.encode("utf-8")).hexdigest()


class ExchangeError(Exception):
    """A refusal, carried as the exchange's flat error body."""

    def __init__(self, code, detail, status=400, **extra):
        super().__init__(detail)
        self.code = code
        self.status = status
        self.body = {"code": code, "detail": detail}
        self.body.update({k: v for k, v in extra.items() if v is not None})


class Engine:
    def __init__(self, seed=1, state_path=None, taker_per_minute=1.0, custom_rfqs_per_minute=2.0):
        self.seed = seed
        self.state_path = state_path
        self.taker_per_minute = taker_per_minute
        self.listeners = []  # callables(kind, account_id, body, cursor)
        loaded = self._load() if state_path and os.path.exists(state_path) else None
        self.clock = mk.Clock(loaded["clock_offset"] if loaded else 0)
        if loaded:
            self.clock.last = loaded.get("clock_last", 0)
        self.rng = random.Random(f"{seed}:{loaded['counter'] if loaded else 0}")
        self.market = mk.Market(self.rng, loaded["prices"] if loaded else None)
        now = self.clock.now()
        self.market.advance_to(now)
        self.sheets = {}  # key id -> live sheet
        self.last_sheet_ids = {}  # key id -> the id of its latest sheet, live or not
        self.next_taker_at = None
        if loaded:
            self._restore(loaded)
        else:
            self._fresh(now)
        custom_state = loaded.get("custom") if loaded else None
        self.custom = CustomMarket(self, custom_state or fresh_custom_state(now), custom_rfqs_per_minute)
        self._schedule_taker(now)
        self.save()

    # ----- state -----

    def _fresh(self, now):
        r = self.rng
        self.counter = 0
        self.account = {
            "id": "acct_" + "".join(r.choice("0123456789abcdef") for _ in range(12)),
            "created_at": now - 41 * DAY,
            "display_name": "Demo Maker",
            "referral_code": "".join(r.choice("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789")
                                     for _ in range(10)),
            "available": DEPOSIT + CREDIT, "locked": 0, "profit_all_time": 0, "profit_by_day": {},
        }
        self.keys = {}
        self.events = []  # {"seq", "type", "occurred_at", "payload", "fill"?}
        self.open = {}  # fill id -> {"fill", "locked"}
        self.sheet_history = []  # newest last
        old = self._new_key("Previous laptop", now - 30 * DAY)[0]
        old["revoked_at"] = now - 9 * DAY
        self._seed_history(now)

    def _restore(self, s):
        self.counter = s["counter"]
        self.account = s["account"]
        self.keys = s["keys"]
        self.events = s["events"]
        self.open = s["open"]
        self.sheet_history = s["sheet_history"]

    def _load(self):
        with open(self.state_path, encoding="utf-8") as f:
            return json.load(f)

    def save(self):
        if not self.state_path:
            return
        state = {"seed": self.seed, "counter": self.counter, "clock_offset": self.clock.offset_ms,
                 "clock_last": self.clock.last, "prices": self.market.prices, "account": self.account,
                 "keys": self.keys, "events": self.events, "open": self.open,
                 "sheet_history": self.sheet_history, "custom": self.custom.s}
        folder = os.path.dirname(os.path.abspath(self.state_path))
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".sim-state.")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(state, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.state_path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def next_id(self, prefix):
        self.counter += 1
        return f"{prefix}_{self.counter:06d}{self.rng.getrandbits(24):06x}"

    # ----- keys -----

    def _new_key(self, name, now):
        secret = KEY_PREFIX + b64url(secrets.token_bytes(32))
        key = {"id": self.next_id("key"), "account_id": self.account["id"], "name": name,
               "kind": "device", "display_prefix": secret[:17], "secret_sha256": secret_hash(secret),
               "created_at": now, "last_used_at": None, "revoked_at": None}
        self.keys[key["id"]] = key
        return key, secret

    def create_key(self, name):
        key, secret = self._new_key(name, self.clock.now())
        self.save()
        return key, secret

    def key_metadata(self, key):
        return {k: key[k] for k in ("id", "name", "kind", "display_prefix", "created_at",
                                    "last_used_at", "revoked_at")}

    def authenticate(self, header):
        """The key named by an Authorization header, or ExchangeError 401."""
        if not header or not header.startswith("Bearer "):
            raise ExchangeError("unauthorized", "A device key is required.", 401)
        digest = secret_hash(header[len("Bearer "):])
        for key in self.keys.values():
            if secrets.compare_digest(key["secret_sha256"], digest):
                if key["revoked_at"] is not None:
                    raise ExchangeError("key_revoked", "This key was revoked.", 401)
                key["last_used_at"] = self.clock.now()
                return key
        raise ExchangeError("unauthorized", "The device key is not valid.", 401)

    def revoke_key(self, key_id):
        key = self.keys.get(key_id)
        if key is None:
            raise ExchangeError("not_found", "No such key.", 404)
        if key["revoked_at"] is None:
            key["revoked_at"] = self.clock.now()
            self.sheets.pop(key_id, None)
            self.save()
        return key

    # ----- cursors and the event log -----

    def cursor(self, seq):
        return f"{self.account['id']}:{seq:012d}"

    def parse_cursor(self, text):
        prefix = self.account["id"] + ":"
        if not isinstance(text, str) or not text.startswith(prefix):
            return None
        tail = text[len(prefix):]
        if len(tail) != 12 or not tail.isdigit() or not tail.isascii():
            return None
        seq = int(tail)
        return seq if seq <= self.head_seq() else None

    def head_seq(self):
        return self.events[-1]["seq"] if self.events else 0

    def _append(self, kind, occurred_at, payload, fill=None):
        event = {"seq": self.head_seq() + 1, "type": kind, "occurred_at": occurred_at,
                 "payload": payload}
        if fill is not None:
            event["fill"] = fill
        self.events.append(event)
        return event

    def history_event(self, event):
        out = {"type": event["type"], "cursor": self.cursor(event["seq"]),
               "occurred_at": event["occurred_at"], "payload": event["payload"]}
        if "fill" in event:
            out["fill"] = event["fill"]
        return out

    def events_after(self, seq):
        return [e for e in self.events if e["seq"] > seq]

    def event_time(self, seq):
        for e in self.events:
            if e["seq"] == seq:
                return e["occurred_at"]
        return None

    # ----- trading -----

    def _contract(self, symbol, op, strike, expiry):
        return {"payoff": "binary", "combine": "all",
                "legs": [{"source": mk.source_of(symbol), "asset": symbol, "op": op, "strike": strike,
                          "T": expiry}]}

    def _book_fill(self, now, symbol, op, strike, expiry, price, size, role, agent_id=None):
        contract = self._contract(symbol, op, strike, expiry)
        contract_id = "ct_" + hashlib.sha256(json.dumps(contract, sort_keys=True).encode()).hexdigest()[:20]
        fee = price * size * 10 if role == "maker" else 0
        fill = {"fill_id": self.next_id("fill"), "rfq_id": self.next_id("rfq"),
                "client_rfq_id": None if role == "maker" else self.next_id("crfq"),
                "contract_id": contract_id, "contract": contract, "role": role, "size": size,
                "price": price, "fee": fee, "filled_at": now, "agent_id": agent_id}
        locked = (1000 - price) * size * 1000 if role == "maker" else price * size * 1000
        self.lock(locked, fee)
        self.open[fill["fill_id"]] = {"fill": fill, "locked": locked}
        return self._append("fill", now, fill)

    def _settle(self, fill_id, now):
        entry = self.open.pop(fill_id)
        fill, locked = entry["fill"], entry["locked"]
        leg = fill["contract"]["legs"][0]
        close = self.market.close_at(leg["asset"], leg["T"])
        size = fill["size"]
        fee_refund = 0
        candle = None
        if close is None:
            outcome, payout = "no_result", locked
            fee_refund = fill["fee"]
        else:
            hit = Decimal(close) >= Decimal(leg["strike"]) if leg["op"] == ">=" else \
                Decimal(close) <= Decimal(leg["strike"])
            wins = hit if fill["role"] == "requester" else not hit
            outcome, payout = ("win", size * 1_000_000) if wins else ("loss", 0)
            candle = {"source": leg["source"], "asset": leg["asset"], "open_time": leg["T"] - MINUTE,
                      "end_time": leg["T"], "close": close}
        settlement = {"fill_id": fill_id, "rfq_id": fill["rfq_id"], "contract_id": fill["contract_id"],
                      "contract": fill["contract"], "role": fill["role"], "size": size,
                      "settled_at": now, "payout": payout, "fee_refund": fee_refund, "outcome": outcome,
                      "settlement_candle": candle}
        self.release(payout + fee_refund, locked, fill["fee"], now)
        return self._append("settlement", now, settlement, fill)

    def lock(self, locked, fee):
        """A fill takes its collateral out of the available funds, and its fee."""
        acct = self.account
        acct["available"] -= locked + fee
        acct["locked"] += locked

    def release(self, paid, locked, fee, now):
        """A settlement pays out and unlocks the fill's collateral; the profit counts on its day."""
        acct = self.account
        acct["available"] += paid
        acct["locked"] -= locked
        profit = paid - locked - fee
        acct["profit_all_time"] += profit
        day = mk.utc_day(now)
        acct["profit_by_day"][day] = acct["profit_by_day"].get(day, 0) + profit

    def _quote_price(self, symbol, params, op, strike, expiry, now):
        spot = self.market.prices[symbol]
        horizon = min(GRID, key=lambda g: abs(HORIZON_MS[g] - (expiry - now)))
        p = mk.fair_probability(spot, float(strike), params["vol"][horizon], expiry - now, op == ">=")
        return max(1, min(999, int(round((p + params["edge"]) * 1000))))

    def _taker_terms(self, symbol, now, horizon=None):
        horizon = horizon or self.rng.choice(GRID)
        expiry = ((now + HORIZON_MS[horizon]) // MINUTE + 1) * MINUTE
        spot = self.market.prices[symbol]
        width = mk.INFO[symbol][7] * ((expiry - now) / mk.YEAR_MS) ** 0.5
        strike = self.market.round_to_tick(symbol, spot * (1 + self.rng.uniform(-0.6, 0.6) * width))
        op = self.rng.choice([">=", "<="])
        return op, strike, expiry

    def taker_trade(self, now, symbol=None, horizon=None, size=None):
        """The simulated taker buys from a live sheet; returns the fill event or None."""
        live = [(key_id, sheet) for key_id, sheet in sorted(self.sheets.items())
                if sheet["expires_at"] >= now]
        candidates = [(k, s, a) for k, s in live for a in sorted(s["assets"])
                      if (symbol is None or a == symbol) and a not in self.market.halted]
        if not candidates:
            return None
        key_id, sheet, asset = self.rng.choice(candidates)
        params = sheet["assets"][asset]
        op, strike, expiry = self._taker_terms(asset, now, horizon)
        price = self._quote_price(asset, params, op, strike, expiry, now)
        size = max(1, min(size or self.rng.randint(1, 5), params["max_size"]))
        return self._book_fill(now, asset, op, strike, expiry, price, size, "maker", agent_id=None)

    def _schedule_taker(self, now):
        rate = self.taker_per_minute
        self.next_taker_at = None if rate <= 0 else now + int(self.rng.expovariate(rate) * MINUTE) + 1

    # ----- the seeded past -----

    def _seed_history(self, now):
        r = self.rng
        start = now - 3 * DAY
        fills = []
        for _ in range(44):
            t = r.randint(start, now - 20 * MINUTE)
            fills.append(t)
        fills.sort()
        pending = []  # (expiry, fill id)
        for t in fills:
            while pending and pending[0][0] <= t:
                expiry, fill_id = pending.pop(0)
                self._settle(fill_id, expiry + r.randint(500, 3000))
            symbol = r.choice(mk.SYMBOLS)
            horizon = r.choice(["5m", "15m", "1h", "4h", "1h", "15m"])
            spot = float(self.market.close_at(symbol, (t // MINUTE) * MINUTE) or self.market.prices[symbol])
            expiry = ((t + HORIZON_MS[horizon]) // MINUTE + 1) * MINUTE
            width = mk.INFO[symbol][7] * ((expiry - t) / mk.YEAR_MS) ** 0.5
            strike = self.market.round_to_tick(symbol, spot * (1 + r.uniform(-0.6, 0.6) * width))
            op = r.choice([">=", "<="])
            p = mk.fair_probability(spot, float(strike), mk.INFO[symbol][7], expiry - t, op == ">=")
            role = "maker" if r.random() < 0.8 else "requester"
            price = max(1, min(999, int(round((p + (0.02 if role == "maker" else 0.0)) * 1000))))
            event = self._book_fill(t, symbol, op, strike, expiry, price, r.randint(1, 6), role)
            pending.append((expiry, event["payload"]["fill_id"]))
            pending.sort()
        for expiry, fill_id in pending:
            if expiry + 3000 < now:
                self._settle(fill_id, expiry + 2000)
        # Open positions whose contracts expire later today.
        for i in range(5):
            t = now - r.randint(5, 90) * MINUTE
            symbol = mk.SYMBOLS[i]
            spot = self.market.prices[symbol]
            expiry = ((now + r.choice([2, 4, 8, 20]) * 60 * MINUTE) // MINUTE) * MINUTE
            strike = self.market.round_to_tick(symbol, spot * (1 + r.uniform(-0.01, 0.01)))
            op = r.choice([">=", "<="])
            p = mk.fair_probability(spot, float(strike), mk.INFO[symbol][7], expiry - t, op == ">=")
            price = max(1, min(999, int(round((p + 0.02) * 1000))))
            self._book_fill(t, symbol, op, strike, expiry, price, r.randint(1, 4), "maker")
        self.events.sort(key=lambda e: (e["occurred_at"], e["seq"]))
        for i, e in enumerate(self.events, 1):
            e["seq"] = i
        # Sheet history: versions set over the last day by an earlier key.
        old_key = next(iter(self.keys.values()))
        version_times = sorted(r.randint(now - DAY, now - 30 * MINUTE) for _ in range(8))
        reasons = ["Opening sheet", None, "Wider edge into the US open", "Tighter 1h vol", "",
                   None, "Lower size after fills", "Evening sheet"]
        for version, (t, reason) in enumerate(zip(version_times, reasons), 1):
            assets = {}
            for symbol in r.sample(mk.SYMBOLS, r.randint(2, 5)):
                base = mk.INFO[symbol][7]
                assets[symbol] = {"vol": {g: round(base * r.uniform(0.8, 1.3), 4) for g in GRID},
                                  "edge": round(r.uniform(0.005, 0.05), 4), "max_size": r.randint(5, 50)}
            self.sheet_history.append({"api_key_id": old_key["id"], "key_name": old_key["name"],
                                       "version": version,
                                       "sheet": {"model": "std-v1", "ttl_s": 12,
                                                 "assets": dict(sorted(assets.items()))},
                                       "reason": reason, "created_at": t})

    # ----- the clock -----

    def step(self):
        """Moves the books to the current simulated time: candles close, sheets expire, the
        taker trades and contracts settle. Private events go to the listeners."""
        now = self.clock.now()
        closed = self.market.advance_to(now)
        out = []
        trades = 0
        while self.next_taker_at is not None and self.next_taker_at <= now and trades < 50:
            at = self.next_taker_at
            self._schedule_taker(at)
            self._expire_sheets(at)
            event = self.taker_trade(at)
            if event is not None:
                out.append(event)
                trades += 1
        if trades >= 50:
            self._schedule_taker(now)
        self._expire_sheets(now)
        custom_events, custom_changed = self.custom.step(now, closed)
        out.extend(custom_events)
        if closed:
            last_end = closed[-1]
            due = sorted((e["fill"]["contract"]["legs"][0]["T"], fid) for fid, e in self.open.items()
                         if e["fill"]["contract"]["legs"][0]["T"] <= last_end)
            for expiry, fill_id in due:
                out.append(self._settle(fill_id, max(expiry, min(now, expiry + 1000))))
        if out or custom_changed:
            self.save()
        if out:
            for event in out:
                self._notify("event", event)
            self._notify("account", None)
        return now

    def _expire_sheets(self, now):
        for key_id in [k for k, s in self.sheets.items() if s["expires_at"] < now]:
            del self.sheets[key_id]

    def _notify(self, kind, event):
        for listener in list(self.listeners):
            listener(kind, event)

    def advance(self, ms):
        self.clock.advance(ms)
        self.step()
        self.save()

    # ----- reads -----

    def withdrawable(self):
        live = any(s["expires_at"] >= self.clock.now() for s in self.sheets.values())
        a = self.account
        base = max(0, a["available"] - CREDIT)
        if live:
            return base * 9 // 10, "conservative"
        return base, "exact"

    def account_snapshot(self, now):
        a = self.account
        withdrawable, status = self.withdrawable()
        return {"account_id": a["id"], "as_of": now, "utc_day": mk.utc_day(now),
                "available": a["available"], "locked": a["locked"],
                "profit_today": a["profit_by_day"].get(mk.utc_day(now), 0),
                "profit_all_time": a["profit_all_time"],
                "pots": {"pnl": max(0, a["profit_all_time"]), "credit": CREDIT, "deposit": DEPOSIT,
                         "withdrawable": withdrawable, "withdrawable_status": status}}

    def profile(self):
        a = self.account
        return {"id": a["id"], "created_at": a["created_at"], "display_name": a["display_name"],
                "leaderboard_opt_in": False, "referral_code": a["referral_code"],
                "referral_url": "https://veltrano.example/?ref=" + a["referral_code"]}

    def _page_token(self, snapshot, last_seq):
        return f"pg.{snapshot}.{last_seq}"

    def _read_token(self, token):
        parts = token.split(".") if isinstance(token, str) else []
        if len(parts) != 3 or parts[0] != "pg" or not all(p.isdigit() and p.isascii() for p in parts[1:]):
            raise ExchangeError("validation", "The page cursor is not valid.", field="cursor",
                                rule="invalid_cursor")
        return int(parts[1]), int(parts[2])

    def history_page(self, now, limit, token, custom=False):
        snapshot, before = (self.head_seq(), None) if token is None else self._read_token(token)
        rows = [e for e in reversed(self.events) if e["seq"] <= snapshot
                and (before is None or e["seq"] < before) and (custom or not e["type"].startswith("custom_"))]
        page, rest = rows[:limit], rows[limit:]
        return {"account_id": self.account["id"], "as_of": now, "head_cursor": self.cursor(self.head_seq()),
                "snapshot_cursor": self.cursor(snapshot),
                "next_cursor": self._page_token(snapshot, page[-1]["seq"]) if rest else None,
                "events": [self.history_event(e) for e in page]}

    def positions_page(self, now, limit, token, custom=False):
        head = self.head_seq()
        snapshot, before = (head, None) if token is None else self._read_token(token)
        by_seq = {e["payload"]["fill_id"]: e["seq"] for e in self.events if e["type"] in ("fill", "custom_fill")}
        entries = [(fid, {"fill": e["fill"], "locked": e["locked"]}) for fid, e in self.open.items()]
        if custom:
            entries += [(fid, {"kind": "custom", "fill": e["fill"], "locked_usd": usd(e["locked"])})
                        for fid, e in self.custom.s["open_fills"].items()]
        rows = sorted(((by_seq.get(fid, 0), entry) for fid, entry in entries
                       if by_seq.get(fid, 0) <= snapshot and (before is None or by_seq.get(fid, 0) < before)),
                      key=lambda x: -x[0])
        page, rest = rows[:limit], rows[limit:]
        return {"account_id": self.account["id"], "as_of": now, "head_cursor": self.cursor(head),
                "snapshot_cursor": self.cursor(snapshot),
                "next_cursor": self._page_token(snapshot, page[-1][0]) if rest else None,
                "positions": [e for _, e in page]}

    def sheet_history_page(self, now, limit, token):
        newest = self.sheet_history[-1]["version"] if self.sheet_history else 0
        snapshot, before = (newest, None) if token is None else self._read_token(token)
        rows = [(item["version"], item) for item in self.sheet_history]
        rows = [r for r in reversed(rows) if r[0] <= snapshot and (before is None or r[0] < before)]
        page, rest = rows[:limit], rows[limit:]
        return {"account_id": self.account["id"], "as_of": now, "items": [copy.deepcopy(i) for _, i in page],
                "next_cursor": self._page_token(snapshot, page[-1][0]) if rest else None}

    def sheet_snapshot(self, key_id):
        sheet = self.sheets.get(key_id)
        if sheet is None or sheet["expires_at"] < self.clock.now():
            return {}
        return {"sheet_id": sheet["sheet_id"],
                "sheet": {"model": "std-v1", "ttl_s": sheet["ttl_s"], "assets": copy.deepcopy(sheet["assets"])},
                "last_update_id": sheet["last_update_id"], "api_key_id": key_id,
                "version": sheet["version"], "updated_at": sheet["updated_at"],
                "expires_at": sheet["expires_at"]}

    # ----- sheets -----

    def renew(self, key_id, now):
        sheet = self.sheets.get(key_id)
        if sheet is not None and sheet["expires_at"] >= now:
            sheet["expires_at"] = now + sheet["ttl_s"] * 1000

    def pull(self, key_id):
        return self.sheets.pop(key_id, None) is not None

    def cancel_all(self):
        count = len(self.sheets)
        self.sheets.clear()
        return count

    def apply_sheet(self, key, update_id, ttl_s, assets, reason, partial, now):
        """Applies a checked sheet frame; returns the acknowledgment payload."""
        key_id = key["id"]
        current = self.sheets.get(key_id)
        if current is not None and current["expires_at"] < now:
            current = None
            del self.sheets[key_id]
        if partial and current is None and ttl_s is None and assets and \
                all(patch is None for patch in assets.values()):
            # Taking assets off a sheet that is no longer live changes nothing and succeeds.
            sheet_id = self.last_sheet_ids.get(key_id) or self.next_id("sheet")
            return {"status": "accepted", "update_id": update_id, "sheet_id": sheet_id, "expires_at": now,
                    "updated_at": now}
        if partial and current is None:
            raise ExchangeError("not_found", "No live sheet for this key; send a full sheet first.", 404,
                                field="assets", rule="no_live_sheet")
        merged = {} if current is None or not partial else copy.deepcopy(current["assets"])
        for symbol, patch in assets.items():
            if symbol not in mk.INFO:
                raise ExchangeError("validation", f"{symbol} is not listed.", asset=None,
                                    field="assets", rule="asset_not_listed")
            if patch is None:
                merged.pop(symbol, None)
                continue
            entry = merged.get(symbol, {})
            vol = dict(entry.get("vol", {}))
            vol.update(patch.get("vol", {}))
            if vol:
                entry["vol"] = vol
            for field in ("edge", "max_size"):
                if field in patch:
                    entry[field] = patch[field]
            if len(entry.get("vol", {})) != 6 or "edge" not in entry or "max_size" not in entry:
                raise ExchangeError("validation", f"{symbol} needs a full grid, an edge and a maximum size.",
                                    asset=symbol, field="assets", rule="incomplete_parameters")
            entry["vol"] = {g: entry["vol"][g] for g in GRID}
            merged[symbol] = {"vol": entry["vol"], "edge": entry["edge"], "max_size": entry["max_size"]}
        ttl = ttl_s if ttl_s is not None else (current["ttl_s"] if current else 12)
        merged = dict(sorted(merged.items()))
        if current is not None and merged == current["assets"] and ttl == current["ttl_s"]:
            current["expires_at"] = now + ttl * 1000
            current["last_update_id"] = update_id
            return {"status": "unchanged", "update_id": update_id, "sheet_id": current["sheet_id"],
                    "expires_at": current["expires_at"]}
        sheet_id = current["sheet_id"] if current else self.next_id("sheet")
        self.last_sheet_ids[key_id] = sheet_id
        if not merged:
            self.sheets.pop(key_id, None)
            return {"status": "accepted", "update_id": update_id, "sheet_id": sheet_id, "expires_at": now,
                    "updated_at": now}
        version = self.sheet_history[-1]["version"] + 1 if self.sheet_history else 1
        sheet = {"sheet_id": sheet_id, "ttl_s": ttl, "assets": merged, "version": version,
                 "last_update_id": update_id, "updated_at": now, "expires_at": now + ttl * 1000}
        self.sheets[key_id] = sheet
        self.sheet_history.append({"api_key_id": key_id, "key_name": key["name"], "version": version,
                                   "sheet": {"model": "std-v1", "ttl_s": ttl, "assets": copy.deepcopy(merged)},
                                   "reason": reason, "created_at": now})
        del self.sheet_history[:-200]
        self.save()
        return {"status": "accepted", "update_id": update_id, "sheet_id": sheet_id,
                "expires_at": sheet["expires_at"], "version": version, "updated_at": now}
