"""Command line: starts the simulated exchange and prints its addresses as one JSON line."""

import argparse
import asyncio
import json
import os
import signal
import sys

from aiohttp import web

from .server import Simulator

HOST = "127.0.0.1"


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="sim-exchange", description=__doc__)
    parser.add_argument("--port", type=int, default=0, help="exchange port (0: any free port)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: any free port)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the market and the account")
    parser.add_argument("--state", help="file that keeps keys, the account and its event log")
    parser.add_argument("--taker-per-minute", type=float, default=1.0,
                        help="average simulated taker trades per simulated minute (0: none)")
    parser.add_argument("--custom-rfqs-per-minute", type=float, default=2.0,
                        help="average custom RFQs of simulated requesters per simulated minute (0: none)")
    args = parser.parse_args(argv)
    for name in ("port", "control_port"):
        if not 0 <= getattr(args, name) <= 65535:
            parser.error(f"--{name.replace('_', '-')} must lie from 0 to 65535")
    return args


async def serve(args):
    sim = Simulator(seed=args.seed, state_path=args.state, taker_per_minute=args.taker_per_minute,
                    custom_rfqs_per_minute=args.custom_rfqs_per_minute)
    runner = web.AppRunner(sim.http_app(), access_log=None, handle_signals=False)
    control = web.AppRunner(sim.control_app(), access_log=None, handle_signals=False)
    await runner.setup()
    await control.setup()
    site = web.TCPSite(runner, HOST, args.port, shutdown_timeout=0.2, reuse_address=True)
    control_site = web.TCPSite(control, HOST, args.control_port, shutdown_timeout=0.2, reuse_address=True)
    await site.start()
    await control_site.start()
    port = runner.addresses[0][1]
    control_port = control.addresses[0][1]
    print(json.dumps({"EXCHANGE_HTTP_URL": f"http://{HOST}:{port}/v1",
                      "EXCHANGE_WS_URL": f"ws://{HOST}:{port}/v1/ws",
                      "SIGN_IN_URL": f"http://{HOST}:{port}/desktop/sign-in",
                      "CONTROL_URL": f"http://{HOST}:{control_port}"}), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    market = loop.create_task(sim.run_market())
    await stop.wait()
    # Leave within a second whatever the peers do.
    loop.call_later(0.9, os._exit, 0)
    market.cancel()
    sim.engine.save()
    for conn in list(sim.connections):
        try:
            await asyncio.wait_for(conn.ws.close(code=1001, message=b"shutdown"), 0.2)
        except (asyncio.TimeoutError, ConnectionError, RuntimeError):
            pass
    await asyncio.wait_for(asyncio.gather(runner.cleanup(), control.cleanup()), 0.5)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        asyncio.run(serve(args))
    except OSError as e:
        print(f"sim-exchange: {e.strerror or e}", file=sys.stderr)
        return 1
    except asyncio.TimeoutError:
        pass
    return 0
