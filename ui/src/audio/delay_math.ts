// Number rules shared by the delays, the offsets and the subtitle speed.
import { t } from '../i18n/locale';

// Within 0.005 of 0 is 0; otherwise to the hundredth.
export function round_delay(v: number): number {
  if (Math.abs(v) < 0.005) return 0;
  return Math.round(v * 100) / 100;
}

// "+0.20", "-0.10", "0.00".
export function signed_seconds(v: number): string {
  const r = round_delay(v);
  return `${r > 0 ? '+' : ''}${r.toFixed(2)}`;
}

export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

const NTSC = [24000 / 1001, 30000 / 1001, 48000 / 1001, 60000 / 1001];

// A rate near an NTSC rate is that exact rate.
export function exact_rate(rate: number): number {
  for (const r of NTSC) if (Math.abs(rate - r) <= 0.01) return r;
  return rate;
}

export function rate_factor(from: number, to: number): number {
  const f = exact_rate(from) / exact_rate(to);
  return Math.abs(f - 1) <= 1e-6 ? 1 : f;
}

export const SPEED_PRESETS: [number, number][] = [
  [25, 24000 / 1001],
  [24000 / 1001, 25],
  [24, 24000 / 1001],
];

function rate_text(rate: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 3 }).format(rate);
}

// The toast's second line for a subtitle speed.
export function sub_speed_text(factor: number, locale?: string): string {
  if (factor === 1) return t('osc.sub_speed_off');
  for (const [from, to] of SPEED_PRESETS) {
    if (Math.abs(rate_factor(from, to) - factor) <= 1e-4) return t('osc.sub_speed_pair', { from: rate_text(from, locale), to: rate_text(to, locale) });
  }
  return t('osc.sub_speed_custom', { value: new Intl.NumberFormat(locale, { maximumFractionDigits: 4 }).format(factor) });
}
