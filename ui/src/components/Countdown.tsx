const RADIUS = 21;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

/** A ring that empties as the remaining time runs out. */
export function Countdown({
  remaining,
  duration,
  label = "Quote validity",
}: {
  remaining: number | null | undefined;
  duration: number;
  label?: string;
}) {
  const known = typeof remaining === "number" && Number.isFinite(remaining);
  const seconds = known ? Math.max(0, Math.ceil(remaining / 1000)) : undefined;
  const fraction = known && duration > 0 ? Math.min(1, Math.max(0, remaining / duration)) : 0;
  const expired = seconds === 0;
  return (
    <div
      className={expired ? "make-countdown is-expired" : "make-countdown"}
      role="img"
      aria-label={seconds === undefined ? "Time unavailable" : `${label}: ${seconds} s left`}
    >
      <svg width={48} height={48} viewBox="0 0 48 48" aria-hidden="true">
        <circle className="make-ring-track" cx={24} cy={24} r={RADIUS} fill="none" />
        <circle
          className="make-ring-value"
          cx={24}
          cy={24}
          r={RADIUS}
          fill="none"
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE * (1 - fraction)}
          transform="rotate(-90 24 24)"
        />
      </svg>
      <span className="make-countdown-text" aria-hidden="true">
        <strong>{seconds === undefined ? "?" : seconds}</strong>
        <small>{seconds === undefined ? "time" : "s left"}</small>
      </span>
    </div>
  );
}
