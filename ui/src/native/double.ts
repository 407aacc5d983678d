// A scripted native side for unit tests: every call is kept, and a command
// answers what `answers` holds for it (null otherwise). Use it as
// `vi.mock('../native', () => import('../native/double'))`. A scripted
// answer of a declared command passes its decoder, as a real one does.
import { type Answer, type Args, type CommandName, checked } from './commands';

export const calls: { cmd: string; args: Record<string, unknown> }[] = [];
export const answers: Record<string, (args: Record<string, unknown>) => unknown> = {};

export function invoke<K extends CommandName>(cmd: K, args?: Record<string, unknown>): Promise<Answer<K>>;
export function invoke<T>(cmd: CommandName, args?: Record<string, unknown>): Promise<T>;
export async function invoke(cmd: CommandName, args: Record<string, unknown> = {}): Promise<unknown> {
  calls.push({ cmd, args });
  const a = answers[cmd];
  return a ? checked(cmd, await a(args)) : null;
}

export function call<K extends CommandName>(cmd: K, ...args: Args<K> extends Record<never, never> ? [Args<K>?] : [Args<K>]): Promise<Answer<K>> {
  return invoke<Answer<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

export function listen(): () => void {
  return () => {};
}

export function cmds(name: string): Record<string, unknown>[] {
  return calls.filter((c) => c.cmd === name).map((c) => c.args);
}

export function reset_double(): void {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
}
