// Times and names of the start screen and the pickers.
import { t } from '../i18n/locale';

function two(n: number): string {
  return String(n).padStart(2, '0');
}

// m:ss, or h:mm:ss from one hour up.
export function clock(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

export function remaining_text(pos: number, dur: number): string {
  return t('start.remaining', { time: clock(Math.max(0, dur - pos)) });
}
