// Desktop notifications for a few state changes, raised through the web Notification API of the
// web view; the desktop shell hands them to the system's notification service.
import { isInsideShell } from "../bridge/native";
import { accountVisible, type AgentSnapshot, type AppSnapshot } from "../model/snapshots";
import type { NotificationSettings } from "./storage";

export const NOTIFICATION_TITLE = "Veltrano";

export interface DesktopNotifications {
  /** True only inside the desktop shell with the system permission granted. */
  granted(): Promise<boolean>;
  /** Asks the user; true when granted. */
  request(): Promise<boolean>;
  /** Raises a notification titled "Veltrano" with the body; only inside the shell. */
  send(body: string): void;
}

function notificationApi(): typeof Notification | undefined {
  return typeof window !== "undefined" && "Notification" in window ? window.Notification : undefined;
}

export const webNotifications: DesktopNotifications = {
  async granted() {
    const api = notificationApi();
    if (!isInsideShell() || !api) return false;
    if (api.permission === "granted") return true;
    if (api.permission === "denied") return false;
    // Still "default" in the web view: ask the permission service without prompting.
    const state = await navigator.permissions?.query({ name: "notifications" }).then(
      (status) => status.state,
      () => undefined,
    );
    return state === "granted";
  },
  async request() {
    const api = notificationApi();
    if (!isInsideShell() || !api) throw new Error("Notifications are unavailable outside the desktop app");
    if (api.permission === "granted") return true;
    return (await api.requestPermission()) === "granted";
  },
  send(body: string) {
    const api = notificationApi();
    if (!isInsideShell() || !api) return;
    new api(NOTIFICATION_TITLE, { body });
  },
};

export const MESSAGES = {
  stopped: "Quoting stopped. The maker is paused.",
  connectionLost: "Exchange connection lost. Check the app before trading.",
  connectionRestored: "Exchange connection restored.",
  agent: "The agent needs attention. Open the app to review it.",
  fill: "A fill arrived. Open the app to review it.",
} as const;

export interface NotificationState {
  app: AppSnapshot;
  agent?: AgentSnapshot;
}

const DOWN = new Set(["reconnecting", "connecting"]);

/** The notifications that the change from `previous` to `current` calls for, in order. */
export function notificationMessages(
  previous: NotificationState,
  current: NotificationState,
  settings: NotificationSettings,
): string[] {
  if (!settings.enabled) return [];
  if (!previous.app.signedIn || !current.app.signedIn || current.app.credentialCleanupPending) return [];
  const messages: string[] = [];
  if (settings.stop && !previous.app.stopped && current.app.stopped) messages.push(MESSAGES.stopped);
  const before = previous.app.market?.connection;
  const now = current.app.market?.connection;
  if (settings.connection && before !== now) {
    if (before === "connected" && DOWN.has(String(now))) messages.push(MESSAGES.connectionLost);
    if (DOWN.has(String(before)) && now === "connected") messages.push(MESSAGES.connectionRestored);
  }
  const attention = current.agent?.needsAttention;
  if (settings.agent && attention && attention !== previous.agent?.needsAttention) {
    messages.push(MESSAGES.agent);
  }
  if (settings.fills && accountVisible(current.app)) {
    const seen = new Set((previous.app.market?.fills ?? []).map((fill) => fill.id));
    if ((current.app.market?.fills ?? []).some((fill) => !seen.has(fill.id))) messages.push(MESSAGES.fill);
  }
  return messages;
}

/**
 * Watches consecutive snapshot pairs and sends what each change calls for. The first pair only
 * records. Every computed message is sent exactly once, in order, after a permission check: a
 * newer change arriving while the check runs queues its own messages behind and drops nothing.
 */
export class StateNotifier {
  private previous: NotificationState | undefined;
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly notifications: DesktopNotifications) {}

  observe(current: NotificationState, settings: NotificationSettings): Promise<void> {
    const previous = this.previous;
    this.previous = current;
    if (!previous) return this.queue;
    if (previous.app === current.app && previous.agent === current.agent) return this.queue;
    const messages = notificationMessages(previous, current, settings);
    if (messages.length === 0) return this.queue;
    this.queue = this.queue.then(async () => {
      try {
        if (!(await this.notifications.granted())) return;
        for (const message of messages) this.notifications.send(message);
      } catch (error) {
        console.warn("Veltrano: notifications unavailable", error);
      }
    });
    return this.queue;
  }
}
