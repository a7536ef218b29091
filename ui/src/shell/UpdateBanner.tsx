import { useEffect, useState } from "react";
import type { UpdateBridge } from "../bridge/core";
import { subscription } from "../bridge/native";
import { rejectionText } from "../model/startup";

/** Offers an available update; only inside the desktop shell. */
export function UpdateBanner({ updates }: { updates?: UpdateBridge }) {
  const [version, setVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!updates) return;
    let alive = true;
    const unavailable = (failure: unknown) => console.warn("Veltrano: update status unavailable", failure);
    const read = () =>
      updates.availableUpdate().then((found) => {
        if (alive && found) setVersion(found);
      }, unavailable);
    const unsubscribe = subscription(async () => {
      const off = await updates.onUpdateAvailable(() => void read());
      void read();
      return off;
    }, unavailable);
    return () => {
      alive = false;
      unsubscribe();
    };
  }, [updates]);

  if (!updates || !version) return null;
  const install = () => {
    setInstalling(true);
    setError(null);
    updates.installUpdate().then(
      () => setInstalling(false),
      (failure: unknown) => {
        setInstalling(false);
        setError(rejectionText(failure, "Update unavailable. Try again later."));
      },
    );
  };
  return (
    <section className="notice update-banner" aria-label="Update">
      <span>Update {version} available. Installing stops your maker and restarts the app. </span>
      <button type="button" onClick={install} disabled={installing}>
        {installing ? "Updating…" : "Install and restart"}
      </button>
      {error ? <p role="alert">{error}</p> : null}
    </section>
  );
}
