"""The browser sign-in page, the loopback redirect and the key redemption with its PKCE proof."""

import base64
import hashlib
import os
from urllib.parse import parse_qsl, urlencode, urlsplit

import pytest
from aiohttp import web

from conftest import control, request, run


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def proof():
    verifier = b64url(os.urandom(32))
    return verifier, b64url(hashlib.sha256(verifier.encode()).digest())


def sign_in_query(challenge, port=53412, **overrides):
    query = {"state": b64url(os.urandom(32)), "code_challenge": challenge,
             "code_challenge_method": "S256", "redirect_uri": f"http://127.0.0.1:{port}/callback",
             "device_name": "Test laptop"}
    query.update(overrides)
    return query


async def open_page(sim, query):
    status, page, _ = await request(sim, "GET", "/desktop/sign-in?" + urlencode(query), base=sim.origin)
    return status, page


def test_approve_redirects_with_code_and_state_and_the_code_redeems_once(sim):
    async def go():
        verifier, challenge = proof()
        query = sign_in_query(challenge)
        status, page = await open_page(sim, query)
        assert status == 200 and ">Approve</button>" in page and ">Deny</button>" in page
        status, _, headers = await request(sim, "POST", "/desktop/sign-in/decision", base=sim.origin,
                                           data={"state": query["state"], "decision": "approve"})
        assert status == 303
        location = urlsplit(headers["Location"])
        assert f"{location.scheme}://{location.netloc}{location.path}" == query["redirect_uri"]
        params = parse_qsl(location.query)
        assert [name for name, _ in params] == ["code", "state"]
        code = dict(params)["code"]
        assert dict(params)["state"] == query["state"]
        body = {"code": code, "code_verifier": verifier, "redirect_uri": query["redirect_uri"],
                "device_name": "Test laptop"}
        status, key, _ = await request(sim, "POST", "/auth/desktop/redeem", body=body)
        assert status == 201
        assert key["key"]["kind"] == "device" and key["key"]["name"] == "Test laptop"
        assert key["key"]["display_prefix"] == key["api_key"][:17]
        assert key["api_key"].startswith("vlt_live_") and len(key["api_key"]) == 52
        status, account, _ = await request(sim, "GET", "/account", key=key["api_key"])
        assert status == 200 and account["account_id"] == key["account_id"]
        status, error, _ = await request(sim, "POST", "/auth/desktop/redeem", body=body)
        assert status == 409 and error["code"] == "code_replayed"

    run(go())


REDEEM_ERRORS = [
    ("wrong verifier", lambda b: {**b, "code_verifier": b64url(os.urandom(32))}, "pkce_mismatch"),
    ("unknown code", lambda b: {**b, "code": "nope"}, "invalid_code"),
    ("other redirect", lambda b: {**b, "redirect_uri": "http://127.0.0.1:1/callback"}, "invalid_redirect"),
    ("missing member", lambda b: {k: v for k, v in b.items() if k != "device_name"}, "validation"),
]


@pytest.mark.parametrize("name,change,code", REDEEM_ERRORS, ids=[e[0] for e in REDEEM_ERRORS])
def test_redemption_refusals(sim, name, change, code):
    async def go():
        verifier, challenge = proof()
        query = sign_in_query(challenge)
        await open_page(sim, query)
        _, decided = await control(sim, "/sign-in/approve", {"deliver": False})
        code_value = dict(parse_qsl(urlsplit(decided["location"]).query))["code"]
        body = {"code": code_value, "code_verifier": verifier, "redirect_uri": query["redirect_uri"],
                "device_name": "d"}
        status, error, _ = await request(sim, "POST", "/auth/desktop/redeem", body=change(body))
        assert 400 <= status < 500 and error["code"] == code

    run(go())


def test_expired_code_and_malformed_body(sim):
    async def go():
        verifier, challenge = proof()
        query = sign_in_query(challenge)
        await open_page(sim, query)
        _, decided = await control(sim, "/sign-in/approve", {"deliver": False})
        code = dict(parse_qsl(urlsplit(decided["location"]).query))["code"]
        await control(sim, "/clock/advance", {"ms": 6 * 60_000})
        body = {"code": code, "code_verifier": verifier, "redirect_uri": query["redirect_uri"], "device_name": "d"}
        status, error, _ = await request(sim, "POST", "/auth/desktop/redeem", body=body)
        assert status == 400 and error["code"] == "code_expired"
        status, error, _ = await request(sim, "POST", "/auth/desktop/redeem", data=b"{",
                                         headers={"Content-Type": "application/json"})
        assert status == 400 and error["code"] == "validation" and error["field"] and error["rule"]

    run(go())


def test_every_redemption_error_kind_can_be_scripted(sim):
    async def go():
        for body, status in (({"code": "validation", "detail": "x", "field": "invite", "rule": "invite_required"}, 403),
                             ({"code": "rate_limited", "detail": "slow", "retry_after_ms": 1500}, 429),
                             ({"code": "session_expired", "detail": "x"}, 401)):
            await control(sim, "/route/next", {"method": "POST", "path": "/v1/auth/desktop/redeem",
                                               "status": status, "body": body})
            got_status, got, _ = await request(sim, "POST", "/auth/desktop/redeem", body={})
            assert (got_status, got) == (status, body)

    run(go())


def test_deny_and_control_approval_deliver_to_the_loopback_callback(sim):
    async def go():
        seen = []

        async def callback(request):
            seen.append(dict(request.query))
            return web.Response(text="Sign-in handoff received. Return to the app to finish.")

        app = web.Application()
        app.router.add_get("/callback", callback)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        try:
            _, challenge = proof()
            first = sign_in_query(challenge, port)
            await open_page(sim, first)
            status, result = await control(sim, "/sign-in/deny", {})
            assert status == 200 and result["callback_status"] == 200
            second = sign_in_query(challenge, port)
            await open_page(sim, second)
            status, result = await control(sim, "/sign-in/approve", {})
            assert status == 200 and result["callback_status"] == 200
            status, _ = await control(sim, "/sign-in/approve", {})
            assert status == 409  # nothing is waiting any more
        finally:
            await runner.cleanup()
        assert seen[0] == {"error": "access_denied", "state": first["state"]}
        assert set(seen[1]) == {"code", "state"} and seen[1]["state"] == second["state"]

    run(go())


@pytest.mark.parametrize("override", [
    {"code_challenge_method": "plain"},
    {"code_challenge": "short"},
    {"redirect_uri": "http://example.com:5/callback"},
    {"redirect_uri": "http://127.0.0.1:5/other"},
    {"device_name": " "},
    {"state": ""},
])
def test_sign_in_page_refuses_bad_requests(sim, override):
    async def go():
        _, challenge = proof()
        status, page = await open_page(sim, sign_in_query(challenge, **override))
        assert status == 400 and "refused" in page
        status, _ = await control(sim, "/sign-in/approve", {"deliver": False})
        assert status == 409

    run(go())
