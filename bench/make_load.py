#!/usr/bin/python3
"""The load phase of bench/make_load.sh: with the application's Make lane live in automatic mode
against the simulated exchange, routes BTC digitals at a fixed rate for a while, then leaves the
lane quiet, and prints one JSON object with the figures of the run.

What it measures, and from where:
- offers, quoted, missed, and the latency from an offer's creation to the arrival of our first
  quote on it, from the exchange's own clock (its creation stamp, its receive stamps);
- updates per quoted RFQ and HTTP requests per second, from the requests the exchange received;
- durable writes per second: files renamed into the Make folder (the atomic writes' last step),
  seen through inotify, which costs the application nothing;
- CPU (the application's own process, in % of one core) over the routing time;
- resident memory of the application's process: at the first offer, its peak, and at the end of
  the quiet time.
Requests closed by the exchange while our quote on them is updated are armed through the control
port at even intervals; the figures say how many such races happened."""

import argparse
import ctypes
import http.client
import json
import os
import random
import select
import struct
import threading
import time
from urllib.parse import urlsplit

MINUTE = 60_000
IN_MOVED_TO, IN_CREATE, IN_ISDIR, IN_Q_OVERFLOW = 0x80, 0x100, 0x40000000, 0x4000


class Control:
    """The simulated exchange's control port over one kept-alive connection."""

    def __init__(self, url):
        parts = urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.conn = None

    def call(self, method, path, body=None):
        # A busy machine can hold the simulator back for a while: reads are asked again once.
        for attempt in (1, 2) if method == "GET" else (2,):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
                data = None if body is None else json.dumps(body)
                self.conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
                answer = self.conn.getresponse()
                text = answer.read()
                if answer.status != 200:
                    raise RuntimeError(f"control {method} {path} answered {answer.status}: {text[:200]!r}")
                return json.loads(text)
            except (http.client.HTTPException, OSError):
                self.conn = None
                if attempt == 2:
                    raise


class Renames:
    """Counts files renamed into a folder tree (new sub-folders are watched as they come)."""

    def __init__(self, root):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.dirs = {}
        self.count = 0
        self.overflowed = False
        self.stop = False
        for folder, _, _ in os.walk(root):
            self.watch(folder)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def watch(self, folder):
        wd = self.libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO | IN_CREATE)
        if wd >= 0:
            self.dirs[wd] = folder

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            at = 0
            while at < len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode("utf-8", "replace")
                at += 16 + length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                elif mask & IN_CREATE and mask & IN_ISDIR and wd in self.dirs:
                    self.watch(os.path.join(self.dirs[wd], name))
                elif mask & IN_MOVED_TO:
                    self.count += 1


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--control", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--make-dir", required=True)
    parser.add_argument("--rate", type=float, required=True, help="offers a minute")
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--quiet", type=int, default=60)
    parser.add_argument("--window", type=int, default=15, help="each request's quote window, in s")
    parser.add_argument("--races", type=int, default=3)
    parser.add_argument("--strike", required=True, help="the digitals' strike (BTC near the money)")
    args = parser.parse_args()

    control = Control(args.control)
    pid = args.pid
    rng = random.Random(7)
    renames = Renames(args.make_dir)
    rss = []  # (monotonic s, KiB)
    stop_sampling = threading.Event()

    def sample():
        while not stop_sampling.is_set():
            rss.append((time.monotonic(), rss_kib(pid)))
            stop_sampling.wait(0.5)

    sampler = threading.Thread(target=sample, daemon=True)
    received, last_seq = [], [0]

    def read_received():
        for e in control.call("GET", f"/received?since={last_seq[0]}")["received"]:
            last_seq[0] = max(last_seq[0], e["seq"])
            if e.get("channel") == "http":
                received.append((e["at"], e["method"], e["path"].split("?", 1)[0]))

    read_received()
    received.clear()
    offset = control.call("GET", "/status")["now"] - int(time.time() * 1000)
    offers = {}  # rfq id -> creation stamp (exchange ms)
    interval = 60.0 / args.rate
    count = int(args.seconds / interval)
    race_at = {int(count * (k + 1) / (args.races + 1)) for k in range(args.races)} if count else set()
    hz = os.sysconf("SC_CLK_TCK")

    rss_start = rss_kib(pid)
    sampler.start()
    renames_start, cpu_start, started = renames.count, cpu_ticks(pid), time.monotonic()
    next_read = started + 2
    for i in range(count):
        due = started + i * interval
        while True:
            now = time.monotonic()
            if now >= due:
                break
            if now >= next_read:
                read_received()
                next_read = now + 2
            time.sleep(min(due - now, 0.05))
        if i in race_at:
            control.call("POST", "/custom/close-on-update", {"count": 1})
        exchange_now = int(time.time() * 1000) + offset
        structure = {"version": "structure/v1", "expiry": (exchange_now + 20 * MINUTE) // MINUTE * MINUTE + MINUTE,
                     "size": "1",
                     "assets": [{"asset": "BTCUSDT", "source": "binance-spot",
                                 "settlement": "spot_1m_candle_close_ending_at_T"}],
                     "payoff": {"sum": [{"kind": "digital", "asset": "BTCUSDT",
                                         "direction": rng.choice(["above", "below"]), "strike": args.strike,
                                         "payout_usd": "10"}]}}
        made = control.call("POST", "/custom/offer", {"structure": structure, "side": rng.choice(["buy", "sell"]),
                                                       "window_s": args.window})
        if made["routed"]:
            offers[made["rfq_id"]] = made["offer"]["window_ends_at"] - args.window * 1000
    load_end = max(time.monotonic(), started + args.seconds)
    while time.monotonic() < load_end:
        time.sleep(0.05)
    elapsed = time.monotonic() - started
    cpu = 100.0 * (cpu_ticks(pid) - cpu_start) / hz / elapsed
    writes = (renames.count - renames_start) / elapsed
    read_received()
    load_received = len(received)
    control.call("POST", "/custom/close-on-update", {"count": 0})

    # The quiet time: no new offer; the last windows end and the lane settles (or, with long
    # windows, its quotes stay live while the market ticks).
    quiet_start, quiet_cpu_start = time.monotonic(), cpu_ticks(pid)
    quiet_end = quiet_start + args.quiet
    while time.monotonic() < quiet_end:
        time.sleep(min(2.0, max(0.0, quiet_end - time.monotonic())))
        read_received()
    quiet_elapsed = max(1e-3, time.monotonic() - quiet_start)
    quiet_cpu = 100.0 * (cpu_ticks(pid) - quiet_cpu_start) / hz / quiet_elapsed
    quiet_received = len(received) - load_received
    stop_sampling.set()
    sampler.join()
    rss_after = rss_kib(pid)
    renames.stop = True

    rfqs = {r["rfq_id"]: r for r in control.call("GET", "/custom/rfqs")["rfqs"] if r["rfq_id"] in offers}
    first_quote, updates = {}, {}
    for at, method, path in received:
        parts = path.split("/")  # /v1/custom-rfqs/{rfq}/quotes[/{quote}]
        if len(parts) < 5 or parts[2] != "custom-rfqs" or parts[3] not in offers or parts[4] != "quotes":
            continue
        if method == "POST" and len(parts) == 5:
            first_quote.setdefault(parts[3], at)
        elif method == "PUT" and len(parts) == 6:
            updates[parts[3]] = updates.get(parts[3], 0) + 1
    quoted = [r for r in offers if any(q["maker"] == "self" for q in rfqs.get(r, {}).get("quotes", []))]
    latency = [first_quote[r] - offers[r] for r in quoted if r in first_quote]
    races = sum(1 for r in rfqs.values() if r["status"] == "cancelled")
    peak = max([k for _, k in rss] + [rss_start, rss_after])
    print(json.dumps({
        "rate": args.rate, "seconds": round(elapsed, 1), "offers": len(offers), "quoted": len(quoted),
        "missed": len(offers) - len(quoted),
        "latency_ms": {"median": percentile(latency, 50), "p95": percentile(latency, 95),
                       "max": max(latency, default=None)},
        "cpu_percent": round(cpu, 1), "durable_writes_per_s": round(writes, 1),
        "inotify_overflowed": renames.overflowed,
        "http_per_s": round(load_received / elapsed, 1),
        "quiet_cpu_percent": round(quiet_cpu, 1), "quiet_http_per_s": round(quiet_received / quiet_elapsed, 1),
        "updates_per_quoted": round(sum(updates.get(r, 0) for r in quoted) / len(quoted), 2) if quoted else None,
        "races": races, "races_armed": len(race_at),
        "rss_mib": {"start": round(rss_start / 1024, 1), "peak": round(peak / 1024, 1),
                    "after_quiet": round(rss_after / 1024, 1)},
        "quiet_s": args.quiet}), flush=True)


if __name__ == "__main__":
    main()
