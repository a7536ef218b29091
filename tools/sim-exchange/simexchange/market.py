"""The simulated market: five assets whose prices follow a seeded random walk, one-minute closes,
and the simulated clock that every page and frame is stamped with."""

import math
import time
from decimal import Decimal

MINUTE = 60_000
DAY = 86_400_000
YEAR_MS = 365 * DAY
SAFE_MAX = 9007199254740991
GRID = ("1m", "5m", "15m", "1h", "4h", "1d")  # the sheet's volatility horizons, in grid order

# symbol, source, settlement rule, quote currency, tick size, decimals, starting price, annual vol
ASSETS = [
    ("BTCUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T", "USDT", "0.01", 2, 64000.0, 0.55),
    ("ETHUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T", "USDT", "0.01", 2, 3200.0, 0.65),
    ("SOLUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T", "USDT", "0.001", 3, 145.0, 0.8),
    ("XRPUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T", "USDT", "0.0001", 4, 0.52, 0.7),
    ("ANTUSD", "hyperliquid-xyz-perp", "hyperliquid_xyz_perp_1m_candle_close_ending_at_T", "USD",
     "0.001", 3, 12.5, 0.9),
]
SYMBOLS = [a[0] for a in ASSETS]
INFO = {a[0]: a for a in ASSETS}
HISTORY_MINUTES = 3 * 1440 + 120  # closes kept behind the present


class Clock:
    """Wall time plus an offset that the control port advances; never goes backwards."""

    def __init__(self, offset_ms=0):
        self.offset_ms = offset_ms
        self.last = 0

    def now(self):
        value = int(time.time() * 1000) + self.offset_ms
        if value < self.last:
            value = self.last
        self.last = value
        return value

    def advance(self, ms):
        self.offset_ms += ms
        return self.now()


def fmt_price(symbol, value):
    decimals = INFO[symbol][5]
    text = f"{max(value, 10 ** -decimals):.{decimals}f}"
    return text


def source_of(symbol):
    return INFO[symbol][1]


class Market:
    def __init__(self, rng, prices=None):
        self.rng = rng
        self.prices = dict(prices) if prices else {a[0]: a[6] for a in ASSETS}
        self.closes = {s: {} for s in SYMBOLS}  # symbol -> minute index (end_time / 60000) -> text
        self.halted = set()
        self.halted_since = {}
        self.t = None  # sim time of self.prices

    def sigma_per_ms(self, symbol):
        return INFO[symbol][7] / math.sqrt(YEAR_MS)

    def _move(self, symbol, dt_ms, price):
        if dt_ms <= 0 or symbol in self.halted:
            return price
        sigma = self.sigma_per_ms(symbol) * math.sqrt(dt_ms)
        return price * math.exp(sigma * self.rng.gauss(0.0, 1.0) - 0.5 * sigma * sigma)

    def seed_history(self, now):
        """Closes for the minutes behind `now`, walked backwards from today's prices."""
        self.t = now
        last_end = (now // MINUTE) * MINUTE
        for symbol in SYMBOLS:
            price = self.prices[symbol]
            for k in range(HISTORY_MINUTES):
                end = last_end - k * MINUTE
                self.closes[symbol][end // MINUTE] = fmt_price(symbol, price)
                price = self._move(symbol, MINUTE, price)

    def advance_to(self, now):
        """Moves prices to `now`; returns the minute ends (ms) whose candles closed on the way."""
        closed = []
        if self.t is None:
            self.seed_history(now)
            return closed
        t = self.t
        next_end = (t // MINUTE + 1) * MINUTE
        while next_end <= now:
            for symbol in SYMBOLS:
                self.prices[symbol] = self._move(symbol, next_end - t, self.prices[symbol])
                self.closes[symbol][next_end // MINUTE] = fmt_price(symbol, self.prices[symbol])
            closed.append(next_end)
            t = next_end
            next_end += MINUTE
        for symbol in SYMBOLS:
            self.prices[symbol] = self._move(symbol, now - t, self.prices[symbol])
        self.t = now
        if closed:
            floor = closed[-1] // MINUTE - HISTORY_MINUTES
            for symbol in SYMBOLS:
                for m in [m for m in self.closes[symbol] if m < floor]:
                    del self.closes[symbol][m]
        return closed

    def price_text(self, symbol):
        return fmt_price(symbol, self.prices[symbol])

    def close_at(self, symbol, end_ms):
        return self.closes[symbol].get(end_ms // MINUTE)

    def candles(self, symbol, now, limit):
        """The newest `limit` completed one-minute candles, oldest first."""
        last = now // MINUTE
        out = []
        for m in range(last - limit + 1, last + 1):
            close = self.closes[symbol].get(m)
            if close is None:
                continue
            out.append({"source": source_of(symbol), "asset": symbol, "open_time": (m - 1) * MINUTE,
                        "end_time": m * MINUTE, "close": close})
        return out

    def tick_size(self, symbol):
        return INFO[symbol][4]

    def round_to_tick(self, symbol, value):
        tick = Decimal(INFO[symbol][4])
        steps = (Decimal(repr(value)) / tick).to_integral_value()
        if steps < 1:
            steps = Decimal(1)
        return str((steps * tick).quantize(tick))


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def fair_probability(spot, strike, vol, t_ms, above):
    """Probability that the close at expiry is at or above (or at or below) the strike."""
    t = max(t_ms, 1) / YEAR_MS
    s = vol * math.sqrt(t)
    d2 = (math.log(spot / strike) - 0.5 * s * s) / s if s > 0 else (math.inf if spot >= strike else -math.inf)
    p = normal_cdf(d2)
    return p if above else 1.0 - p


def utc_day(ms):
    return time.strftime("%Y-%m-%d", time.gmtime(ms // 1000))
