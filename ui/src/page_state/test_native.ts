// A scripted native side for page tests: records every call and answers
// from a table.
import { refusal } from '../native/commands';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A call as the page sends it: the name, a newline, the arguments' JSON.
export function split_call(message: string): { cmd: string; args: string } {
  const cut = message.indexOf('\n');
  return { cmd: message.slice(0, cut), args: message.slice(cut + 1) };
}

export function scripted_native(answers: Record<string, unknown> = {}): Call[] {
  const calls: Call[] = [];
  const hv = {
    postMessage(message: string): Promise<unknown> {
      const { cmd, args } = split_call(message);
      const a = JSON.parse(args) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const key = cmd === 'plugin:libmpv|command' ? `mpv:${String(a.name)}` : cmd;
      if (key in answers) {
        const v = answers[key];
        if (v instanceof Error) return Promise.reject(v.message);
        return Promise.resolve(JSON.stringify(typeof v === 'function' ? (v as (a: unknown) => unknown)(a) : v));
      }
      // A framework command left unscripted answers null where its declaration
      // takes one, and otherwise fails as one the native side lacks.
      if (cmd.startsWith('plugin:') && !refusal(cmd, null)) return Promise.resolve('null');
      return Promise.reject(`Command ${cmd} not found`);
    },
  };
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { hv } };
  return calls;
}

export const mpv_calls = (calls: Call[]): unknown[][] =>
  calls
    .filter((c) => c.cmd === 'plugin:libmpv|command' || c.cmd === 'plugin:libmpv|set_property')
    .map((c) =>
      c.cmd === 'plugin:libmpv|command'
        ? [c.args.name, ...((c.args.args as unknown[]) ?? [])]
        : ['set', c.args.name, c.args.value],
    );

export const flush = async (n = 5): Promise<void> => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
