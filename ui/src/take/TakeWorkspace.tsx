// The Take workspace panel opened by "Build a structure" on the home chat, and what the shell hands
// it. It stays mounted while hidden so that its notices and timers go on.
import { memo, useCallback, useMemo, useRef, useState } from "react";
import type { AppSnapshot } from "../model/snapshots";
import type { DesktopNotifications } from "../settings/notifications";
import { TakeScreen } from "./TakeScreen";
import type { TakeBridge } from "./types";

type Prices = Readonly<Record<string, string | number | null | undefined>>;

export interface TakeInputs {
  available: boolean;
  exposure: boolean;
  connected: boolean;
  /** Stable: reads the latest prices when a template is built, so a price push redraws nothing. */
  prices(): Prices;
}

function nonEmpty(value: unknown): boolean {
  return Array.isArray(value) && value.length > 0;
}

/** The shell's inputs of the Take workspace, each stable while its value holds. */
export function useTakeInputs(snapshot: AppSnapshot | undefined): TakeInputs {
  const custom = snapshot?.market.custom;
  const capability = custom?.capability;
  const available = capability?.available === true && capability?.take_allowed === true;
  const records = (custom?.records ?? null) as Record<string, unknown> | null;
  const exposure =
    nonEmpty(records?.fills) || nonEmpty(records?.positions) || nonEmpty(records?.settlements) || nonEmpty(custom?.requests);
  const connection = snapshot?.market.connection;
  const connected = connection === "connected" || connection === "stopped";
  const latest = useRef<Prices>({});
  const entries = snapshot?.market.prices;
  latest.current = useMemo(() => {
    const map: Record<string, string | number> = {};
    for (const entry of entries ?? []) if (entry && typeof entry.symbol === "string") map[entry.symbol] = entry.price as string | number;
    return map;
  }, [entries]);
  const prices = useCallback(() => latest.current, []);
  return useMemo(() => ({ available, exposure, connected, prices }), [available, exposure, connected, prices]);
}

export interface TakeWorkspaceProps {
  active: boolean;
  bridge?: TakeBridge;
  accountId: string | null;
  inputs: TakeInputs;
  noticeHost?: HTMLElement | null;
  notificationsEnabled: boolean;
  notifications?: DesktopNotifications;
  agentReady: boolean;
  onOpen(): void;
  /** The "Your view" text of this account, held by the shell. */
  text: string;
  onText(text: string): void;
}

export const TakeWorkspace = memo(function TakeWorkspace(props: TakeWorkspaceProps) {
  const { active, bridge, accountId, inputs } = props;
  const [reported, setReported] = useState<Record<string, boolean>>({});
  const onRequests = useCallback(
    (present: boolean) => {
      if (!accountId) return;
      setReported((held) => (held[accountId] === present ? held : { ...held, [accountId]: present }));
    },
    [accountId],
  );
  const scope = accountId ? `real:${accountId}` : "";
  return (
    <section className="take-workspace" aria-label="Take workspace" hidden={!active}>
      <h2>Take</h2>
      {bridge && accountId ? (
        <TakeScreen
          key={scope}
          bridge={bridge}
          scope={scope}
          available={inputs.available}
          hasExposure={inputs.exposure || !!reported[accountId]}
          connected={inputs.connected}
          prices={inputs.prices}
          noticeHost={props.noticeHost}
          notificationsEnabled={props.notificationsEnabled}
          notifications={props.notifications}
          agentReady={props.agentReady}
          onOpen={props.onOpen}
          onRequests={onRequests}
          initialText={props.text}
          onTextChange={props.onText}
        />
      ) : (
        <div className="take-body">
          <p>Review a custom structure, request quotes, then choose which quote to accept.</p>
          <label>
            Your view
            <textarea
              rows={4}
              maxLength={1000}
              placeholder="Describe the view you would like to explore"
              value={props.text}
              onChange={(event) => props.onText(event.target.value)}
            />
          </label>
          <p className="hint">
            {props.agentReady
              ? "Your connected agent can help describe a structure when custom requests are available."
              : "Manual trading does not require a connected agent."}
          </p>
          <p className="notice">Describe unavailable. Custom requests need a connected, authorized exchange session.</p>
          <button type="button" className="primary" disabled>
            Request quotes
          </button>
        </div>
      )}
    </section>
  );
});
