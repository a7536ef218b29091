// The page's only two ways to the native side: `invoke` sends a named command and `listen`
// subscribes to a named event.
//
// Transport (the desktop shell's side of it):
// - commands: window.webkit.messageHandlers.veltrano.postMessage({cmd, args}) returns a promise
//   of the JSON text of {ok: result} or {err: error} (text, so that the keys keep their order);
// - events: the shell dispatches a CustomEvent "veltrano:event" on window whose detail is
//   {event: name, payload: value}.

/** Arguments of a command: a JSON object with camelCase keys. */
export type CommandArgs = Record<string, unknown>;

/** Removes a listener registered with `listen`; calling it again does nothing. */
export type Unsubscribe = () => void;

interface CommandMessage {
  cmd: string;
  args: CommandArgs;
}

interface CommandTransport {
  postMessage(message: CommandMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { veltrano?: CommandTransport } };
  }
}

/** The DOM event on which the shell delivers native events. */
export const NATIVE_EVENT = "veltrano:event";

/** The rejection of `invoke` and `listen` when the page is not running inside the desktop app. */
export const NATIVE_CORE_UNREACHABLE =
  "The native core cannot be reached: in development, start the page with scripts/run, which shows it inside the Veltrano desktop app.";

function commandTransport(): CommandTransport | undefined {
  if (typeof window === "undefined") return undefined;
  const transport = window.webkit?.messageHandlers?.veltrano;
  return typeof transport?.postMessage === "function" ? transport : undefined;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Sends `command` with `args` to the native side. Resolves with the command's JSON result and
 * rejects with the command's error value: an English sentence for most commands, an object
 * {code, message} for "make_action". Outside the desktop app it rejects with
 * NATIVE_CORE_UNREACHABLE. A failure of the transport itself (a reply that is neither {ok} nor
 * {err}) rejects with an Error, so callers show their own sentence for it.
 */
export async function invoke<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  const transport = commandTransport();
  if (!transport) throw NATIVE_CORE_UNREACHABLE;

  let text: unknown;
  try {
    text = await transport.postMessage({ cmd: command, args });
  } catch (cause) {
    throw new Error(`Veltrano: the command transport failed for "${command}"`, { cause });
  }

  let reply: unknown;
  try {
    reply = typeof text === "string" ? JSON.parse(text) : undefined;
  } catch {
    reply = undefined;
  }

  if (isObject(reply)) {
    const hasOk = Object.hasOwn(reply, "ok");
    const hasErr = Object.hasOwn(reply, "err");
    if (hasOk && !hasErr) return reply.ok as T;
    if (hasErr && !hasOk) throw reply.err;
  }
  throw new Error(`Veltrano: unreadable reply to "${command}"`);
}

/**
 * Calls `handler` with the payload of every native event named `event`. Resolves to the operation
 * that removes the handler. Outside the desktop app it rejects with NATIVE_CORE_UNREACHABLE.
 */
export async function listen<P = unknown>(
  event: string,
  handler: (payload: P) => void,
): Promise<Unsubscribe> {
  if (!commandTransport()) throw NATIVE_CORE_UNREACHABLE;

  const onEvent = (dispatched: Event) => {
    if (!(dispatched instanceof CustomEvent)) return;
    const detail: unknown = dispatched.detail;
    if (!isObject(detail) || detail.event !== event) return;
    handler(detail.payload as P);
  };
  window.addEventListener(NATIVE_EVENT, onEvent);
  return () => window.removeEventListener(NATIVE_EVENT, onEvent);
}

/** Whether the page runs inside the desktop shell, which installs the command transport. */
export function isInsideShell(): boolean {
  return commandTransport() !== undefined;
}

/**
 * Starts a registration and returns the operation that ends it: the unsubscribe runs at once
 * when the registration resolves after the caller has already left. A failed registration goes
 * to `onError`.
 */
export function subscription(register: () => Promise<Unsubscribe>, onError: (error: unknown) => void): Unsubscribe {
  let left = false;
  let unsubscribe: Unsubscribe | undefined;
  register().then(
    (off) => {
      if (left) off();
      else unsubscribe = off;
    },
    (error: unknown) => {
      if (!left) onError(error);
    },
  );
  return () => {
    left = true;
    unsubscribe?.();
  };
}
