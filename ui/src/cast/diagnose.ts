// The device check: asks the native side what stands between us and a TV,
// and puts its answer on the clipboard as a report on request.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { DICTIONARIES } from '../i18n/dictionaries';
import { close_menus } from '../page_state/ui_store';
import { toast } from '../player/toast';
import { native } from './commands';
import { check_report, dlna_location } from './logic';
import type { DiagCheck, TvEntry } from './types';

export const DeviceCheckStore = {
  busy: signal<string | null>(null),
  open: signal(false),
  device: signal<TvEntry | null>(null),
  lines: signal<DiagCheck[]>([]),
};

let seq = 0;

export async function cast_diagnose_run(entry: TvEntry): Promise<void> {
  const s = DeviceCheckStore;
  s.device.value = entry;
  s.lines.value = [];
  s.open.value = true;
  close_menus();
  s.busy.value = entry.key;
  const mine = ++seq;
  let lines: DiagCheck[];
  try {
    const got = await native.cast_diagnose({ ip: entry.ip, castPort: entry.cast?.port ?? null, dlnaLocation: dlna_location(entry.dlna) });
    lines = Array.isArray(got) ? got : [];
  } catch (err) {
    lines = [{ id: 'diagnosis', state: 'fail', detail: String(err) }];
  }
  if (mine !== seq) return;
  s.lines.value = lines;
  s.busy.value = null;
}

export async function cast_diagnose_copy(entry: TvEntry): Promise<void> {
  try {
    await navigator.clipboard.writeText(check_report(entry, DeviceCheckStore.lines.value));
    toast(t('cast.diagnose_copied'));
  } catch (err) {
    console.error('clipboard write failed:', err);
    toast(t('cast.diagnose_copy_failed'));
  }
}

// A check's name, and its note when the dictionary has one for its state.
export function check_name(c: DiagCheck): string {
  const key = `diag.${c.id}`;
  return key in DICTIONARIES.en ? t(key) : c.id;
}

export function check_note(c: DiagCheck): string | null {
  const key = `diag.${c.id}_${c.state}`;
  return key in DICTIONARIES.en ? t(key) : null;
}
