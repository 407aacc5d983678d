// A scripted native side for unit tests: every call is kept, and a command
// answers what `answers` holds for it (null otherwise). Use it as
// `vi.mock('../native', () => import('../native/double'))`.
export const calls: { cmd: string; args: Record<string, unknown> }[] = [];
export const answers: Record<string, (args: Record<string, unknown>) => unknown> = {};

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  calls.push({ cmd, args });
  const a = answers[cmd];
  return (a ? a(args) : null) as T;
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
