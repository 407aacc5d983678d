// The title bar's update control: the offer, then the progress while it runs.
import { t } from '../i18n/locale';
import { UpdateStore, start } from './update';

export function UpdateButton() {
  const offer = UpdateStore.available.value;
  const pct = UpdateStore.percent.value;
  if (!offer) return null;
  const running = pct !== null;
  const label = running ? t('bar.downloading', { pct }) : t('bar.update', { version: offer.version });
  return (
    <button
      class={`bar-btn update${running ? ' running' : ''}`}
      data-tip={offer.body ? `${t('bar.update_notes', { version: offer.version })}\n${offer.body}` : label}
      aria-label={label}
      disabled={running}
      onClick={() => void start()}
    >
      {label}
    </button>
  );
}
