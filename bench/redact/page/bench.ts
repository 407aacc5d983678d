// Runs the page's redactor over a full verbose ring in this engine and
// reports the times to the native side.
import { redact } from '../../../ui/src/report/redact';
import { PRIVATES, make_ring } from './ring';

interface Hv {
  postMessage(m: { id: number; cmd: string; args: string }): Promise<unknown>;
}

const RUNS = 5;
// Each whole-text scan timed on its own, to show which one costs.
const orig = String.prototype.replace;
const stepTimes: Record<string, number> = {};
(String.prototype as unknown as { replace: unknown }).replace = function (this: string, re: RegExp, fn: never) {
  const t0 = performance.now();
  const r = orig.call(this, re, fn);
  if (this.length > 1e6) { const k = String(re).slice(0, 50); stepTimes[k] = (stepTimes[k] ?? 0) + performance.now() - t0; }
  return r;
};
const { lines, bytes } = make_ring();
const text = lines.join('\n');
const times: number[] = [];
let replaced = 0;
redact(text, PRIVATES); // warm-up, not counted
for (let i = 0; i < RUNS; i++) {
  const t0 = performance.now();
  const out = redact(text, PRIVATES);
  times.push(performance.now() - t0);
  replaced = Object.values(out.counts).reduce((a, b) => a + b, 0);
}
const steps = Object.entries(stepTimes).sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${(v / (RUNS + 1)).toFixed(0)} ms ${k}`);
const result = { steps, engine: navigator.userAgent, lines: lines.length, bytes, runs: times, replaced };
const hv = (window as unknown as { webkit?: { messageHandlers?: { hv?: Hv } } }).webkit?.messageHandlers?.hv;
if (hv) void hv.postMessage('report\n' + JSON.stringify(result));
else console.log(JSON.stringify(result));
