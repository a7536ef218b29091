import { formatUsdCents, NOT_AVAILABLE } from "../format/money";

/** Text of a money value; with `signed`, a plus sign in front of positive amounts. */
export function moneyText(value: string | number | null | undefined, signed = false): string {
  const text = formatUsdCents(value);
  if (!signed || text === "$0.00" || text === NOT_AVAILABLE || /^[+−-]/.test(text)) return text;
  return "+" + text;
}

export function Money({ value, signed = false }: { value: string | number | null | undefined; signed?: boolean }) {
  return <span className="make-money">{moneyText(value, signed)}</span>;
}
