// The Take view and its records as the page reads them: the exchange's snake_case names kept.

export interface AssetContext {
  asset: string;
  source: string;
  settlement: string;
}

export interface TakeAssetView {
  context: AssetContext;
  tick_size?: string | null;
}

export interface ConditionRange {
  asset: string;
  lower?: string;
  upper?: string;
}

export type BlockKind =
  | "digital"
  | "call_spread"
  | "put_spread"
  | "butterfly"
  | "condor"
  | "iron_condor"
  | "capped_linear"
  | "condition";

/** One payoff block; only the fields of its kind are present. */
export interface Block {
  kind: BlockKind | string;
  asset?: string;
  direction?: "above" | "below" | "range" | string;
  strike?: string;
  lower?: string;
  upper?: string;
  peak?: string;
  lower_inner?: string;
  upper_inner?: string;
  floor?: string;
  cap?: string;
  usd_per_price_unit?: string;
  payout_usd?: string;
  operator?: "and" | "or" | string;
  ranges?: ConditionRange[];
}

export interface Structure {
  version: string;
  size: string;
  expiry: number;
  assets: AssetContext[];
  payoff: { sum: Block[] };
}

export type Side = "buy" | "sell";

export interface TakeDraft {
  description: string;
  side: Side;
  quote_window_s: number;
  limit_premium_usd: string | null;
  structure: Structure;
}

export interface Computed {
  bound_kind?: string;
  max_payout_usd?: string;
  [key: string]: unknown;
}

export interface Contract {
  structure: Structure;
  computed?: Computed | null;
}

export interface QuoteBand {
  asset: string;
  ref_price: string;
  max_move_bps: number;
}

export interface TakeQuoteRecord {
  quote_id: string;
  version: number;
  status: string;
  premium_usd: string;
  valid_until: number;
  maker_label?: string | null;
  losses?: { buyer_max_loss_usd?: string; seller_max_loss_usd?: string } | null;
  bands?: QuoteBand[] | null;
}

export interface TakeRequestRecord {
  rfq_id: string;
  status: string;
  side: Side;
  created_at: number;
  window_ends_at: number;
  contract: Contract;
  quotes: TakeQuoteRecord[];
  reason?: { rule?: string | null } | null;
  limit_premium_usd?: string | null;
}

export interface Confirmation {
  token: string;
  request: TakeRequestRecord;
  quote: TakeQuoteRecord;
  fee_usd: string;
  collateral_usd: string;
}

/** One suggested draft, already checked by the exchange: its contract holds the structure. */
export interface IntentCandidate {
  contract: Contract;
  side: Side;
  quote_window_s: number;
  limit_premium_usd?: string | null;
  echo?: string;
  [key: string]: unknown;
}

export interface TakeView {
  draft?: TakeDraft | null;
  compiler?: { ready: boolean; reason?: string | null } | null;
  request_ids: string[];
  requests: TakeRequestRecord[];
  assets: TakeAssetView[];
  capability: { max_blocks?: number; max_quote_window_s?: number; [key: string]: unknown };
  server_now?: number | null;
  next_cursor?: string | null;
  pending_accepts: string[];
  queued_accepts: string[];
  preview?: { contract: Contract } | null;
  described?: { now: number; candidates: IntentCandidate[] } | null;
  describe_error?: { kind: string; retry_after_ms?: number | null } | null;
  preview_error?: { kind: string; rule?: string | null; code?: string | null; retry_after_ms?: number | null } | null;
  confirmation?: Confirmation | null;
  notice?: string | null;
}

/** The inputs of "take_action", tagged by `action`. */
export type TakeInput =
  | { action: "load" }
  | { action: "save"; draft: TakeDraft }
  | { action: "preview"; draft: TakeDraft }
  | { action: "describe"; text: string }
  | { action: "describe_agent"; draft: TakeDraft }
  | { action: "create"; draft: TakeDraft }
  | { action: "refresh"; cursor: string | null }
  | { action: "request"; rfq_id: string }
  | { action: "prepare_accept"; rfq_id: string; quote_id: string; quote_version: number }
  | { action: "accept"; confirmation: string }
  | { action: "cancel"; rfq_id: string };

export interface TakeBridge {
  act(input: TakeInput): Promise<TakeView>;
}
