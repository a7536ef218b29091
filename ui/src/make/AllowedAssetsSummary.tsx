// One line naming which listed assets a lane allows, with its Edit button and, when offered, the
// switch to all listed assets. Shared by the Make settings, subscriptions and Markets screens.
import { memo } from "react";
import { shortName } from "../format/assets";

export interface AllowedAssetsSummaryProps {
  /** The listed symbols (or the list the summary is about). */
  listed: readonly string[];
  allowed: readonly string[];
  /** The all-listed mode. */
  allListed?: boolean;
  /** "3 of 5 assets" instead of the names. */
  countForm?: boolean;
  onEdit?: () => void;
  /** Offers "Switch to All listed" while not every listed asset is allowed. */
  onSwitchAll?: () => void;
  disabled?: boolean;
}

/** The summary's text, without its buttons. */
export function allowedAssetsText(
  listed: readonly string[],
  allowed: readonly string[],
  allListed = false,
  countForm = false,
): { text: string; tooltip: string } {
  const names = allListed ? listed.map(shortName) : listed.filter((symbol) => allowed.includes(symbol)).map(shortName);
  const tooltip = names.length ? names.join(", ") : "No allowed assets";
  if (allListed) return { text: `All listed assets (${listed.length})`, tooltip };
  if (countForm) return { text: `${names.length} of ${listed.length} assets`, tooltip };
  return { text: `Allowed: ${names.length ? names.join(", ") : "None"}`, tooltip };
}

export const AllowedAssetsSummary = memo(function AllowedAssetsSummary({
  listed,
  allowed,
  allListed = false,
  countForm = false,
  onEdit,
  onSwitchAll,
  disabled = false,
}: AllowedAssetsSummaryProps) {
  const { text, tooltip } = allowedAssetsText(listed, allowed, allListed, countForm);
  const everyListed = allListed || listed.every((symbol) => allowed.includes(symbol));
  return (
    <span className="allowed-assets-summary">
      <span title={tooltip}>{text}</span>
      {" · "}
      <button type="button" className="quiet" aria-label="Edit allowed assets" disabled={disabled} onClick={onEdit}>
        Edit
      </button>
      {!everyListed && onSwitchAll ? (
        <button type="button" className="quiet" disabled={disabled} onClick={onSwitchAll}>
          Switch to All listed
        </button>
      ) : null}
    </span>
  );
});
