// The device check dialog: what each check found, and the report to copy.
import { t } from '../i18n/locale';
import { DialogFrame } from '../widgets/DialogFrame';
import { DeviceCheckStore, cast_diagnose_copy, check_name, check_note } from './diagnose';

export function DeviceCheckDialog() {
  const s = DeviceCheckStore;
  const device = s.device.value;
  if (!s.open.value || !device) return null;
  const busy = s.busy.value !== null;
  const lines = s.lines.value;
  const sub = device.model !== '' && device.model !== device.name ? `${device.ip} · ${device.model}` : device.ip;
  return (
    <DialogFrame
      variant="diag"
      title={t('cast.diagnose_title')}
      onclose={() => (s.open.value = false)}
      header={() => (
        <div class="diag-head">
          <div class="diag-device">{device.name}</div>
          <div class="diag-sub">{sub}</div>
        </div>
      )}
    >
      {busy ? (
        <div class="diag-wait">{t('cast.diagnosing')}</div>
      ) : (
        <ul class="diag-list">
          {lines.map((l, i) => {
            const note = check_note(l);
            return (
              <li key={i} class={`diag-line ${l.state}`} data-check={l.id}>
                <span class="diag-name">{check_name(l)}</span>
                {note ? <span class="diag-note">{note}</span> : null}
                {l.detail ? <span class="diag-detail">{l.detail}</span> : null}
              </li>
            );
          })}
        </ul>
      )}
      <div class="diag-actions">
        <button class="btn diag-copy" disabled={busy || lines.length === 0} onClick={() => void cast_diagnose_copy(device)}>
          {t('cast.diagnose_copy')}
        </button>
      </div>
      <p class="diag-hint">{t('cast.diagnose_hint')}</p>
    </DialogFrame>
  );
}
