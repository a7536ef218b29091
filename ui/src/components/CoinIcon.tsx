import btc from "../assets/icons/btc.svg";
import eth from "../assets/icons/eth.svg";
import sol from "../assets/icons/sol.svg";
import xrp from "../assets/icons/xrp.svg";
import ant from "../assets/icons/ant.svg";
import { shortName } from "../format/assets";

const ICONS: Readonly<Record<string, string>> = {
  BTCUSDT: btc,
  ETHUSDT: eth,
  SOLUSDT: sol,
  XRPUSDT: xrp,
  ANTUSD: ant,
};

/** The asset's icon, or its first letter in a plain disc. */
export function CoinIcon({ symbol }: { symbol: string }) {
  const icon = ICONS[symbol];
  if (icon) return <img className="coin-icon" src={icon} width={20} height={20} alt="" aria-hidden="true" />;
  return (
    <span className="coin-icon generic-coin" aria-hidden="true">
      {shortName(symbol).charAt(0)}
    </span>
  );
}
