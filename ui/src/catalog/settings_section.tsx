// The catalog's section of the settings dialog's torrents tab: the switch,
// the metadata service, the user's own indexer and its key (kept in the
// system's secret store, or without one in a file only the user can read;
// never in local storage).
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { SectionTitle, SwitchRow } from '../widgets/controls';
import { register_section } from '../settings/registry';
import { insecure_address } from './logic';
import { CatalogStore as S, DEFAULT_PROXY, INDEXER_PLACEHOLDER, has_key, set_enabled, set_indexer, set_key, set_proxy } from './store';
import './catalog.css';

// An address stored when the field is left.
function AddressField(p: { name: string; label: string; hint: string; placeholder: string; value: string; onSet: (text: string) => void }) {
  return (
    <>
      <label class="cat-field">
        <span>{t(p.label)}</span>
        <input
          class="link-input"
          name={p.name}
          spellcheck={false}
          placeholder={p.placeholder}
          value={p.value}
          onChange={(e) => p.onSet((e.target as HTMLInputElement).value)}
        />
      </label>
      <p class="cat-hint">{t(p.hint)}</p>
    </>
  );
}

export function CatalogSection() {
  const [key, setKey] = useState('');
  const [keyKept, setKeyKept] = useState(false);
  const [keyFailed, setKeyFailed] = useState(false);
  // Where the key just set is kept: null for the password store.
  const [keyPlace, setKeyPlace] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    void has_key().then(setKeyKept);
  }, []);
  const insecure = insecure_address(S.ownIndexer.value) && (key.trim() !== '' || keyKept);
  return (
    <section class="cat-settings">
      <SectionTitle k="sec.catalog" />
      <SwitchRow id="catalog" label={t('catalog.setting')} hint={t('catalog.setting_hint')} on={S.enabled.value} onToggle={set_enabled} />
      {S.enabled.value ? (
        <>
          <AddressField name="catalog-proxy" label="catalog.tmdb_label" hint="catalog.tmdb_hint" placeholder={DEFAULT_PROXY} value={S.proxyText.value} onSet={set_proxy} />
          <AddressField
            name="catalog-indexer"
            label="catalog.indexer_label"
            hint="catalog.indexer_hint"
            placeholder={S.suggested.value || INDEXER_PLACEHOLDER}
            value={S.ownIndexer.value}
            onSet={set_indexer}
          />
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
                void set_key(v).then((place) => {
                  setKeyFailed(place === false);
                  if (place !== false) {
                    const kept = v.trim() !== '';
                    setKeyKept(kept);
                    setKeyPlace(kept ? place : undefined);
                    setKey('');
                  }
                });
              }}
            />
          </label>
          {insecure ? <p class="link-error cat-insecure">{t('catalog.indexer_insecure')}</p> : null}
          {keyFailed ? <p class="link-error">{t('catalog.key_failed')}</p> : null}
          {keyPlace === undefined ? null : (
            <p class="cat-hint cat-key-place">{keyPlace === null ? t('catalog.key_in_store') : t('catalog.key_in_file', { path: keyPlace })}</p>
          )}
        </>
      ) : null}
    </section>
  );
}

register_section({ tab: 'torrents', id: 'catalog', order: 10, Component: CatalogSection });
