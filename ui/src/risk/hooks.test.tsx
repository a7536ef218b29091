import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AssetSettingsReader } from "../bridge/risk";
import type { AssetSettingsView } from "../model/limits";
import { testRoot } from "../test/dom";
import { useAssetSettingsView } from "./hooks";

const dom = testRoot();

function settingsOf(accountId: string): AssetSettingsView {
  return {
    accountId,
    preferences: {
      schemaVersion: 2,
      revision: 1,
      quoteSheetsMode: "selected",
      assets: {},
      newAssetMaxSize: "10",
      newCustomAssetMaxSize: "10",
      needsCapReview: [],
      observedAssets: [],
      delistedAssets: [],
      migrationAcknowledged: true,
    },
    make: null,
    agent: null,
    catalog: [],
    withdrawnByYou: [],
  };
}

let shown: AssetSettingsView | undefined;
function Probe(props: { reader: AssetSettingsReader; active: boolean; account: string; revision: number; tradable: string[] }) {
  shown = useAssetSettingsView(props.reader, props.active, props.account, props.revision, props.tradable);
  return null;
}

const settle = () => act(async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
});

describe("the asset settings read", () => {
  it("reads once per account, workflow revision and tradable list while shown", async () => {
    const view = vi.fn(async () => settingsOf("a1"));
    const reader = { view };
    const tradable = ["BTCUSDT"];
    const draw = (active: boolean, revision: number, list = tradable) =>
      dom.render(<Probe reader={reader} active={active} account="a1" revision={revision} tradable={list} />);

    draw(false, 1);
    expect(view).not.toHaveBeenCalled();
    draw(true, 1);
    await settle();
    draw(true, 1);
    draw(false, 1);
    draw(true, 1);
    await settle();
    expect(view).toHaveBeenCalledTimes(1);
    expect(shown?.accountId).toBe("a1");
    draw(true, 2);
    draw(true, 2, ["BTCUSDT", "ETHUSDT"]);
    await settle();
    expect(view).toHaveBeenCalledTimes(3);
  });

  it("ignores another account's view and is left without one after a failure", async () => {
    const view = vi.fn<() => Promise<AssetSettingsView>>(async () => settingsOf("a2"));
    const reader = { view };
    dom.render(<Probe reader={reader} active account="a1" revision={1} tradable={[]} />);
    await settle();
    expect(shown).toBeUndefined();
    view.mockImplementation(async () => settingsOf("a1"));
    dom.render(<Probe reader={reader} active account="a1" revision={2} tradable={[]} />);
    await settle();
    expect(shown?.accountId).toBe("a1");
    view.mockImplementation(() => Promise.reject("Command asset_settings_view is not available in this build"));
    dom.render(<Probe reader={reader} active account="a1" revision={3} tradable={[]} />);
    await settle();
    expect(shown).toBeUndefined();
  });

  it("a read dropped by leaving the screen is made again on return", async () => {
    let answer: (value: AssetSettingsView) => void = () => {};
    const view = vi.fn(() => new Promise<AssetSettingsView>((resolve) => (answer = resolve)));
    const reader = { view };
    const tradable: string[] = [];
    dom.render(<Probe reader={reader} active account="a1" revision={1} tradable={tradable} />);
    dom.render(<Probe reader={reader} active={false} account="a1" revision={1} tradable={tradable} />);
    answer(settingsOf("a1"));
    await settle();
    dom.render(<Probe reader={reader} active account="a1" revision={1} tradable={tradable} />);
    expect(view).toHaveBeenCalledTimes(2);
  });
});
