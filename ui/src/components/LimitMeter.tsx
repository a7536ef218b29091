import { ExactDecimal } from "../format/decimal";
import { formatUsdCents } from "../format/money";
import { Money, moneyText } from "./Money";

function decimalOf(text: string): ExactDecimal | undefined {
  const trimmed = text.trim().replaceAll(",", "").replace("−", "-");
  const negative = trimmed.startsWith("-");
  const parsed = ExactDecimal.tryParse(negative || trimmed.startsWith("+") ? trimmed.slice(1) : trimmed);
  return parsed && negative ? ExactDecimal.zero.sub(parsed) : parsed;
}

/** Tenths of a percent of the limit used, computed exactly and clamped to 0..1000. */
export function meterFill(used: string, limit: string): number {
  const u = decimalOf(used) ?? ExactDecimal.zero;
  const l = decimalOf(limit) ?? ExactDecimal.zero;
  if (l.cmp(ExactDecimal.zero) <= 0) return u.cmp(ExactDecimal.zero) > 0 ? 1000 : 0;
  const tenths = u.mul(new ExactDecimal(1000n)).div(l);
  const whole = Number(tenths.text(0));
  return Math.min(1000, Math.max(0, whole));
}

export function LimitMeter({ label, used, limit, headroom }: { label: string; used: string; limit: string; headroom: string }) {
  const room = decimalOf(headroom);
  const over = !!room && room.cmp(ExactDecimal.zero) < 0;
  const fill = meterFill(used, limit);
  const overBy = room ? formatUsdCents(ExactDecimal.zero.sub(room).text(18).replace("−", "-")) : "";
  return (
    <div className="make-limit" data-over={over ? "true" : "false"}>
      <div className="make-limit-heading">
        <span>{label}</span>
        <span>
          <Money value={used} /> / <Money value={limit} />
        </span>
      </div>
      <div
        className="make-limit-bar"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={fill / 10}
        aria-valuetext={`${used} USD reserved or exposed against ${limit} USD limit; ${headroom} USD headroom`}
      >
        <span style={{ width: `${fill / 10}%` }} />
        {over ? <span className="make-limit-overflow" aria-hidden="true" /> : null}
      </div>
      <p className="make-limit-caption">
        {over ? (
          <>
            <span aria-hidden="true">!</span> Over by {overBy === "$0.00" ? "less than $0.01" : overBy}
          </>
        ) : (
          <>Headroom {moneyText(headroom, true)}</>
        )}
      </p>
    </div>
  );
}
