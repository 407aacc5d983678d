// The settings dialog's TV tab: how much room the prepared copies may take,
// what they take now, and a button that deletes them.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { toast } from '../player/toast';
import { Segmented, SetRow } from '../widgets/controls';
import { register_section } from '../settings/registry';
import { size_text } from '../torrent/history';
import { native } from './commands';
import { CACHE_CAPS, cacheCap, set_cache_cap } from './store';

export function CacheSection() {
  const [size, setSize] = useState<number | null>(null);
  const [clearing, setClearing] = useState(false);
  const reread = () =>
    native
      .cast_cache_size()
      .then((n) => setSize(typeof n === 'number' ? n : null))
      // An unread cache shows no size; the next look reads it again.
      .catch(() => setSize(null));
  useEffect(() => void reread(), []);
  const clear = async () => {
    setClearing(true);
    try {
      const freed = await native.cast_clear_cache();
      toast(t('cast.cache_cleared', { size: size_text(typeof freed === 'number' ? freed : 0) }));
    } catch (err) {
      console.error('cast_clear_cache failed:', err);
      toast(String(err));
    } finally {
      setClearing(false);
      await reread();
    }
  };
  return (
    <section class="cast-settings">
      <SetRow label={t('cast.set_cache')} hint={t('cast.cache_hint')} id="cast-cache-cap">
        <Segmented
          choices={CACHE_CAPS.map((n) => ({ value: n as number, label: n === 0 ? t('cast.cache_none') : t('cast.cap_gb', { n }) }))}
          value={cacheCap.value}
          onPick={set_cache_cap}
        />
      </SetRow>
      <SetRow label={size === null ? '' : t('cast.cache_size', { size: size_text(size) })} id="cast-cache-size">
        <button class="btn cast-cache-clear" disabled={clearing} onClick={() => void clear()}>
          {t('cast.cache_clear')}
        </button>
      </SetRow>
    </section>
  );
}

register_section({ tab: 'tv', id: 'cast', order: 10, Component: CacheSection });
