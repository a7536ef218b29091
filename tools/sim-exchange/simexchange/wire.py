"""What the exchange accepts from a client: strict JSON, the client-frame limits, and the schema
documents for the frames that have one. A refusal is a WireError carrying the exchange's flat
error body (code "validation" with the offending field and rule)."""

import json
import math
import re

from .market import GRID, SAFE_MAX, SYMBOLS
from .schemas import documents

ASSET_NAME = re.compile(r"[A-Z][A-Z0-9]{0,31}", re.ASCII)
LINE_BREAKS = ("\n", "\r", "\u0085", "\u2028", "\u2029")
CLIENT_KINDS = ("sheet", "sheet_update", "cancel_all_sheets", "get_sheet", "get_account", "resume",
                "heartbeat")


class WireError(Exception):
    def __init__(self, field, rule, detail, frame_id=None, update_id=None, asset=None, point=None):
        super().__init__(detail)
        self.frame_id = frame_id
        self.update_id = update_id
        self.body = {"code": "validation", "detail": detail, "field": field, "rule": rule}
        if asset in SYMBOLS:  # the error body names listed assets only
            self.body["asset"] = asset
        if point is not None:
            self.body["point"] = point


def _no_repeats(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"repeated key {key}")
        out[key] = value
    return out


def _no_constants(text):
    raise ValueError(f"{text} is not a JSON number")


def parse_strict(text):
    """One JSON value; a repeated key, NaN or Infinity is refused."""
    return json.loads(text, object_pairs_hook=_no_repeats, parse_constant=_no_constants)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_number(v):
    return (isinstance(v, (int, float)) and not isinstance(v, bool)) and math.isfinite(v)


def _scalar_text(s):
    try:
        s.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def check_reason(reason):
    return (isinstance(reason, str) and _scalar_text(reason) and len(reason) <= 140
            and not any(c in reason for c in LINE_BREAKS))


def _refuse(field, rule, detail, **kw):
    raise WireError(field, rule, detail, **kw)


def _check_patch(symbol, patch, full, ids):
    if not isinstance(patch, dict):
        _refuse("assets", "parameters", f"The parameters of {symbol} must be an object.", asset=symbol, **ids)
    unknown = set(patch) - {"vol", "edge", "max_size"}
    if unknown:
        _refuse("assets", "unknown_member", f"Unknown parameter {sorted(unknown)[0]}.", asset=symbol, **ids)
    vol = patch.get("vol")
    if "vol" in patch:
        if not isinstance(vol, dict) or not vol:
            _refuse("vol", "grid", "A volatility grid needs at least one point.", asset=symbol, **ids)
        for point, value in vol.items():
            if point not in GRID:
                _refuse("vol", "grid_point", f"{point} is not a grid point.", asset=symbol, **ids)
            if not is_number(value) or not 0 < value <= 10:
                _refuse("vol", "range", "Volatility must be above 0 and at most 10.", asset=symbol,
                        point=point, **ids)
    if "edge" in patch:
        edge = patch["edge"]
        if not is_number(edge) or not 0 <= edge <= 0.999:
            _refuse("edge", "range", "The edge must lie from 0 to 0.999.", asset=symbol, **ids)
    if "max_size" in patch:
        size = patch["max_size"]
        if not is_int(size) or not 1 <= size <= SAFE_MAX:
            _refuse("max_size", "range", "The maximum size must be a whole number of contracts.",
                    asset=symbol, **ids)
    if full and (vol is None or len(vol) != 6 or "edge" not in patch or "max_size" not in patch):
        _refuse("assets", "full_parameters",
                f"{symbol} needs all six volatility points, an edge and a maximum size.", asset=symbol, **ids)
    if not full and not ("vol" in patch or "edge" in patch or "max_size" in patch):
        _refuse("assets", "empty_patch", f"The update of {symbol} changes nothing.", asset=symbol, **ids)


def _check_assets(assets, full, ids):
    if not isinstance(assets, dict) or not assets:
        _refuse("assets", "min_assets", "At least one asset is required.", **ids)
    for symbol, patch in assets.items():
        if not ASSET_NAME.fullmatch(symbol):
            _refuse("assets", "asset_name", "An asset name is 1 to 32 upper-case letters or digits.", **ids)
        if patch is None and not full:
            continue
        _check_patch(symbol, patch, full, ids)


def _exact_keys(payload, allowed, required, ids):
    if not isinstance(payload, dict):
        _refuse("payload", "object", "The payload must be an object.", **ids)
    extra = set(payload) - set(allowed)
    if extra:
        _refuse(sorted(extra)[0], "unknown_member", f"Unknown member {sorted(extra)[0]}.", **ids)
    for key in required:
        if key not in payload:
            _refuse(key, "required", f"{key} is required.", **ids)


def check_client_frame(frame):
    """Checks one parsed client frame; returns (kind, id, payload) or raises WireError."""
    if not isinstance(frame, dict):
        _refuse("frame", "object", "A frame must be a JSON object.")
    kind = frame.get("type")
    raw_id = frame.get("id")
    ids = {"frame_id": raw_id if is_int(raw_id) and 1 <= raw_id <= SAFE_MAX else None}
    if not isinstance(kind, str):
        _refuse("type", "required", "A frame needs a type.", **ids)
    if kind == "custom_quotes_withdraw_all":
        error = documents().errors(frame, "ws_maker_envelope", "/$defs/withdraw_all_request")
        if error is None and frame["id"] != frame["payload"]["update_id"]:
            error = "id differs from update_id"
        if error is not None:
            _refuse("payload", "schema", f"The withdraw-all frame is invalid ({error}).", **ids)
        return kind, frame["id"], frame["payload"]
    if kind not in CLIENT_KINDS:
        branch = documents().client_branch(kind) if kind.startswith("custom_") or kind == "get_custom_rfq" else None
        if branch is None:
            _refuse("type", "unknown_type", f"Unknown frame type {kind[:64]}.", **ids)
        error = documents().errors(frame, "ws_envelope", branch)
        if error is not None:
            _refuse("payload", "schema", f"The {kind} frame is invalid ({error}).", **ids)
        return kind, frame["id"], frame["payload"]
    allowed = ("type", "payload") if kind == "heartbeat" else ("type", "id", "payload")
    extra = set(frame) - set(allowed)
    if extra:
        _refuse(sorted(extra)[0], "unknown_member", f"Unknown member {sorted(extra)[0]}.", **ids)
    if "payload" not in frame:
        _refuse("payload", "required", "payload is required.", **ids)
    payload = frame["payload"]
    if kind == "heartbeat":
        _exact_keys(payload, (), (), ids)
        return kind, None, payload
    if "id" not in frame:
        _refuse("id", "required", "id is required.", **ids)
    if not is_int(raw_id) or not 1 <= raw_id <= SAFE_MAX:
        _refuse("id", "correlation_id", "id must be a whole number from 1 to 2^53 - 1.")
    if kind == "get_account":
        error = documents().errors(payload, "get_account")
        if error is not None:
            _refuse("payload", "schema", f"The get_account payload is invalid ({error}).", **ids)
    elif kind == "get_sheet":
        _exact_keys(payload, (), (), ids)
    elif kind == "resume":
        _exact_keys(payload, ("cursor",), ("cursor",), ids)
        cursor = payload["cursor"]
        if cursor is not None and not (isinstance(cursor, str) and _scalar_text(cursor)
                                       and 1 <= len(cursor.encode("utf-8")) <= 512):
            _refuse("cursor", "cursor", "A cursor is 1 to 512 bytes of text, or null.", **ids)
    elif kind == "cancel_all_sheets":
        _exact_keys(payload, ("update_id",), ("update_id",), ids)
        _check_update_id(payload, raw_id, ids)
    elif kind == "sheet":
        _exact_keys(payload, ("update_id", "model", "ttl_s", "assets", "reason"),
                    ("update_id", "model", "ttl_s", "assets"), ids)
        _check_update_id(payload, raw_id, ids)
        _check_reason(payload, ids)
        if payload["model"] != "std-v1":
            _refuse("model", "model", "The only model is std-v1.", **ids)
        _check_ttl(payload["ttl_s"], ids)
        _check_assets(payload["assets"], True, ids)
    elif kind == "sheet_update":
        _exact_keys(payload, ("reason", "update_id", "ttl_s", "assets"), ("update_id",), ids)
        _check_update_id(payload, raw_id, ids)
        _check_reason(payload, ids)
        if "ttl_s" in payload:
            _check_ttl(payload["ttl_s"], ids)
        elif "assets" not in payload:
            _refuse("assets", "required", "A sheet update needs ttl_s or assets.", **ids)
        if "assets" in payload:
            _check_assets(payload["assets"], False, ids)
    return kind, raw_id, payload


def _check_update_id(payload, frame_id, ids):
    update_id = payload["update_id"]
    if not is_int(update_id) or not 1 <= update_id <= SAFE_MAX:
        _refuse("update_id", "update_id", "update_id must be a whole number from 1 to 2^53 - 1.", **ids)
    ids["update_id"] = update_id
    if update_id != frame_id:
        _refuse("update_id", "id_mismatch", "update_id must equal the frame's id.", **ids)


def _check_reason(payload, ids):
    if "reason" in payload and not check_reason(payload["reason"]):
        _refuse("reason", "sheet_reason", "A reason is one line of at most 140 characters.", **ids)


def _check_ttl(ttl, ids):
    if not is_int(ttl) or not 1 <= ttl <= 60:
        _refuse("ttl_s", "range", "ttl_s must lie from 1 to 60.", **ids)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
