// The page's side of the native transport: named commands with JSON
// arguments, answered with JSON or a message text, and named events.
import { type Answer, type Args, type CommandName, checked, readers, refusal } from './commands';

export type { Answer, Args, CommandName, WindowOp } from './commands';

// A call travels as one string, the name and the arguments' JSON text
// joined by a newline: WebKit carries a string far cheaper than an object.
interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

interface NativeWindow {
  webkit?: { messageHandlers?: { hv?: ReplyHandler } };
  __hv_event?: (event: string, payload: string) => void;
  __hv_contract?: { refusal: (cmd: string, value: unknown) => string | null };
}

type Handler<T> = (payload: T) => void;

const handlers = new Map<string, Set<Handler<unknown>>>();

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
// failure. The answer of a command declared in ./commands passes its decoder
// first: a wrong shape is that call's failure, logged, naming the field.
// Only declared commands may be called, each with the arguments and the
// answer of its declaration.
export async function invoke<K extends CommandName>(
  cmd: K,
  ...args: Record<never, never> extends Args<K> ? [Args<K>?] : [Args<K>]
): Promise<Answer<K>> {
  return checked(cmd, await transport(cmd, (args[0] ?? {}) as Record<string, unknown>)) as Answer<K>;
}

async function transport(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = nativeWindow().webkit?.messageHandlers?.hv;
  if (!handler) throw 'the native side is not available';
  if (cmd.includes('\n')) throw `invalid command name: ${JSON.stringify(cmd)}`;
  let reply: unknown;
  try {
    reply = await handler.postMessage(`${cmd}\n${JSON.stringify(args)}`);
  } catch (reason) {
    throw messageText(reason);
  }
  if (typeof reply === 'string') return JSON.parse(reply);
  const bytes = (reply as { hvBytes?: unknown } | null)?.hvBytes;
  return typeof bytes === 'string' ? base64Buffer(bytes) : reply;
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
// For the browser tests' scripted native side: what the page would refuse.
nativeWindow().__hv_contract = { refusal };

// The real program's test switch: with it on, the native side sends a list
// of calls once the page is up; they go out through this very transport and
// their outcomes go back for the test to read. Nothing sends the event
// otherwise.
interface TestCall {
  cmd: string;
  args?: Record<string, unknown>;
}

// The test's calls may name any command, declared or not: the native side
// answers each, and a declared one's answer still passes its decoder.
async function testOutcome(call: TestCall): Promise<Record<string, unknown>> {
  try {
    const value = checked(call.cmd, await transport(call.cmd, call.args ?? {}));
    if (value instanceof ArrayBuffer) {
      const head = [...new Uint8Array(value.slice(0, 16))];
      return { cmd: call.cmd, bytes: value.byteLength, head };
    }
    return { cmd: call.cmd, json: value };
  } catch (reason) {
    return { cmd: call.cmd, error: messageText(reason) };
  }
}

// Steps run one after another, each after its wait; every step's outcomes
// go back as soon as it is done, so a test can act between steps.
interface TestStep {
  wait?: number;
  calls: TestCall[];
}

async function runSteps(steps: TestStep[]): Promise<void> {
  for (const [step, { wait, calls }] of steps.entries()) {
    if (wait) await new Promise((done) => setTimeout(done, wait));
    const outcomes = await Promise.all(calls.map(testOutcome));
    // A lost answer of the test mode shows as the harness's own timeout.
    await invoke('test_outcome', { outcomes, step }).catch(() => undefined);
  }
}

// The contract check: every declared read-only command, its answer through
// its decoder; each outcome says only whether it passed.
async function contractOutcomes(): Promise<Record<string, unknown>[]> {
  return Promise.all(
    readers().map(async ({ cmd, args }) => {
      const out = await testOutcome({ cmd, args });
      return 'error' in out ? out : { cmd, ok: true };
    }),
  );
}

listen<TestCall[] | { steps: TestStep[] } | { contract: true }>('halvane://test-invoke', (calls) => {
  if (calls && !Array.isArray(calls) && 'contract' in calls) {
    // A lost answer of the test mode shows as the harness's own timeout.
    void contractOutcomes().then((outcomes) => invoke('test_outcome', { outcomes }).catch(() => undefined));
    return;
  }
  if (calls && !Array.isArray(calls) && 'steps' in calls && Array.isArray(calls.steps)) {
    void runSteps(calls.steps);
    return;
  }
  if (!Array.isArray(calls)) return;
  void Promise.all(calls.map(testOutcome)).then((outcomes) =>
    // A lost answer of the test mode shows as the harness's own timeout.
    invoke('test_outcome', { outcomes }).catch(() => undefined),
  );
});
