// The asset settings bridge and the Make bridge the Markets screen works through.
import { call } from "../bridge/commands";
import { createMakeBridge, type MakeBridge } from "../make/MakeBridge";
import type {
  ApplyAssetSettingsRequest,
  AssetSettingsReview,
  AssetSettingsView,
  SavedAssetSettings,
} from "../model/limits";

export interface AssetSettingsBridge {
  view(): Promise<AssetSettingsView>;
  review(accountId: string, draft: SavedAssetSettings): Promise<AssetSettingsReview>;
  apply(request: ApplyAssetSettingsRequest): Promise<AssetSettingsView>;
  acknowledge(accountId: string, expectedRevision: number): Promise<SavedAssetSettings>;
}

export interface MarketsBridges {
  assetSettings: AssetSettingsBridge;
  /** The Make bridge of the view's account. */
  make(accountId: string): MakeBridge;
}

export const nativeMarketsBridges: MarketsBridges = {
  assetSettings: {
    view: () => call("asset_settings_view"),
    review: (accountId, draft) => call("review_asset_settings", { accountId, draft }),
    apply: (request) => call("apply_asset_settings", { request }),
    acknowledge: (accountId, expectedRevision) => call("acknowledge_asset_migration", { accountId, expectedRevision }),
  },
  make: (accountId) => createMakeBridge(accountId),
};
