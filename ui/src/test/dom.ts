// A fresh element with a React root for each test, attached to the document.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface TestRoot {
  readonly host: HTMLDivElement;
  render(node: ReactNode): void;
}

export function testRoot(): TestRoot {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });
  return {
    get host() {
      return host;
    },
    render(node: ReactNode) {
      act(() => root.render(node));
    },
  };
}

/** Opens or closes every disclosure under `host`, as a click on its summary would. */
export function toggleDisclosures(host: HTMLElement, open: boolean): void {
  act(() => {
    for (const details of host.querySelectorAll("details")) {
      details.open = open;
      details.dispatchEvent(new Event("toggle"));
    }
  });
}
