// The page's side of the native transport: named commands with JSON
// arguments, answered with JSON or a message text, and named events.

interface ReplyHandler {
  postMessage(message: { id: number; cmd: string; args: string }): Promise<unknown>;
}

interface NativeWindow {
  webkit?: { messageHandlers?: { hv?: ReplyHandler } };
  __hv_event?: (event: string, payload: string) => void;
}

type Handler<T> = (payload: T) => void;

const handlers = new Map<string, Set<Handler<unknown>>>();
let nextId = 1;

function nativeWindow(): NativeWindow {
  return window as unknown as NativeWindow;
}

function messageText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

// Calls a native command. Resolves with its JSON result (an ArrayBuffer for
// commands that answer raw bytes); rejects with the message text of its
// failure.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = nativeWindow().webkit?.messageHandlers?.hv;
  if (!handler) throw 'the native side is not available';
  let reply: unknown;
  try {
    reply = await handler.postMessage({ id: nextId++, cmd, args: JSON.stringify(args) });
  } catch (reason) {
    throw messageText(reason);
  }
  if (typeof reply === 'string') return JSON.parse(reply) as T;
  const bytes = (reply as { hvBytes?: unknown } | null)?.hvBytes;
  return (typeof bytes === 'string' ? base64Buffer(bytes) : reply) as T;
}

// Raw-byte answers travel as base64 text.
function base64Buffer(text: string): ArrayBuffer {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

// Subscribes to a native event; returns the unsubscribe function.
export function listen<T = unknown>(event: string, handler: Handler<T>): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler as Handler<unknown>);
  return () => {
    set.delete(handler as Handler<unknown>);
  };
}

// What the native side calls for each event (payload as JSON text).
function deliver(event: string, payload: string): void {
  const set = handlers.get(event);
  if (!set || set.size === 0) return;
  let value: unknown = null;
  try {
    value = JSON.parse(payload);
  } catch {
    return;
  }
  for (const h of [...set]) {
    try {
      h(value);
    } catch (err) {
      console.error(`listener of ${event} failed`, err);
    }
  }
}

nativeWindow().__hv_event = deliver;
