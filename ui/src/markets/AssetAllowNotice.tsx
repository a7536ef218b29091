// The notice on the home and sheet pages that the agent may quote only some listed assets, with a
// way to stage all of them in Markets. Dismissed once per account, kept in page storage.
import { memo, useState } from "react";
import type { WorkflowSnapshot } from "../model/snapshots";
import { dismissAssetAllowNotice, isAssetAllowNoticeDismissed } from "../settings/storage";

export interface AssetAllowNoticeProps {
  accountId: string | null;
  /** The agent workflow; the notice shows only while it is readable. */
  workflow: WorkflowSnapshot | null | undefined;
  listed: readonly string[];
  busy: boolean;
  /** Opens Markets with every listed asset staged for quote sheets. */
  onAllowAll(): void;
}

/** What the notice shows, or null when it stays hidden (dismissals aside). */
export function allowNoticeText(workflow: WorkflowSnapshot | null | undefined, listed: readonly string[]): string | null {
  if (!workflow || workflow.error) return null;
  if (workflow.limits?.allowedAssetMode === "allListed") return null;
  const allowed = new Set(workflow.limits?.allowedAssets ?? []);
  const count = listed.filter((symbol) => allowed.has(symbol)).length;
  if (count === listed.length) return null;
  return `You allow ${count} of ${listed.length} listed assets.`;
}

function AssetAllowNoticeView({ accountId, workflow, listed, busy, onAllowAll }: AssetAllowNoticeProps) {
  const [dismissedFor, setDismissedFor] = useState<string | null>(null);
  const key = accountId ?? "";
  const text = allowNoticeText(workflow, listed);
  if (!text || dismissedFor === key || isAssetAllowNoticeDismissed(accountId)) return null;
  const dismiss = () => {
    dismissAssetAllowNotice(accountId);
    setDismissedFor(key);
  };
  return (
    <div className="asset-allow-notice notice">
      <span role="status">{text}</span>{" "}
      <button type="button" className="quiet" disabled={busy} onClick={onAllowAll}>
        Allow all listed assets?
      </button>{" "}
      <button type="button" className="quiet" aria-label="Dismiss asset limits notice" onClick={dismiss}>
        Dismiss
      </button>
    </div>
  );
}

// Drawn again only when what it shows could change: an agent poll or a price push that leaves the
// text, the account and the busy flag alone commits nothing.
export const AssetAllowNotice = memo(
  AssetAllowNoticeView,
  (before, after) =>
    before.accountId === after.accountId &&
    before.busy === after.busy &&
    before.onAllowAll === after.onAllowAll &&
    allowNoticeText(before.workflow, before.listed) === allowNoticeText(after.workflow, after.listed),
);
