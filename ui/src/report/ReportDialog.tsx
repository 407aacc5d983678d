// The report dialog: the redacted report, the verbose switch, copy, save
// and a pre-filled issue.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { invoke } from '../native';
import { write_clipboard } from '../native/clipboard';
import { save_dialog } from '../native/dialog';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { DialogFrame } from '../widgets/DialogFrame';
import { SetRow, Switch } from '../widgets/controls';
import { open_url } from '../native/system';
import { build_report, report_file_name, type BuiltReport } from './build';
import { DiagLogStore, set_debug_log } from './verbose';
import { unexpected } from '../player/unexpected';

export const ISSUES_URL = 'https://github.com/halvane/halvane/issues/new';

export const ReportState = {
  report: signal<BuiltReport | null>(null),
  building: signal(false),
  error: signal<string | null>(null),
  savedFile: signal<string | null>(null),
};

let seq = 0;

export async function rebuild(): Promise<void> {
  const mine = ++seq;
  ReportState.building.value = true;
  try {
    const r = await build_report();
    if (mine !== seq) return;
    ReportState.report.value = r;
    ReportState.error.value = null;
  } catch (err) {
    if (mine !== seq) return;
    console.error('report:', err);
    ReportState.error.value = String(err);
  } finally {
    if (mine === seq) ReportState.building.value = false;
  }
}

export function issue_url(r: BuiltReport): string {
  const version = r.version ?? '?';
  const title = encodeURIComponent(t('report.issue_title', { version }));
  const body = encodeURIComponent(t('report.issue_body', { version, os: r.os }));
  return `${ISSUES_URL}?title=${title}&body=${body}`;
}

async function copy(text: string): Promise<void> {
  try {
    await write_clipboard(text);
    toast(t('report.copied'));
  } catch (err) {
    console.warn('clipboard write failed:', err);
    toast(t('report.copy_failed'));
  }
}

async function save(text: string): Promise<void> {
  const name = report_file_name(new Date());
  const path = await save_dialog({ defaultPath: name, filters: [{ name: t('report.file_kind'), extensions: ['txt'] }] }).catch(unexpected('report/ReportDialog: save_dialog', null));
  if (!path) return;
  try {
    await invoke('diag_save', { path, text });
    const file = path.split(/[\\/]/).at(-1) ?? path;
    ReportState.savedFile.value = file;
    toast(t('report.saved', { file }));
  } catch (err) {
    console.warn('report save failed:', err);
    toast(t('report.save_failed', { error: String(err) }));
  }
}

const hm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export function verbose_hint(): string {
  const d = DiagLogStore;
  if (!d.on.value) return t('report.verbose_hint');
  if (d.fromEnv.value) return t('report.verbose_on_env');
  return t('report.verbose_on', { time: d.since.value ? hm(d.since.value) : '' });
}

export function ReportDialog({ onclose }: { onclose: () => void }) {
  useEffect(() => {
    ReportState.savedFile.value = null;
    void rebuild();
  }, []);
  const s = ReportState;
  const r = s.report.value;
  const busy = s.building.value;
  const none = !r || busy;
  return (
    <DialogFrame variant="report" title={t('report.title')} onclose={onclose}>
      <p class="report-intro">{t('report.intro')}</p>
      <SetRow label={t('report.verbose')} hint={verbose_hint()} id="report_verbose">
        <Switch
          on={DiagLogStore.on.value}
          disabled={busy}
          label={t('report.verbose')}
          onToggle={(on) => void set_debug_log(on).then(rebuild)}
        />
      </SetRow>
      {s.error.value !== null ? (
        <p class="report-failed">{t('report.failed', { error: s.error.value })}</p>
      ) : r ? (
        <pre class={`report-text${busy ? ' stale' : ''}`}>{r.text}</pre>
      ) : (
        <p class="report-collecting">{t('report.collecting')}</p>
      )}
      <p class="set-foot">
        {t('report.privacy')}{' '}
        <button class="link-btn report-refresh" disabled={none} onClick={() => void rebuild()}>
          {t('report.refresh')}
        </button>
      </p>
      <div class="report-actions">
        <button class="btn report-copy" disabled={none} onClick={() => r && void copy(r.text)}>
          {t('report.copy')}
        </button>
        <button class="btn report-save" disabled={none} onClick={() => r && void save(r.text)}>
          {t('report.save')}
        </button>
        <button class="btn primary report-issue" disabled={none} onClick={() => r && void open_url(issue_url(r), 'open issue failed:')}>
          {t('report.issue')}
        </button>
      </div>
      {s.savedFile.value ? <p class="set-foot report-attach">{t('report.attach', { file: s.savedFile.value })}</p> : null}
    </DialogFrame>
  );
}

