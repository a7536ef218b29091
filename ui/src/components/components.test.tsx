import { act } from "react";
import { describe, expect, it } from "vitest";
import { testRoot } from "../test/dom";
import { Countdown } from "./Countdown";
import { InfoPopover, placeNote } from "./InfoPopover";
import { LimitMeter, meterFill } from "./LimitMeter";
import { moneyText } from "./Money";
import { CoinIcon } from "./CoinIcon";

const dom = testRoot();

const render = dom.render;

describe("Money", () => {
  it.each([
    ["12.5", false, "$12.50"],
    ["12.5", true, "+$12.50"],
    ["-1", true, "−$1.00"],
    ["+1", true, "+$1.00"],
    ["0.001", true, "$0.00"],
    ["x", true, "Not available"],
  ])("%s signed %s reads %s", (value, signed, text) => {
    expect(moneyText(value, signed)).toBe(text);
  });
});

describe("LimitMeter", () => {
  it.each([
    ["5", "0", 1000],
    ["0", "0", 0],
    ["-1", "0", 0],
    ["25", "100", 250],
    ["150", "100", 1000],
    ["1", "3", 333],
  ])("used %s of %s fills %s tenths", (used, limit, fill) => {
    expect(meterFill(used, limit)).toBe(fill);
  });

  it("an over meter says by how much, at least a cent", () => {
    render(<LimitMeter label="Daily loss" used="5" limit="0" headroom="-0.001" />);
    const meter = dom.host.querySelector(".make-limit")!;
    expect(meter.getAttribute("data-over")).toBe("true");
    expect(meter.querySelector(".make-limit-caption")!.textContent).toBe("! Over by less than $0.01");
    expect(meter.querySelector<HTMLElement>(".make-limit-bar > span")!.style.width).toBe("100%");
    expect(meter.querySelector("[role=meter]")!.getAttribute("aria-valuetext")).toBe(
      "5 USD reserved or exposed against 0 USD limit; -0.001 USD headroom",
    );
  });

  it("a meter with headroom shows it signed", () => {
    render(<LimitMeter label="Daily loss" used="25" limit="100" headroom="75" />);
    expect(dom.host.querySelector(".make-limit-caption")!.textContent).toBe("Headroom +$75.00");
    expect(dom.host.querySelector(".make-limit")!.getAttribute("data-over")).toBe("false");
  });
});

describe("Countdown", () => {
  it.each([
    [4200, 10000, "Quote validity: 5 s left", false],
    [0, 10000, "Quote validity: 0 s left", true],
    [-50, 10000, "Quote validity: 0 s left", true],
    [undefined, 10000, "Time unavailable", false],
  ])("%s ms left reads %s", (remaining, duration, label, expired) => {
    render(<Countdown remaining={remaining} duration={duration} />);
    const element = dom.host.querySelector(".make-countdown")!;
    expect(element.getAttribute("aria-label")).toBe(label);
    expect(element.classList.contains("is-expired")).toBe(expired);
  });
});

describe("CoinIcon", () => {
  it("shows a known asset's icon and a letter for others", () => {
    render(
      <>
        <CoinIcon symbol="BTCUSDT" />
        <CoinIcon symbol="DOGEUSDT" />
      </>,
    );
    expect(dom.host.querySelector("img.coin-icon")!.getAttribute("alt")).toBe("");
    expect(dom.host.querySelector(".generic-coin")!.textContent).toBe("D");
  });
});

describe("InfoPopover", () => {
  it.each([
    ["below the button", { left: 500, right: 520, top: 100, bottom: 120 }, { left: 320, top: 128 }],
    ["above when it does not fit below", { left: 500, right: 520, top: 700, bottom: 720 }, { left: 320, top: 492 }],
    ["inside the left edge", { left: 10, right: 30, top: 100, bottom: 120 }, { left: 16, top: 128 }],
  ])("places the note %s", (_, button, expected) => {
    expect(placeNote(button, { width: 200, height: 200 }, { width: 1000, height: 800 })).toEqual(expected);
  });

  it("closes on Escape and when its disclosure closes", async () => {
    render(
      <details open>
        <summary>More</summary>
        <InfoPopover label="About the edge">The edge is added to the fair value.</InfoPopover>
      </details>,
    );
    const button = dom.host.querySelector<HTMLButtonElement>("button.make-info")!;
    act(() => button.click());
    expect(document.querySelector("[role=note]")?.textContent).toBe("The edge is added to the fair value.");
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    });
    expect(document.querySelector("[role=note]")).toBeNull();
    expect(document.activeElement).toBe(button);

    act(() => button.click());
    expect(document.querySelector("[role=note]")).not.toBeNull();
    await act(async () => {
      dom.host.querySelector("details")!.open = false;
      dom.host.querySelector("details")!.removeAttribute("open");
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(document.querySelector("[role=note]")).toBeNull();
  });
});
