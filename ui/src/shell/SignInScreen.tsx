import type { ReactNode } from "react";
import type { AppSnapshot } from "../model/snapshots";
import { ConnectionStatus, CONNECTING_PLACEHOLDER } from "./ConnectionStatus";
import { SignInArtwork } from "./SignInArtwork";
import { RETRY_WITHDRAW_NOTICE, StopBanner, type CoreActions } from "./StopBanner";

export interface SignInScreenProps {
  snapshot: AppSnapshot | undefined;
  busy: boolean;
  error: string | null;
  quoteChoicesApplied: boolean;
  signInRetry: boolean;
  updateBanner: ReactNode;
  actions: CoreActions & {
    signIn(): void;
    cancelSignIn(): void;
    signOut(): void;
    retrySetup(): void;
  };
}

export function SignInScreen({
  snapshot,
  busy,
  error,
  quoteChoicesApplied,
  signInRetry,
  updateBanner,
  actions,
}: SignInScreenProps) {
  const cleaning = !!snapshot?.credentialCleanupPending;
  const shownError = cleaning ? null : error ?? snapshot?.startupError ?? null;
  const safetyRow =
    !!snapshot && (snapshot.signedIn || snapshot.stopped || cleaning || !!snapshot.market.stopRetryable);

  let button: ReactNode;
  if (snapshot?.signInPending) {
    button = (
      <button type="button" className="primary" onClick={actions.cancelSignIn}>
        Cancel
      </button>
    );
  } else if (cleaning) {
    button = (
      <button type="button" className="primary" disabled={busy} onClick={actions.signOut}>
        Retry sign-out
      </button>
    );
  } else {
    button = (
      <button
        type="button"
        className="primary"
        disabled={busy || !snapshot || !quoteChoicesApplied}
        onClick={actions.signIn}
      >
        {busy ? "Opening sign-in…" : signInRetry ? "Retry" : "Sign in"}
      </button>
    );
  }

  return (
    <main className="sign-in-screen">
      <div className="drag-strip" data-drag-region aria-hidden="true" />
      <header className="sign-in-brand">
        <span className="wordmark">Veltrano</span>
      </header>
      <section className="sign-in-notices" aria-label="Notices">
        {updateBanner}
        {snapshot?.market.notice ? <p className="notice">{snapshot.market.notice}</p> : null}
        {shownError ? (
          <p className="notice error" role="alert">
            {shownError}
          </p>
        ) : null}
        {!snapshot && !shownError ? <p className="notice">{CONNECTING_PLACEHOLDER}</p> : null}
        {snapshot ? <ConnectionStatus snapshot={snapshot} /> : null}
        {snapshot && !quoteChoicesApplied && shownError ? (
          <button type="button" disabled={busy} onClick={actions.retrySetup}>
            Retry setup
          </button>
        ) : null}
        {safetyRow && snapshot ? (
          <div className="safety-row">
            <button
              type="button"
              className="stop-button"
              disabled={busy || !snapshot.signedIn || snapshot.stopped || cleaning}
              onClick={actions.stop}
            >
              STOP
            </button>
            {!snapshot.stopped && snapshot.market.stopRetryable ? (
              <button type="button" disabled={busy || cleaning} onClick={actions.stop}>
                {snapshot.market.notice === RETRY_WITHDRAW_NOTICE ? "Retry withdraw" : "Retry STOP"}
              </button>
            ) : null}
          </div>
        ) : null}
        {snapshot?.stopped ? <StopBanner snapshot={snapshot} busy={busy} actions={actions} /> : null}
      </section>
      <section className="sign-in-hero">
        <div className="hero-text">
          <h1 className="headline">
            <span>TRADE</span>
            <span>OPTIONS ON</span>
            <span>EVERYTHING</span>
          </h1>
          {cleaning ? (
            <>
              <h2>Sign-out incomplete</h2>
              <p role="alert">Credential cleanup pending. Retry sign-out.</p>
              {snapshot?.serverRevocationPending ? <p role="status">Server revocation pending</p> : null}
            </>
          ) : (
            <>
              <p className="tagline">Your agent makes the market. Sign in to start your maker session.</p>
              {snapshot?.signInPending ? <p role="status">Finish signing in in your browser</p> : null}
            </>
          )}
          {button}
        </div>
        <SignInArtwork />
      </section>
    </main>
  );
}
