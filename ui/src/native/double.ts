// A scripted native side for unit tests: every call is kept, and a command
// answers what `answers` holds for it (null otherwise). Use it as
// `vi.mock('../native', () => import('../native/double'))`. A scripted
// answer of a declared command passes its decoder, as a real one does.
import { type Answer, type Args, type CommandName, checked } from './commands';

export const calls: { cmd: string; args: Record<string, unknown> }[] = [];
export const answers: Record<string, (args: Record<string, unknown>) => unknown> = {};

export async function invoke<K extends CommandName>(
  cmd: K,
  ...args: Record<never, never> extends Args<K> ? [Args<K>?] : [Args<K>]
): Promise<Answer<K>> {
  const given = (args[0] ?? {}) as Record<string, unknown>;
  calls.push({ cmd, args: given });
  const a = answers[cmd];
  return (a ? checked(cmd, await a(given)) : null) as Answer<K>;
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
