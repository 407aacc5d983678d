// The "Media information" dialog: refreshed every second while open, its
// text copied to the clipboard on request.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { info_sections, read_media_info, sections_text, type PanelState } from './info';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { TorrentStore } from '../player/stores';

let maxDesync = 0;
let desyncPath: string | null = null;

async function refresh(): Promise<PanelState | null> {
  if (!PlayerStore.hasFile.value) return null;
  const path = PlayerStore.filePath.value;
  if (path !== desyncPath) {
    desyncPath = path;
    maxDesync = 0;
  }
  const info = await read_media_info();
  if (info.playback.avsync !== null) maxDesync = Math.max(maxDesync, Math.abs(info.playback.avsync));
  return { info, readAt: Date.now(), maxDesync };
}

async function copy(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    toast(t('info.copied'));
  } catch (err) {
    console.error('clipboard write failed:', err);
    toast(t('info.copy_failed'));
  }
}

export function InfoPanel() {
  const [st, setSt] = useState<PanelState | null>(null);
  useEffect(() => {
    let alive = true;
    const tick = () => void refresh().then((s) => alive && setSt(s));
    tick();
    const timer = setInterval(tick, 1000);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  const ts = TorrentStore.status.value;
  const sections = st ? info_sections(st, ts && ts.state !== 'gone' ? ts : null) : [];
  return (
    <div class="info-backdrop" onClick={() => (UiStore.info.value = false)}>
      <div class="info-panel" role="dialog" aria-label={t('info.title')} data-read-at={st?.readAt} onClick={(e) => e.stopPropagation()}>
        <div class="info-head">
          <h2>{t('info.title')}</h2>
          {st ? (
            <button class="info-copy" onClick={() => void copy(sections_text(sections))}>
              {t('info.copy')}
            </button>
          ) : null}
          <button class="info-close" aria-label="×" onClick={() => (UiStore.info.value = false)}>
            ×
          </button>
        </div>
        <div class="info-body">
          {sections.map((s) => (
            <section key={s.title}>
              <h3>{s.title}</h3>
              <dl>
                {s.rows.map(([label, value]) => (
                  <div class="info-row" key={label}>
                    <dt>{label}</dt>
                    <dd>{value}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
