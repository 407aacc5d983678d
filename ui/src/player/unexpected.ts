// The one sink for what went wrong unexpectedly: the failure is logged with
// its context to the interface log (the problem report keeps the console's
// lines), and where the user acted, the action's failure message shows.
import { toast } from './toast';

export function report_unexpected(context: string, err: unknown): void {
  console.error(`unexpected: ${context} failed:`, err);
}

// A handler for `.catch`: reports, then answers `fallback`.
export function unexpected(context: string): (err: unknown) => undefined;
export function unexpected<T>(context: string, fallback: T): (err: unknown) => T;
export function unexpected<T>(context: string, fallback?: T): (err: unknown) => T | undefined {
  return (err) => {
    report_unexpected(context, err);
    return fallback;
  };
}

// A handler for `.catch` of something the user did: reports, and says
// `message` with the reason.
export function action_failed(context: string, message: string): (err: unknown) => undefined {
  return (err) => {
    report_unexpected(context, err);
    toast(message, { sub: String(err) });
    return undefined;
  };
}
