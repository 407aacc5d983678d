// The catalog's part of the settings: the switch, the metadata service, the
// user's own indexer and its key (kept in the system's secret store).
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { insecure_address } from './logic';
import { CatalogStore as S, DEFAULT_PROXY, INDEXER_PLACEHOLDER, has_key, set_enabled, set_indexer, set_key, set_proxy } from './store';

export function CatalogSettingsTab() {
  const [key, setKey] = useState('');
  const [keyKept, setKeyKept] = useState(false);
  const [keyFailed, setKeyFailed] = useState(false);
  useEffect(() => {
    void has_key().then(setKeyKept);
  }, []);
  const insecure = insecure_address(S.ownIndexer.value) && (key.trim() !== '' || keyKept);
  return (
    <section class="cat-settings">
      <label class="cat-switch">
        <input type="checkbox" checked={S.enabled.value} onChange={(e) => set_enabled((e.target as HTMLInputElement).checked)} />
        <span>{t('catalog.setting')}</span>
      </label>
      <p class="cat-hint">{t('catalog.setting_hint')}</p>
      {S.enabled.value ? (
        <>
          <label class="cat-field">
            <span>{t('catalog.tmdb_label')}</span>
            <input
              class="link-input"
              name="catalog-proxy"
              spellcheck={false}
              placeholder={DEFAULT_PROXY}
              value={S.proxyText.value}
              onChange={(e) => set_proxy((e.target as HTMLInputElement).value)}
            />
          </label>
          <p class="cat-hint">{t('catalog.tmdb_hint')}</p>
          <label class="cat-field">
            <span>{t('catalog.indexer_label')}</span>
            <input
              class="link-input"
              name="catalog-indexer"
              spellcheck={false}
              placeholder={S.suggested.value || INDEXER_PLACEHOLDER}
              value={S.ownIndexer.value}
              onChange={(e) => set_indexer((e.target as HTMLInputElement).value)}
            />
          </label>
          <p class="cat-hint">{t('catalog.indexer_hint')}</p>
          <label class="cat-field">
            <span>{t('catalog.indexer_key')}</span>
            <input
              class="link-input"
              name="catalog-key"
              type="password"
              autocomplete="off"
              placeholder={keyKept ? '••••••••' : ''}
              value={key}
              onInput={(e) => setKey((e.target as HTMLInputElement).value)}
              onChange={(e) => {
                const v = (e.target as HTMLInputElement).value;
                void set_key(v).then((ok) => {
                  setKeyFailed(!ok);
                  if (ok) {
                    setKeyKept(v.trim() !== '');
                    setKey('');
                  }
                });
              }}
            />
          </label>
          {insecure ? <p class="link-error cat-insecure">{t('catalog.indexer_insecure')}</p> : null}
          {keyFailed ? <p class="link-error">{t('catalog.key_failed')}</p> : null}
        </>
      ) : null}
    </section>
  );
}
