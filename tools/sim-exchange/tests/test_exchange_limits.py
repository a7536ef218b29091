"""The exchange's own limits on the maker: the maker risk settings and the maker loss limits, their
catalog capabilities, compare-and-set writes, replays, and the control port's scenarios."""

import json
import os

import pytest

from conftest import ROOT, control, new_key, request, run, schema_errors

TABLE = os.path.join(ROOT, "..", "..", "tests", "maker_loss", "cases", "documents.json")
HORIZONS = ("60", "300", "900", "3600", "14400", "86400")


def risk_policy(above=5):
    return {"schema_version": "lane-a-maker-risk-v1", "scope": "lane_a_maker", "default_asset_action": "deny",
            "rolling_window_s": 3600, "account_gross_fill_limit": None,
            "assets": {"BTCUSDT": {h: {"above": above, "below": above, "gross_fill_limit": 100} for h in HORIZONS}}}


def table():
    with open(TABLE, encoding="utf-8") as f:
        return json.load(f)


def test_the_loss_documents_agree_with_the_shared_table():
    for case in table()["cases"]:
        valid = schema_errors(case["instance"], case["document"]) is None
        assert valid == case["valid"], case["name"]


def test_catalog_advertises_both_capabilities_for_the_account(sim):
    async def go():
        key, _ = await new_key(sim)
        status, catalog, _ = await request(sim, "GET", "/catalog", key)
        assert status == 200
        caps = catalog["capabilities"]
        assert schema_errors(caps["maker_risk"], "maker_risk_capability") is None
        assert schema_errors(caps["maker_loss_limits"], "maker_loss_capability") is None
        assert caps["maker_loss_limits"]["settings_schema"].endswith("/maker_loss_settings.json")
        _, public, _ = await request(sim, "GET", "/catalog")
        assert "maker_risk" not in public["capabilities"]
        await control(sim, "/maker-risk/capability", {"absent": True})
        await control(sim, "/maker-loss/capability", {"write_allowed": False})
        _, catalog, _ = await request(sim, "GET", "/catalog", key)
        assert "maker_risk" not in catalog["capabilities"]
        assert catalog["capabilities"]["maker_loss_limits"]["write_allowed"] is False
        status, _, _ = await request(sim, "GET", "/maker-risk-settings", key)
        assert status == 404

    run(go())


def test_maker_risk_writes_are_compare_and_set_and_replayed(sim):
    async def go():
        key, _ = await new_key(sim)
        status, settings, _ = await request(sim, "GET", "/maker-risk-settings", key)
        assert status == 200 and settings["policy_version"] == 0 and settings["policy"] is None
        assert schema_errors(settings, "maker_risk_settings") is None
        update = {"update_id": 9, "expected_policy_version": 0, "policy": risk_policy()}
        status, ack, _ = await request(sim, "PUT", "/maker-risk-settings", key, update)
        assert status == 200 and ack["update_id"] == 9 and ack["settings"]["policy_version"] == 1
        assert schema_errors(ack, "maker_risk_settings_ack") is None
        assert (await request(sim, "PUT", "/maker-risk-settings", key, update))[1] == ack
        status, refused, _ = await request(sim, "PUT", "/maker-risk-settings", key, dict(update, policy=None))
        assert status == 409 and refused["rule"] == "idempotency_conflict"
        status, stale, _ = await request(sim, "PUT", "/maker-risk-settings", key,
                                         {"update_id": 10, "expected_policy_version": 0, "policy": None})
        assert status == 409 and stale["code"] == "conflict"
        # Another device of the account writes with its own key; removal raises the version too.
        other, _ = await new_key(sim, "Other device")
        status, removed, _ = await request(sim, "PUT", "/maker-risk-settings", other,
                                           {"update_id": 1, "expected_policy_version": 1, "policy": None})
        assert status == 200 and removed["settings"]["policy_version"] == 2
        status, invalid, _ = await request(sim, "PUT", "/maker-risk-settings", key,
                                           {"update_id": 11, "expected_policy_version": 2,
                                            "policy": dict(risk_policy(), rolling_window_s=900)})
        assert status == 422 and invalid["code"] == "validation" and invalid["field"] and invalid["rule"]
        _, log = await control(sim, "/received", method="GET")
        assert any(e.get("method") == "PUT" and "maker-risk-settings" in e.get("path", "") for e in log["received"])

    run(go())


def test_maker_risk_unavailable_blocks_with_its_own_reason(sim):
    async def go():
        key, _ = await new_key(sim)
        await request(sim, "PUT", "/maker-risk-settings", key,
                      {"update_id": 1, "expected_policy_version": 0, "policy": risk_policy()})
        await control(sim, "/maker-risk/capability", {"available": False, "write_allowed": False})
        status, refused, _ = await request(sim, "PUT", "/maker-risk-settings", key,
                                           {"update_id": 2, "expected_policy_version": 1, "policy": None})
        assert status == 503 and refused["code"] == "internal" and refused["rule"] == "maker_risk_unavailable"
        status, settings, _ = await request(sim, "GET", "/maker-risk-settings", key)
        reason = settings["utilization"]["reason"]
        assert status == 200 and settings["utilization"]["enforcement"] == "blocked"
        assert reason["rule"] == "maker_risk_unavailable" and "retry_after_ms" in reason and reason["detail"]
        assert schema_errors(settings, "maker_risk_settings") is None

    run(go())


def test_control_shows_the_held_limits_and_changes_the_risk_policy_elsewhere(sim):
    async def go():
        key, _ = await new_key(sim)
        assert await control(sim, "/maker-risk", method="GET") == (200, {"policy_version": 0, "policy": None})
        await request(sim, "PUT", "/maker-risk-settings", key,
                      {"update_id": 1, "expected_policy_version": 0, "policy": risk_policy()})
        _, held = await control(sim, "/maker-risk", method="GET")
        assert held == {"policy_version": 1, "policy": risk_policy()}
        # Another device's change: the version moves on, and a write expecting the old one conflicts.
        assert await control(sim, "/maker-risk/policy", {"policy": risk_policy(above=7)}) == (200, {"policy_version": 2})
        _, settings, _ = await request(sim, "GET", "/maker-risk-settings", key)
        assert settings["policy_version"] == 2 and settings["policy"] == risk_policy(above=7)
        status, stale, _ = await request(sim, "PUT", "/maker-risk-settings", key,
                                         {"update_id": 2, "expected_policy_version": 1, "policy": None})
        assert status == 409 and stale["code"] == "conflict"
        for refused in ({}, {"policy": dict(risk_policy(), rolling_window_s=900)}):
            status, answer = await control(sim, "/maker-risk/policy", refused)
            assert status == 400 and answer["error"].startswith("policy")
        assert (await control(sim, "/maker-risk", method="GET"))[1]["policy_version"] == 2
        policy = table()["fixtures"]["policy"]
        await request(sim, "PUT", "/maker-loss-settings", key,
                      {"update_id": 3, "expected_policy_version": 0, "policy": policy})
        _, loss = await control(sim, "/maker-loss", method="GET")
        assert loss["policy_version"] == 1 and loss["policy"] == policy

    run(go())


def test_route_plans_answer_after_applying(sim):
    async def go():
        key, _ = await new_key(sim)
        await control(sim, "/route/next", {"method": "PUT", "path": "/v1/maker-risk-settings",
                                           "mode": "status_after_apply", "status": 500,
                                           "body": {"code": "internal", "detail": "x"}})
        status, _, _ = await request(sim, "PUT", "/maker-risk-settings", key,
                                     {"update_id": 1, "expected_policy_version": 0, "policy": risk_policy()})
        assert status == 500
        _, settings, _ = await request(sim, "GET", "/maker-risk-settings", key)
        assert settings["policy_version"] == 1

    run(go())


def test_loss_writes_resume_and_reset(sim):
    async def go():
        key, _ = await new_key(sim)
        status, settings, _ = await request(sim, "GET", "/maker-loss-settings", key)
        assert status == 200 and schema_errors(settings, "maker_loss_settings") is None
        policy = table()["fixtures"]["policy"]
        status, ack, _ = await request(sim, "PUT", "/maker-loss-settings", key,
                                       {"update_id": 3, "expected_policy_version": 0, "policy": policy})
        assert status == 200, ack
        assert schema_errors(ack, "maker_loss_settings_ack") is None
        assert ack["settings"]["policy_version"] == 1
        status, stale, _ = await request(sim, "PUT", "/maker-loss-settings", key,
                                         {"update_id": 4, "expected_policy_version": 0, "policy": None})
        assert status == 409 and stale["rule"] == "maker_loss_policy_version"

        _, latched = await control(sim, "/maker-loss/latch", {"scope": {"kind": "account"}})
        _, unsafe = await control(sim, "/maker-loss/latch", {"cause": "recovery_review", "can_resume": False,
                                                             "scope": {"kind": "asset", "asset": "BTCUSDT"}})
        _, settings, _ = await request(sim, "GET", "/maker-loss-settings", key)
        assert schema_errors(settings, "maker_loss_settings") is None
        version = settings["state_version"]
        status, refused, _ = await request(sim, "POST", "/maker-loss-resume", key,
                                           {"update_id": 5, "expected_policy_version": 1,
                                            "expected_state_version": version,
                                            "incident_ids": [unsafe["incident_id"]]})
        assert status == 409 and refused["rule"] == "maker_loss_resume_unsafe"
        status, resumed, _ = await request(sim, "POST", "/maker-loss-resume", key,
                                           {"update_id": 6, "expected_policy_version": 1,
                                            "expected_state_version": version,
                                            "incident_ids": [latched["incident_id"]]})
        assert status == 200 and schema_errors(resumed, "maker_loss_resume_ack") is None
        assert [l["incident_id"] for l in resumed["settings"]["utilization"]["latches"]] == [unsafe["incident_id"]]
        assert resumed["settings"]["state_version"] == version + 1

        epochs = resumed["settings"]["utilization"]["drawdown_epochs"]
        reset = {"update_id": 7, "expected_policy_version": 1, "expected_state_version": version + 1,
                 "resets": [{"scope": epochs[0]["scope"], "expected_epoch": epochs[0]["epoch"] + 1}],
                 "resume_incident_ids": []}
        status, moved, _ = await request(sim, "POST", "/maker-loss-drawdown-reset", key, reset)
        assert status == 409 and moved["rule"] == "maker_loss_epoch"
        reset["resets"][0]["expected_epoch"] = epochs[0]["epoch"]
        reset["update_id"] = 8
        status, done, _ = await request(sim, "POST", "/maker-loss-drawdown-reset", key, reset)
        assert status == 200 and schema_errors(done, "maker_loss_drawdown_reset_ack") is None
        assert done["settings"]["utilization"]["drawdown_epochs"][0]["epoch"] == epochs[0]["epoch"] + 1

        _, raised = await control(sim, "/maker-loss/state", {})
        status, stale_state, _ = await request(sim, "POST", "/maker-loss-resume", key,
                                               {"update_id": 9, "expected_policy_version": 1,
                                                "expected_state_version": version + 2, "incident_ids": ["x"]})
        assert raised["state_version"] == version + 3
        assert status == 409 and stale_state["rule"] == "maker_loss_state_version"

    run(go())


@pytest.mark.parametrize("flags,status", [({"resume_allowed": False}, 403), ({"absent": True}, 404),
                                          ({"available": False, "write_allowed": False, "resume_allowed": False,
                                            "reset_allowed": False}, 503)])
def test_loss_permission_availability_and_absence(sim, flags, status):
    async def go():
        key, _ = await new_key(sim)
        await control(sim, "/maker-loss/capability", flags)
        got, body, _ = await request(sim, "POST", "/maker-loss-resume", key,
                                     {"update_id": 1, "expected_policy_version": 0, "expected_state_version": 0,
                                      "incident_ids": ["x"]})
        assert got == status, body
        if status == 503:
            assert body["rule"] == "maker_loss_unavailable"
            read, _, _ = await request(sim, "GET", "/maker-loss-settings", key)
            assert read == 200

    run(go())
