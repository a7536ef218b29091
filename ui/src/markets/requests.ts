// What other screens ask of the Markets section: allow one asset for quote sheets, or switch every
// listed asset on. Each request has a counter; the screen stages a request once, when it loads
// with a counter newer than the last one it handled, and the handled counters outlive the screen.
import { createContext, useContext } from "react";

export interface AllowAssetRequest {
  id: number;
  asset: string;
}

type Listener = () => void;

export class MarketsRequests {
  private allowRequest: AllowAssetRequest | null = null;
  private switchAllCount = 0;
  private handledAllowId = 0;
  private handledSwitchAllCount = 0;
  private readonly listeners = new Set<Listener>();

  /** Changes whenever a request arrives; for React's external store. */
  version = 0;

  requestAllow(asset: string): void {
    this.allowRequest = { id: (this.allowRequest?.id ?? 0) + 1, asset };
    this.changed();
  }

  requestSwitchAll(): void {
    this.switchAllCount += 1;
    this.changed();
  }

  /** The allow request not yet staged, if any. */
  pendingAllow(): AllowAssetRequest | null {
    return this.allowRequest && this.allowRequest.id > this.handledAllowId ? this.allowRequest : null;
  }

  pendingSwitchAll(): boolean {
    return this.switchAllCount > this.handledSwitchAllCount;
  }

  handledAllow(id: number): void {
    this.handledAllowId = Math.max(this.handledAllowId, id);
  }

  handledSwitchAll(): void {
    this.handledSwitchAllCount = this.switchAllCount;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  private changed() {
    this.version += 1;
    for (const listener of this.listeners) listener();
  }
}

/** What a screen outside the settings may ask: open Markets with an asset or all listed staged. */
export interface MarketsActions {
  allowAsset(symbol: string): void;
  allowAll(): void;
}

export const MarketsActionsContext = createContext<MarketsActions | null>(null);

/** The Markets actions of the page shell; null outside it. */
export function useMarketsActions(): MarketsActions | null {
  return useContext(MarketsActionsContext);
}
