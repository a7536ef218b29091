"""The exchange's own limits on the maker: the lane-A maker risk settings (GET/PUT
/v1/maker-risk-settings) and the maker loss limits (GET/PUT /v1/maker-loss-settings, POST
/v1/maker-loss-resume and /v1/maker-loss-drawdown-reset), with their catalog capabilities.

Bodies are checked against the application's documents; answers satisfy them. Writes are
compare-and-set on versions; a repeated update_id with the same body replays the first answer, with
another body it is refused. The control port switches the capabilities, latches a scope, moves the
loss state version, shows what the account holds, and changes the maker risk policy as another of
the account's devices would."""

from aiohttp import web

from . import market as mk
from .engine import ExchangeError
from .schemas import BASE, documents
from .wire import compact, parse_strict

RISK_WINDOWS = (60, 300, 3600, 86400)
HORIZONS = (60, 300, 900, 3600, 14400, 86400)
GUARANTEE = "maker activity only; Take losses not included; carried positions count in full after the UTC rollover"
DAY_MS = 86_400_000


def risk_capability(available=True, read_allowed=True, write_allowed=True):
    limit = {"per_second": 5, "burst": 10}
    return {"available": available, "read_allowed": read_allowed, "write_allowed": write_allowed,
            "scope": "lane_a_maker", "policy_schema_version": "lane-a-maker-risk-v1",
            "admission_version": "maker-risk-c1-v1", "risk_model_version": None,
            "supported_controls": ["horizon_side_size", "bucket_gross_fill_quota", "account_gross_fill_quota"],
            "horizon_ceiling_s": list(HORIZONS), "rolling_window_choices_s": list(RISK_WINDOWS),
            "side_labels": ["above", "below"], "read_credentials": ["agent", "device"],
            "write_credentials": ["device"], "reads_while_unavailable": True,
            "enabled_policy_when_unavailable": "block_lane_a_maker_fills",
            "settings_schema": BASE + "maker_risk_settings.json", "update_schema": BASE + "maker_risk_settings_update.json",
            "ack_schema": BASE + "maker_risk_settings_ack.json", "read_rate_limit": limit, "write_rate_limit": limit}


def loss_capability(**flags):
    limit = {"per_second": 5, "burst": 10}
    out = {"available": True, "read_allowed": True, "write_allowed": True, "resume_allowed": True,
           "reset_allowed": True, "scope": "maker_activity_both_lanes", "guarantee": GUARANTEE,
           "policy_schema_version": "maker-loss-v1", "admission_version": "maker-loss-v1",
           "supported_controls": ["L1", "L2", "L3", "E1", "T1", "T2", "T3", "C1x", "B1x"],
           "supported_scope_shapes": ["account", "asset", "lane_a_bucket", "lane_a_bucket_side", "lane_b_bucket",
                                      "lane_b_bucket_side"],
           "horizon_ceiling_s": list(HORIZONS), "custom_long_horizon": "custom_gt_1d",
           "rolling_window_choices_s": list(RISK_WINDOWS), "spot_window_choices_s": [1, 5, 15, 60, 300, 3600],
           "breaker_model_versions": ["settlement-source-range-v1", "rv1h-rms-v1", "d86-v1"],
           "auto_resume_supported": False, "utc_day": True, "read_credentials": ["agent", "device"],
           "write_credentials": ["device"], "reads_while_unavailable": True,
           "enabled_policy_when_unavailable": "block_both_lanes_maker_fills",
           "readiness_model": "per_account_complete_coverage", "read_rate_limit": limit, "write_rate_limit": limit}
    for key, target in (("policy_schema", "maker_loss_policy"), ("utilization_schema", "maker_loss_utilization"),
                        ("settings_schema", "maker_loss_settings"), ("update_schema", "maker_loss_settings_update"),
                        ("ack_schema", "maker_loss_settings_ack"), ("resume_schema", "maker_loss_resume"),
                        ("resume_ack_schema", "maker_loss_resume_ack"), ("reset_schema", "maker_loss_drawdown_reset"),
                        ("reset_ack_schema", "maker_loss_drawdown_reset_ack")):
        out[key] = BASE + target + ".json"
    out.update(flags)
    return out


# metric: (unit, usage_kind, comparison, reset_kind, components when live)
LOSS_ROWS = {
    "daily_loss": ("micro_usd", "counter", "projected_lte", "next_utc_day"),
    "drawdown": ("micro_usd", "counter", "projected_lte", "human"),
    "open_exposure": ("micro_usd", "counter", "projected_lte", "event"),
    "risk_intake": ("micro_usd", "counter", "projected_lte", "rolling_next_change"),
    "fill_count": ("fills", "counter", "projected_lte", "rolling_next_change"),
    "per_fill_contracts": ("contracts", "per_request", "projected_lte", "per_request"),
    "per_rfq_contracts": ("contracts", "per_request", "projected_lte", "per_request"),
    "batch_fills": ("fills", "per_request", "projected_lte", "per_request"),
    "custom_payout": ("micro_usd", "per_request", "projected_lte", "per_request"),
    "custom_obligations": ("obligations", "counter", "projected_lte", "event"),
    "cooldown": ("milliseconds", "elapsed", "elapsed_gte", "cooldown"),
    "concentration_fills": ("fills", "anonymous_maximum", "projected_lte", "rolling_next_change"),
    "concentration_contracts": ("contracts", "anonymous_maximum", "projected_lte", "rolling_next_change"),
    "spot_move": ("ratio_ppm", "counter", "projected_lte", "breaker_window"),
    "rv1h": ("annual_vol_ppm", "counter", "projected_lte", "breaker_window"),
    "feed_unhealthy": ("unhealthy_indicator", "counter", "projected_lte", "breaker_window"),
}
BREAKER_MODELS = {"spot_move": "settlement-source-range-v1", "rv1h": "rv1h-rms-v1", "feed_unhealthy": "d86-v1"}


def scope_key(scope):
    return compact(scope)


class ExchangeLimits:
    def __init__(self, sim):
        self.sim = sim
        self.risk_capability = risk_capability()  # None: not advertised
        self.loss_capability = loss_capability()
        self.risk = {}  # account -> {"version", "policy", "updated_at", "acks": {id: (text, ack)}}
        self.loss = {}  # account -> loss state

    # ----- catalog -----

    def add_capabilities(self, capabilities, account_id):
        if account_id == "public":
            return
        if self.risk_capability is not None:
            capabilities["maker_risk"] = self.risk_capability
        if self.loss_capability is not None:
            capabilities["maker_loss_limits"] = self.loss_capability

    # ----- shared -----

    async def _body(self, request, document):
        raw = await request.read()
        try:
            body = parse_strict(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ExchangeError("validation", "The body is not valid JSON.", 422, field="body", rule="json")
        failure = documents().errors(body, document)
        if failure is not None:
            raise ExchangeError("validation", "The body does not satisfy " + document + ": " + failure, 422,
                                field="body", rule="schema")
        return body, compact(body)

    @staticmethod
    def _replay(state, body, text):
        first = state["acks"].get(body["update_id"])
        if first is None:
            return None
        if first[0] != text:
            raise ExchangeError("conflict", "This update_id was used with another body.", 409,
                                rule="idempotency_conflict")
        return first[1]

    def _account(self, request):
        return self.sim._key(request)["account_id"]

    # ----- maker risk settings -----

    def _risk_state(self, account):
        return self.risk.setdefault(account, {"version": 0, "policy": None, "updated_at": None, "acks": {}})

    def _risk_settings(self, state, now):
        policy = state["policy"]
        available = self.risk_capability is not None and self.risk_capability.get("available") is True
        window = policy["rolling_window_s"] if policy else None
        start = now - window * 1000 if window else None
        counts = {}
        total = 0
        if window:
            for event in self.sim.engine.events:
                fill = event.get("payload") if event["type"] == "fill" else None
                if not fill or fill.get("role") != "maker" or not start < fill["filled_at"] <= now:
                    continue
                leg = fill["contract"]["legs"][0]
                horizon_s = -(-(leg["T"] - fill["filled_at"]) // 1000)
                bucket = next((h for h in HORIZONS if horizon_s <= h), None)
                if bucket is None:
                    continue
                key = (leg["asset"], bucket)
                counts[key] = counts.get(key, 0) + fill["size"]
                total += fill["size"]

        def quota(limit, filled):
            return {"limit": limit, "filled_quantity": filled,
                    "remaining_quantity": None if limit is None or filled is None else max(0, limit - filled)}
        buckets = []
        if policy:
            for asset in sorted(policy["assets"]):
                for horizon in HORIZONS:
                    b = policy["assets"][asset][str(horizon)]
                    buckets.append({"asset": asset, "horizon_s": horizon, "above": b["above"], "below": b["below"],
                                    "quota": quota(b["gross_fill_limit"], counts.get((asset, horizon), 0))})
        reason = None
        enforcement = "unset" if policy is None else "enforced"
        if not available and policy is not None:
            enforcement = "blocked"
            reason = {"code": "internal", "detail": "Maker risk enforcement is paused for maintenance.",
                      "rule": "maker_risk_unavailable", "retry_after_ms": 5000}
        utilization = {"as_of": now, "policy_version": state["version"], "enforcement": enforcement, "reason": reason,
                       "rolling_window_s": window, "window_start_exclusive": start,
                       "coverage": {"status": "complete" if policy else "not_applicable",
                                    "source": "durable_binary_fills", "from_exclusive": start,
                                    "through_inclusive": now if policy else None},
                       "account": quota(policy["account_gross_fill_limit"] if policy else None,
                                        total if policy else None),
                       "buckets": buckets[:30]}
        return {"policy_version": state["version"], "policy": policy, "updated_at": state["updated_at"],
                "utilization": utilization}

    async def get_risk(self, request):
        account = self._account(request)
        if self.risk_capability is None:
            raise ExchangeError("not_found", "Maker risk settings are not offered.", 404)
        return web.json_response(self._risk_settings(self._risk_state(account), self.sim.engine.step()),
                                 dumps=compact)

    async def put_risk(self, request):
        account = self._account(request)
        if self.risk_capability is None:
            raise ExchangeError("not_found", "Maker risk settings are not offered.", 404)
        body, text = await self._body(request, "maker_risk_settings_update")
        state = self._risk_state(account)
        replay = self._replay(state, body, text)
        if replay is not None:
            return web.json_response(replay, dumps=compact)
        if self.risk_capability.get("available") is not True:
            raise ExchangeError("internal", "Maker risk enforcement is unavailable.", 503, rule="maker_risk_unavailable")
        if body["expected_policy_version"] != state["version"]:
            raise ExchangeError("conflict", "The policy version moved on.", 409, rule="policy_version")
        now = self.sim.engine.step()
        state["version"] += 1
        state["policy"] = body["policy"]
        state["updated_at"] = now
        ack = {"update_id": body["update_id"], "settings": self._risk_settings(state, now)}
        state["acks"][body["update_id"]] = (text, ack)
        return web.json_response(ack, dumps=compact)

    # ----- maker loss limits -----

    def _loss_state(self, account):
        return self.loss.setdefault(account, {"policy_version": 0, "state_version": 0, "policy": None,
                                              "updated_at": None, "latches": [], "epochs": {}, "acks": {},
                                              "incidents": 0})

    def _loss_guard(self, permission=None):
        if self.loss_capability is None:
            raise ExchangeError("not_found", "Maker loss limits are not offered.", 404)
        if permission is not None and self.loss_capability.get(permission) is not True:
            if self.loss_capability.get("available") is not True:
                raise ExchangeError("internal", "Maker loss limits are unavailable.", 503, rule="maker_loss_unavailable")
            raise ExchangeError("forbidden", "This credential may not do that.", 403, rule="maker_loss_device_required")

    def _row(self, state, entry, now, day_start):
        metric = entry["metric"]
        unit, usage, comparison, reset_kind = LOSS_ROWS[metric]
        off = entry["limit"] is None
        per_request = usage == "per_request"
        limit = entry["limit"]
        if off:
            used = remaining = None
            breached = None if per_request else False
        elif per_request:
            used = remaining = breached = None
        else:
            used, remaining, breached = 0, limit, False
        window = entry.get("window_s")
        resets_at = day_start + DAY_MS if metric == "daily_loss" else None
        components = {}
        if metric == "daily_loss":
            components = {"realised_loss_today": None if off else 0, "open_worst_case": None if off else 0,
                          "day_start": day_start}
        elif metric == "drawdown":
            components = {"realised_equity_index": None if off else 0, "peak_realised_equity_index": None if off else 0,
                          "drawdown": None if off else 0, "open_worst_case": None if off else 0,
                          "epoch": state["epochs"].get(scope_key(entry["scope"]), {}).get("epoch", 0),
                          "reset_at": None}
        elif metric == "cooldown":
            components = {"last_fill_at": None}
            if not off:
                used = limit * 1000
                remaining = 0
                limit = limit * 1000
        elif metric.startswith("concentration"):
            components = {"aggregation": "maximum_anonymous_group"}
        elif metric in BREAKER_MODELS:
            components = {"source": mk.source_of(entry["scope"]["asset"]), "model_version": BREAKER_MODELS[metric],
                          "complete_through": now}
        return {"control": entry["control"], "metric": metric, "scope": entry["scope"], "unit": unit,
                "usage_kind": usage, "comparison": comparison, "status": "off" if off else "enforced",
                "used": used, "limit": limit, "remaining": remaining, "window_s": window,
                "window_start_exclusive": now - window * 1000 if window and window >= 60 and not off else None,
                "resets_at": resets_at, "reset_kind": reset_kind, "breached": breached, "latch_state": "armed",
                "reason": None, "components": components}

    def _loss_settings(self, state, now):
        day_start = now - now % DAY_MS
        entries = state["policy"]["controls"] if state["policy"] else []
        for entry in entries:
            if entry["metric"] == "drawdown":
                state["epochs"].setdefault(scope_key(entry["scope"]),
                                           {"scope": entry["scope"], "epoch": 0, "reset_at": day_start})
        epochs = list(state["epochs"].values())[:6]
        latched = bool(state["latches"])
        utilization = {"as_of": now, "budget_as_of": now, "accounting_day_start": day_start,
                       "policy_version": state["policy_version"], "state_version": state["state_version"],
                       "guarantee": GUARANTEE,
                       "enforcement": "unset" if state["policy"] is None else "blocked" if latched else "enforced",
                       "reason": "maker_loss_latched" if latched else None,
                       "coverage": {"status": "complete", "source": "durable_maker_fills_and_results",
                                    "from_exclusive": day_start, "through_inclusive": now},
                       "controls": [self._row(state, e, now, day_start) for e in entries],
                       "latches": [dict(latch, accounting_day_start=day_start if latch["control"] == "L1" else None)
                                   for latch in state["latches"]],
                       "drawdown_epochs": epochs}
        return {"policy_version": state["policy_version"], "state_version": state["state_version"],
                "policy": state["policy"], "updated_at": state["updated_at"], "utilization": utilization}

    def _check_versions(self, state, body):
        if body["expected_policy_version"] != state["policy_version"]:
            raise ExchangeError("conflict", "The policy version moved on.", 409, rule="maker_loss_policy_version")
        if "expected_state_version" in body and body["expected_state_version"] != state["state_version"]:
            raise ExchangeError("conflict", "The state version moved on.", 409, rule="maker_loss_state_version")

    def _resume(self, state, ids):
        for incident in ids:
            latch = next((l for l in state["latches"] if l["incident_id"] == incident), None)
            if latch is None or latch["can_resume"] is not True:
                raise ExchangeError("conflict", "That incident cannot be resumed.", 409, rule="maker_loss_resume_unsafe")
        state["latches"] = [l for l in state["latches"] if l["incident_id"] not in ids]

    async def get_loss(self, request):
        account = self._account(request)
        self._loss_guard()
        return web.json_response(self._loss_settings(self._loss_state(account), self.sim.engine.step()),
                                 dumps=compact)

    async def _write_loss(self, request, document, permission, apply):
        account = self._account(request)
        self._loss_guard()
        body, text = await self._body(request, document)
        state = self._loss_state(account)
        replay = self._replay(state, body, text)
        if replay is not None:
            return web.json_response(replay, dumps=compact)
        self._loss_guard(permission)
        if self.loss_capability.get("available") is not True:
            raise ExchangeError("internal", "Maker loss limits are unavailable.", 503, rule="maker_loss_unavailable")
        self._check_versions(state, body)
        now = self.sim.engine.step()
        apply(state, body, now)
        ack = {"update_id": body["update_id"], "settings": self._loss_settings(state, now)}
        state["acks"][body["update_id"]] = (text, ack)
        return web.json_response(ack, dumps=compact)

    async def put_loss(self, request):
        def apply(state, body, now):
            if "resume_incident_ids" in body:
                self._resume(state, body["resume_incident_ids"])
                state["state_version"] += 1
            state["policy"] = body["policy"]
            state["updated_at"] = now
            state["policy_version"] += 1
        return await self._write_loss(request, "maker_loss_settings_update", "write_allowed", apply)

    async def post_resume(self, request):
        def apply(state, body, now):
            self._resume(state, body["incident_ids"])
            state["state_version"] += 1
        return await self._write_loss(request, "maker_loss_resume", "resume_allowed", apply)

    async def post_reset(self, request):
        def apply(state, body, now):
            for reset in body["resets"]:
                current = state["epochs"].get(scope_key(reset["scope"]))
                if current is None or current["epoch"] != reset["expected_epoch"]:
                    raise ExchangeError("conflict", "The drawdown epoch moved on.", 409, rule="maker_loss_epoch")
            self._resume(state, body["resume_incident_ids"])
            for reset in body["resets"]:
                current = state["epochs"][scope_key(reset["scope"])]
                current["epoch"] += 1
                current["reset_at"] = now
            state["state_version"] += 1
        return await self._write_loss(request, "maker_loss_drawdown_reset", "reset_allowed", apply)

    def add_to(self, router, api):
        router.add_get(api + "/maker-risk-settings", self.get_risk, allow_head=False)
        router.add_put(api + "/maker-risk-settings", self.put_risk)
        router.add_get(api + "/maker-loss-settings", self.get_loss, allow_head=False)
        router.add_put(api + "/maker-loss-settings", self.put_loss)
        router.add_post(api + "/maker-loss-resume", self.post_resume)
        router.add_post(api + "/maker-loss-drawdown-reset", self.post_reset)

    # ----- control port -----

    def latch(self, scope, cause="control", can_resume=True):
        account = self.sim.engine.account["id"]
        state = self._loss_state(account)
        state["incidents"] += 1
        review = cause == "recovery_review"
        state["latches"].append({
            "incident_id": "inc-%d" % state["incidents"], "scope": scope, "cause_type": cause,
            "control": None if review else "L1", "metric": None if review else "daily_loss",
            "control_scope": None if review else scope, "policy_version": state["policy_version"],
            "reason": "maker_loss_recovery_review_required" if review else "maker_daily_loss_limit",
            "triggered_at": self.sim.engine.clock.now(), "last_trigger_at": self.sim.engine.clock.now(),
            "accounting_day_start": None, "epoch": None, "can_resume": bool(can_resume)})
        state["state_version"] += 1
        return state["latches"][-1]["incident_id"]

    def raise_state(self):
        state = self._loss_state(self.sim.engine.account["id"])
        state["state_version"] += 1
        return state["state_version"]

    def held_risk(self):
        state = self._risk_state(self.sim.engine.account["id"])
        return {"policy_version": state["version"], "policy": state["policy"]}

    def replace_risk(self, policy):
        """A write made elsewhere, as by another device of the account: no compare-and-set."""
        state = self._risk_state(self.sim.engine.account["id"])
        state["version"] += 1
        state["policy"] = policy
        state["updated_at"] = self.sim.engine.step()
        return state["version"]

    def held_loss(self):
        state = self._loss_state(self.sim.engine.account["id"])
        return {"policy_version": state["policy_version"], "state_version": state["state_version"],
                "policy": state["policy"]}


def control_routes(r, sim, body, ok, bad):
    """The control port's routes of the exchange limits."""
    limits = sim.exchange_limits

    def capability_from(b, make):
        if b.get("absent"):
            return None
        value = make()
        value.update({k: v for k, v in b.items() if k != "absent"})
        return value

    @r.post("/maker-risk/capability")
    async def risk_capability_route(request):
        limits.risk_capability = capability_from(await body(request), risk_capability)
        return ok()

    @r.post("/maker-loss/capability")
    async def loss_capability_route(request):
        limits.loss_capability = capability_from(await body(request), loss_capability)
        return ok()

    @r.post("/maker-loss/latch")
    async def latch_route(request):
        b = await body(request)
        cause = b.get("cause", "control")
        if cause not in ("control", "recovery_review"):
            return bad("cause is control or recovery_review")
        scope = b.get("scope", {"kind": "account"})
        return ok({"incident_id": limits.latch(scope, cause, b.get("can_resume", True))})

    @r.post("/maker-loss/state")
    async def state_route(request):
        return ok({"state_version": limits.raise_state()})

    @r.get("/maker-risk")
    async def held_risk_route(request):
        return ok(limits.held_risk())

    @r.post("/maker-risk/policy")
    async def replace_risk_route(request):
        b = await body(request)
        if "policy" not in b:
            return bad("policy is a maker risk policy or null")
        policy = b["policy"]
        if policy is not None:
            failure = documents().errors(policy, "maker_risk_policy")
            if failure is not None:
                return bad("policy: " + failure)
        return ok({"policy_version": limits.replace_risk(policy)})

    @r.get("/maker-loss")
    async def held_loss_route(request):
        return ok(limits.held_loss())
