// The bridges of the maker's limits: the exchange's size and fill limits, the exchange's loss and
// activity limits, and the read of the saved asset settings.
import type {
  AssetSettingsView,
  ExchangeRiskPolicy,
  ExchangeRiskView,
  MakerLossAction,
  MakerLossView,
} from "../model/limits";
import { call } from "./commands";
import { isInsideShell } from "./native";

export interface ExchangeRiskBridge {
  read(): Promise<ExchangeRiskView>;
  /** A compare-and-set write on `expectedPolicyVersion`; a null policy removes the limits. */
  save(accountId: string, expectedPolicyVersion: number, policy: ExchangeRiskPolicy | null): Promise<ExchangeRiskView>;
}

export interface LossBridge {
  action(action: MakerLossAction): Promise<MakerLossView>;
}

export interface AssetSettingsReader {
  view(): Promise<AssetSettingsView>;
}

export interface RiskBridges {
  exchangeRisk: ExchangeRiskBridge;
  loss: LossBridge;
  assetSettings: AssetSettingsReader;
}

/** What the loss bridge answers outside the desktop app, without asking anything. */
export const LOSS_OUTSIDE_SHELL: MakerLossView = {
  current: false,
  capability: null,
  settings: null,
  review: null,
  message: "Not available yet",
};

export const nativeRiskBridges: RiskBridges = {
  exchangeRisk: {
    read: () => call("get_exchange_maker_risk"),
    save: (accountId, expectedPolicyVersion, policy) =>
      call("save_exchange_maker_risk", { accountId, expectedPolicyVersion, policy }),
  },
  loss: {
    action: (action) =>
      isInsideShell() ? call("maker_loss_action", { action }) : Promise.resolve({ ...LOSS_OUTSIDE_SHELL }),
  },
  assetSettings: { view: () => call("asset_settings_view") },
};
