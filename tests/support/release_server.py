#!/usr/bin/python3
"""A download site for the updater's tests, on 127.0.0.1 over https.

At start, in a temporary folder, it makes a certificate authority and a certificate for 127.0.0.1,
a password-less minisign key pair and the release: the given file gzip-compressed and signed for
its version. Its first line of output is JSON: "manifest_url", "authority" (the authority's PEM
file), "public_key" (the updater's "pubkey" setting) and "control_url". It serves until SIGTERM.

  release_server.py --release FILE [--version 0.2.19] [--scenario NAME]

Scenarios: good; archive-changed (a byte of the archive changed after signing); other-key;
legacy (the legacy signature form); other-version (signed for another version); not-newer;
manifest-missing; manifest-not-json; manifest-too-large; manifest-no-platform; manifest-slow
(answers after 12 seconds); archive-http; archive-redirect; archive-too-large (announced past the
limit); archive-endless (no length announced, and no end).

GET <control_url>/manifest-requests answers {"count": n}, the manifest requests so far.
"""

import argparse
import asyncio
import base64
import gzip
import json
import os
import platform
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile

from aiohttp import web

SCENARIOS = [
    "good", "archive-changed", "other-key", "legacy", "other-version", "not-newer",
    "manifest-missing", "manifest-not-json", "manifest-too-large", "manifest-no-platform",
    "manifest-slow", "archive-http", "archive-redirect", "archive-too-large", "archive-endless",
]
ARCHIVE_LIMIT = 256 << 20


def run(*command, **options):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, **options)


def make_certificates(folder):
    authority_key = os.path.join(folder, "authority.key")
    authority = os.path.join(folder, "authority.pem")
    key = os.path.join(folder, "server.key")
    request = os.path.join(folder, "server.csr")
    certificate = os.path.join(folder, "server.pem")
    extensions = os.path.join(folder, "server.ext")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", authority_key, "-out", authority, "-days", "2",
        "-subj", "/CN=Release test authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", authority, "-CAkey", authority_key,
        "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile", extensions)
    return authority, certificate, key


def make_key_pair(folder, name):
    public = os.path.join(folder, name + ".pub")
    secret = os.path.join(folder, name + ".key")
    run("minisign", "-G", "-W", "-p", public, "-s", secret)
    return public, secret


def sign(secret, archive, version, legacy=False):
    signature = archive + ".minisig"
    command = ["minisign", "-S", "-s", secret, "-m", archive, "-x", signature,
               "-t", "version:" + version]
    if legacy:
        command.append("-l")
    run(*command)
    with open(signature, "rb") as f:
        return f.read()


def machine_platform():
    machine = platform.machine()
    return "linux-aarch64" if machine in ("aarch64", "arm64") else "linux-x86_64"


class Site:
    def __init__(self, scenario, version, archive, signature):
        self.scenario = scenario
        self.version = version
        self.archive = archive
        self.signature = signature
        self.manifest_requests = 0
        self.base = ""
        self.http_base = ""

    def manifest(self):
        entry = {"url": self.base + "/downloads/desktop/release.gz",
                 "signature": base64.b64encode(self.signature).decode()}
        if self.scenario == "archive-http":
            entry["url"] = self.http_base + "/downloads/desktop/release.gz"
        if self.scenario == "archive-redirect":
            entry["url"] = self.base + "/downloads/desktop/moved.gz"
        if self.scenario == "archive-too-large":
            entry["url"] = self.base + "/downloads/desktop/huge.gz"
        if self.scenario == "archive-endless":
            entry["url"] = self.base + "/downloads/desktop/endless.gz"
        platforms = {"linux-riscv64": {"url": entry["url"], "signature": entry["signature"]}}
        if self.scenario != "manifest-no-platform":
            platforms[machine_platform()] = entry
        document = {"version": self.version, "notes": "Fixes.", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": platforms}
        if self.scenario == "manifest-too-large":
            document["notes"] = "x" * (70 * 1024)
        return document

    async def on_manifest(self, request):
        self.manifest_requests += 1
        if self.scenario == "manifest-missing":
            return web.Response(status=404, text="not found")
        if self.scenario == "manifest-not-json":
            return web.Response(text="<html>maintenance</html>", content_type="text/html")
        if self.scenario == "manifest-slow":
            await asyncio.sleep(12)
        return web.json_response(self.manifest())

    async def on_archive(self, request):
        return web.Response(body=self.archive, content_type="application/gzip")

    async def on_moved(self, request):
        raise web.HTTPFound(self.base + "/downloads/desktop/release.gz")

    async def on_huge(self, request):
        response = web.StreamResponse(headers={"Content-Type": "application/gzip"})
        response.content_length = ARCHIVE_LIMIT + 1
        await response.prepare(request)
        chunk = bytes(1 << 20)
        sent = 0
        try:
            while sent < ARCHIVE_LIMIT + 1:
                piece = chunk[:min(len(chunk), ARCHIVE_LIMIT + 1 - sent)]
                await response.write(piece)
                sent += len(piece)
        except (ConnectionError, asyncio.CancelledError):
            pass
        return response

    async def on_endless(self, request):
        response = web.StreamResponse(headers={"Content-Type": "application/gzip"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        chunk = bytes(1 << 20)
        try:
            # Until the client goes away, which the loop learns only when it gets a turn: a write
            # to a lost connection neither fails nor waits.
            while request.transport is not None and not request.transport.is_closing():
                await response.write(chunk)
                await asyncio.sleep(0)
        except (ConnectionError, asyncio.CancelledError):
            pass
        return response

    async def on_count(self, request):
        return web.json_response({"count": self.manifest_requests})


async def serve(arguments):
    folder = tempfile.mkdtemp(prefix="release-server-")
    try:
        authority, certificate, key = make_certificates(folder)
        public, secret = make_key_pair(folder, "release")
        archive_path = os.path.join(folder, "release.gz")
        with open(arguments.release, "rb") as f, open(archive_path, "wb") as out:
            out.write(gzip.compress(f.read()))
        announced = arguments.version
        if arguments.scenario == "not-newer":
            announced = "0.2.18"
        signed_for = "0.2.20" if arguments.scenario == "other-version" else announced
        signer = secret
        if arguments.scenario == "other-key":
            _, signer = make_key_pair(folder, "other")
        signature = sign(signer, archive_path, signed_for, legacy=arguments.scenario == "legacy")
        with open(archive_path, "rb") as f:
            archive = bytearray(f.read())
        if arguments.scenario == "archive-changed":
            archive[len(archive) // 2] ^= 0x01
        with open(public, "rb") as f:
            public_key = base64.b64encode(f.read()).decode()

        site = Site(arguments.scenario, announced, bytes(archive), signature)
        app = web.Application()
        app.router.add_get("/downloads/desktop/latest.json", site.on_manifest)
        app.router.add_get("/downloads/desktop/release.gz", site.on_archive)
        app.router.add_get("/downloads/desktop/moved.gz", site.on_moved)
        app.router.add_get("/downloads/desktop/huge.gz", site.on_huge)
        app.router.add_get("/downloads/desktop/endless.gz", site.on_endless)
        app.router.add_get("/control/manifest-requests", site.on_count)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(certificate, key)
        secure = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await secure.start()
        plain = web.TCPSite(runner, "127.0.0.1", 0)
        await plain.start()
        port = secure._server.sockets[0].getsockname()[1]
        plain_port = plain._server.sockets[0].getsockname()[1]
        site.base = f"https://127.0.0.1:{port}"
        site.http_base = f"http://127.0.0.1:{plain_port}"
        print(json.dumps({"manifest_url": site.base + "/downloads/desktop/latest.json",
                          "authority": authority, "public_key": public_key,
                          "control_url": site.base + "/control"}), flush=True)

        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(number, stop.set)
        await stop.wait()
        await runner.cleanup()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", required=True)
    parser.add_argument("--version", default="0.2.19")
    parser.add_argument("--scenario", default="good", choices=SCENARIOS)
    arguments = parser.parse_args()
    asyncio.run(serve(arguments))
    return 0


if __name__ == "__main__":
    sys.exit(main())
