// A routed offer read as the Take lane reads a structure: the exchange sends the same contract
// record (structure and computed bounds) to both sides, so the inbox shows it with the Take
// structure card and payoff section. The Make snapshot's assets become the asset views those read
// for ticks. Both are kept per record object, so a redraw with the same snapshot reuses them and
// the memoised card and payoff skip their work.
import type { Block, Contract, Structure, TakeAssetView } from "../../take/types";
import type { MakeAsset, RoutedOffer } from "../types";

const contracts = new WeakMap<RoutedOffer, Contract>();
const assetViews = new WeakMap<readonly MakeAsset[], TakeAssetView[]>();

/** The offer's contract as the Take structure card reads it; its structure is the offer's own. */
export function offerContract(offer: RoutedOffer): Contract {
  const held = contracts.get(offer);
  if (held) return held;
  const { structure, computed } = offer.contract;
  const mapped: Structure = {
    version: structure.version ?? "structure/v1",
    size: structure.size,
    expiry: structure.expiry,
    assets: structure.assets.map(({ asset, source, settlement }) => ({ asset, source, settlement })),
    payoff: { sum: structure.payoff.sum as Block[] },
  };
  const contract: Contract = { structure: mapped, computed: computed ? { ...computed } : null };
  contracts.set(offer, contract);
  return contract;
}

/** The Make snapshot's assets as Take asset views: the same context, the tick under its Take name. */
export function takeAssetViews(assets: readonly MakeAsset[]): TakeAssetView[] {
  const held = assetViews.get(assets);
  if (held) return held;
  const views = assets.map(({ context, tickSize }) => ({ context: { ...context }, tick_size: tickSize }));
  assetViews.set(assets, views);
  return views;
}
