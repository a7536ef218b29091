"""Custom contract structures: exact dollar amounts in micro-USD, the checks the exchange applies to
a requested structure, its computed terms (payout bound and breakpoints), its payoff at settlement
and a rough fair value for the simulated makers. Pure functions, no state."""

import hashlib
import json
import math
from decimal import Decimal, ROUND_CEILING, ROUND_FLOOR, localcontext

from . import market as mk

MICRO = 1_000_000
STRUCTURE_ID = "https://api.veltrano.example/schemas/v1/structure.json"
BLOCK_KINDS = ("digital", "call_spread", "put_spread", "butterfly", "condor", "iron_condor", "capped_linear",
               "condition")
MIN_HORIZON_MS = 15 * mk.MINUTE
MAX_HORIZON_MS = 30 * mk.DAY
WINDOW_BEFORE_EXPIRY_MS = 5 * mk.MINUTE
MAX_PAYOUT_MICRO = 10_000 * MICRO
STRIKE_KEYS = ("strike", "lower", "upper", "peak", "lower_inner", "upper_inner", "floor", "cap")


class Refused(Exception):
    """A request the market's rules refuse: the HTTP status, the error code, the stable rule and,
    for a validation failure, the field."""

    def __init__(self, status, code, rule, detail, field=None, **extra):
        super().__init__(detail)
        self.status = status
        self.code = code
        self.rule = rule
        self.detail = detail
        self.field = field
        self.extra = extra

    def body(self):
        out = {"code": self.code, "detail": self.detail}
        if self.field is not None or self.code == "validation":
            out["field"] = self.field or "body"
        out["rule"] = self.rule
        out.update(self.extra)
        return out

    def reason(self):
        """The refusal as a reason record (acknowledgments, statuses)."""
        return {"code": self.code, "detail": self.detail, "rule": self.rule}


def invalid(rule, detail, field="structure"):
    return Refused(422, "validation", rule, detail, field)


# ----- money -----

def usd(micro):
    """Micro-USD as the exchange's decimal text: no exponent, no trailing zeros in the fraction."""
    whole, frac = divmod(micro, MICRO)
    if frac == 0:
        return str(whole)
    return f"{whole}.{frac:06d}".rstrip("0")


def micro_of(text, field="premium_usd"):
    """A decimal text as whole micro-USD; a finer amount is refused, never rounded."""
    value = Decimal(text) * MICRO
    if value != value.to_integral_value():
        raise invalid("ledger_precision", f"{field} is finer than one micro-dollar.", field)
    return int(value)


def ceil_micro(value):
    return int((value * MICRO).to_integral_value(rounding=ROUND_CEILING))


def floor_micro(value):
    return int((value * MICRO).to_integral_value(rounding=ROUND_FLOOR))


def maker_fee(premium_micro):
    return -(-premium_micro // 100)


# ----- structure -----

def block_assets(block):
    if block["kind"] == "condition":
        return [r["asset"] for r in block["ranges"]]
    return [block["asset"]]


def block_prices(block):
    if block["kind"] == "condition":
        return [(r["asset"], r[k]) for r in block["ranges"] for k in ("lower", "upper") if k in r]
    return [(block["asset"], block[k]) for k in STRIKE_KEYS if k in block]


def check_structure(structure, now):
    """Raises Refused for the first rule the structure breaks (its schema already holds)."""
    rows = {}
    for row in structure["assets"]:
        info = mk.INFO.get(row["asset"])
        if info is None:
            raise invalid("unlisted_asset", f"{row['asset']} is not listed.")
        if row["asset"] in rows:
            raise invalid("asset_set", f"{row['asset']} is listed twice.")
        if row["source"] != info[1]:
            raise invalid("source_mismatch", f"{row['asset']} is priced from {info[1]} here.")
        if row["settlement"] != info[2]:
            raise invalid("settlement_mismatch", f"{row['asset']} settles by {info[2]} here.")
        rows[row["asset"]] = row
    used = set()
    for block in structure["payoff"]["sum"]:
        assets = block_assets(block)
        used.update(assets)
        if block["kind"] == "condition" and len(set(assets)) < 2:
            raise invalid("asset_set", "A condition refers to at least two distinct assets.")
        for asset, price in block_prices(block):
            tick = Decimal(mk.INFO[asset][4]) if asset in mk.INFO else None
            if tick is not None and Decimal(price) % tick != 0:
                raise invalid("strike_grid", f"{price} is not on the {asset} price grid of {mk.INFO[asset][4]}.")
        _check_order(block)
    if used != set(rows):
        raise invalid("asset_set", "The asset rows must be exactly the assets the payoff uses.")
    horizon = structure["expiry"] - now
    if not MIN_HORIZON_MS <= horizon <= MAX_HORIZON_MS:
        raise invalid("expiry_horizon", "The expiry lies 15 minutes to 30 days ahead.", "expiry")


def _check_order(block):
    d = {k: Decimal(block[k]) for k in STRIKE_KEYS if k in block}
    kind = block["kind"]
    ok = True
    if kind == "digital" and block["direction"] == "range" or kind in ("call_spread", "put_spread"):
        ok = d["lower"] <= d["upper"] if kind == "digital" else d["lower"] < d["upper"]
    elif kind == "butterfly":
        ok = d["lower"] < d["peak"] < d["upper"]
    elif kind in ("condor", "iron_condor"):
        ok = d["lower"] < d["lower_inner"] <= d["upper_inner"] < d["upper"]
    elif kind == "capped_linear":
        ok = d["floor"] < d["cap"]
    elif kind == "condition":
        ok = all(Decimal(r["lower"]) <= Decimal(r["upper"]) for r in block["ranges"]
                 if "lower" in r and "upper" in r)
    if not ok:
        raise invalid("strike_order", f"The prices of a {kind} block are out of order.")


def check_window(expiry, window_s, now):
    if now + window_s * 1000 > expiry - WINDOW_BEFORE_EXPIRY_MS:
        raise invalid("window_before_expiry", "The quote window ends at least 5 minutes before the expiry.",
                      "quote_window_s")


# ----- payoff -----

def _clamp(x, lo, hi):
    return max(lo, min(hi, x))


def block_value(block, prices):
    """The payoff per unit of one block, given a price per asset (Decimal)."""
    kind = block["kind"]
    if kind == "condition":
        hits = [_in_range(r, prices[r["asset"]]) for r in block["ranges"]]
        held = all(hits) if block["operator"] == "and" else any(hits)
        return Decimal(block["payout_usd"]) if held else Decimal(0)
    s = prices[block["asset"]]
    d = {k: Decimal(block[k]) for k in STRIKE_KEYS if k in block}
    if kind == "capped_linear":
        return Decimal(block["usd_per_price_unit"]) * _clamp(s, d["floor"], d["cap"])
    pay = Decimal(block["payout_usd"])
    if kind == "digital":
        hit = {"above": lambda: s >= d["strike"], "below": lambda: s <= d["strike"],
               "range": lambda: d["lower"] <= s <= d["upper"]}[block["direction"]]()
        return pay if hit else Decimal(0)
    if kind == "call_spread":
        return pay * _clamp((s - d["lower"]) / (d["upper"] - d["lower"]), 0, 1)
    if kind == "put_spread":
        return pay * _clamp((d["upper"] - s) / (d["upper"] - d["lower"]), 0, 1)
    if kind == "butterfly":
        if s <= d["lower"] or s >= d["upper"]:
            return Decimal(0)
        if s <= d["peak"]:
            return pay * (s - d["lower"]) / (d["peak"] - d["lower"])
        return pay * (d["upper"] - s) / (d["upper"] - d["peak"])
    condor = _condor(s, d, pay)
    return condor if kind == "condor" else pay - condor


def _condor(s, d, pay):
    if s <= d["lower"] or s >= d["upper"]:
        return Decimal(0)
    if s < d["lower_inner"]:
        return pay * (s - d["lower"]) / (d["lower_inner"] - d["lower"])
    if s <= d["upper_inner"]:
        return pay
    return pay * (d["upper"] - s) / (d["upper"] - d["upper_inner"])


def _in_range(r, s):
    return ("lower" not in r or s >= Decimal(r["lower"])) and ("upper" not in r or s <= Decimal(r["upper"]))


def payoff_micro(structure, closes):
    """The buyer's full-size payoff at settlement, rounded down to the micro-dollar."""
    with localcontext() as ctx:
        ctx.prec = 60
        prices = {a: Decimal(c) for a, c in closes.items()}
        per_unit = sum((block_value(b, prices) for b in structure["payoff"]["sum"]), Decimal(0))
        return floor_micro(per_unit * Decimal(structure["size"]))


def breakpoints(structure):
    rows = []
    for row in structure["assets"]:
        asset = row["asset"]
        seen = {Decimal(0): "0"}
        for block in structure["payoff"]["sum"]:
            for a, price in block_prices(block):
                if a == asset:
                    seen.setdefault(Decimal(price), price)
        rows.append({"asset": asset, "prices": [seen[k] for k in sorted(seen)]})
    return rows


def computed(structure):
    """The exchange's terms of a structure: the full-size payout bound (exact over the breakpoints
    of the blocks that depend on one asset, conservative with a condition block or when rounded
    up) and the breakpoints."""
    with localcontext() as ctx:
        ctx.prec = 60
        points = breakpoints(structure)
        plain = [b for b in structure["payoff"]["sum"] if b["kind"] != "condition"]
        conditions = [b for b in structure["payoff"]["sum"] if b["kind"] == "condition"]
        per_unit = Decimal(0)
        for row in points:
            blocks = [b for b in plain if b["asset"] == row["asset"]]
            if not blocks:
                continue
            candidates = [Decimal(p) for p in row["prices"]]
            candidates.append(candidates[-1] * 2 + 1)  # every block is flat beyond its last price
            per_unit += max(sum((block_value(b, {row["asset"]: s}) for b in blocks), Decimal(0))
                            for s in candidates)
        per_unit += sum((Decimal(b["payout_usd"]) for b in conditions), Decimal(0))
        full = per_unit * Decimal(structure["size"])
        bound = ceil_micro(full)
        exact = not conditions and bound == full * MICRO
        return {"max_payout_usd": usd(bound), "bound_kind": "exact" if exact else "conservative",
                "breakpoints": points}


def contract_of(structure):
    return {"structure": structure, "computed": computed(structure)}


def contract_id(contract):
    text = json.dumps(contract, sort_keys=True, separators=(",", ":"))
    return "cct_" + hashlib.sha256(text.encode()).hexdigest()[:24]


def losses(contract, premium_micro):
    bound = micro_of(contract["computed"]["max_payout_usd"], "max_payout_usd")
    return {"buyer_max_loss_usd": usd(premium_micro), "seller_max_loss_usd": usd(max(0, bound - premium_micro))}


# ----- fair value for the simulated makers -----

def _prob_at_or_above(spot, strike, vol, t_ms):
    return mk.fair_probability(spot, max(strike, 1e-12), vol, t_ms, True)


def fair_value_micro(structure, spots, now):
    """A rough full-size value of the buyer's side: each block priced from the probabilities of
    its own strikes under the asset's volatility, assets taken as independent."""
    t_ms = max(structure["expiry"] - now, 1)
    total = 0.0
    for block in structure["payoff"]["sum"]:
        kind = block["kind"]
        if kind == "condition":
            probs = []
            for r in block["ranges"]:
                spot, vol = spots[r["asset"]], mk.INFO[r["asset"]][7]
                p_lo = _prob_at_or_above(spot, float(r["lower"]), vol, t_ms) if "lower" in r else 1.0
                p_hi = _prob_at_or_above(spot, float(r["upper"]), vol, t_ms) if "upper" in r else 0.0
                probs.append(max(0.0, p_lo - p_hi))
            p = math.prod(probs) if block["operator"] == "and" else 1 - math.prod(1 - q for q in probs)
            total += p * float(block["payout_usd"])
            continue
        spot, vol = spots[block["asset"]], mk.INFO[block["asset"]][7]

        def above(k):
            return _prob_at_or_above(spot, float(k), vol, t_ms)

        if kind == "capped_linear":
            total += float(block["usd_per_price_unit"]) * min(max(spot, float(block["floor"])), float(block["cap"]))
            continue
        pay = float(block["payout_usd"])
        if kind == "digital":
            p = {"above": lambda: above(block["strike"]), "below": lambda: 1 - above(block["strike"]),
                 "range": lambda: above(block["lower"]) - above(block["upper"])}[block["direction"]]()
        elif kind == "call_spread":
            p = above((float(block["lower"]) + float(block["upper"])) / 2)
        elif kind == "put_spread":
            p = 1 - above((float(block["lower"]) + float(block["upper"])) / 2)
        elif kind == "butterfly":
            p = (above(block["lower"]) - above(block["upper"])) / 2
        else:
            inner = (above(block["lower"]) + above(block["lower_inner"])) / 2 - \
                (above(block["upper_inner"]) + above(block["upper"])) / 2
            p = inner if kind == "condor" else 1 - inner
        total += max(0.0, p) * pay
    return max(0, int(total * float(structure["size"]) * MICRO))
