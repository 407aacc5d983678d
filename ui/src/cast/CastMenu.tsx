// The cast menu: the TVs found, each with its summary line and, for a TV
// with two transports, its settings; or the current session with a way back.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { MenuFrame, Row } from '../menus/MenuFrame';
import { Back } from '../menus/menus';
import { PlayerStore } from '../player/store';
import { DeviceCheckStore, cast_diagnose_run } from './diagnose';
import { cast_discovery_start, cast_discovery_stop } from './discovery';
import { KindIcon } from './icons';
import { device_kind, profile_for, profile_unavailable, state_label_key, summary_key, transport_for } from './logic';
import { cast_start, cast_stop_and_resume } from './session';
import { CastStore, cast_mode_hls, dlnaFailures, load_profiles, save_profile } from './store';
import type { TransportChoice, TvEntry } from './types';

export const STILL_LOOKING_MS = 6000;

function close(): void {
  UiStore.menu.value = null;
}

function plan_path(): string {
  return CastStore.plan.value?.src ?? PlayerStore.filePath.value ?? '';
}

function Settings({ entry }: { entry: TvEntry }) {
  void CastStore.profileRevision.value;
  const choice = profile_for(load_profiles(), entry);
  const unavailable = profile_unavailable(choice, entry);
  const picked = transport_for('auto', entry, plan_path(), dlnaFailures);
  const hint = unavailable
    ? t('cast.transport_unavailable')
    : choice === 'auto'
      ? t(picked === 'dlna' ? 'cast.transport_auto_dlna' : 'cast.transport_auto_cast')
      : null;
  const options: [TransportChoice, string][] = [
    ['auto', 'cast.transport_auto'],
    ['dlna', 'cast.transport_dlna'],
    ['cast', 'cast.transport_cast'],
  ];
  const busy = DeviceCheckStore.busy.value === entry.key;
  return (
    <div class="tv-settings" onClick={(e) => e.stopPropagation()}>
      <div class="tv-settings-label">{t('cast.transport')}</div>
      <div class="tv-seg">
        {options.map(([v, k]) => (
          <button key={v} class={`tv-seg-opt${choice === v ? ' sel' : ''}`} data-transport={v} onClick={() => save_profile(entry, v)}>
            {t(k)}
          </button>
        ))}
      </div>
      {hint ? <div class="tv-settings-hint">{hint}</div> : null}
      <div class="tv-trouble">
        <span>{t('cast.trouble')}</span>
        <button class="tv-diagnose" disabled={busy} onClick={() => void cast_diagnose_run(entry)}>
          {t(busy ? 'cast.diagnosing' : 'cast.diagnose')}
        </button>
      </div>
    </div>
  );
}

function DeviceRow({ entry, open, toggle }: { entry: TvEntry; open: boolean; toggle: () => void }) {
  void CastStore.profileRevision.value;
  const sweeping = CastStore.dlnaSweeping.value;
  const transport = transport_for(profile_for(load_profiles(), entry), entry, plan_path(), dlnaFailures);
  const summary = summary_key(entry, { transport, plan: CastStore.plan.value, sweeping, hls: cast_mode_hls() });
  return (
    <div class="tv-row" data-key={entry.key}>
      <div class="tv-line">
        <button
          class="cast-device"
          onClick={(e) => {
            e.stopPropagation();
            close();
            void cast_start(entry);
          }}
        >
          <KindIcon kind={device_kind(entry)} />
          <span class="cast-text">
            <span class="cast-name">{entry.name}</span>
            <span class="cast-model">{t(summary)}</span>
          </span>
        </button>
        {sweeping && !entry.dlna ? (
          <span class="tv-sweep" data-tip={t('cast.looking_for_transports')} aria-label={t('cast.looking_for_transports')} />
        ) : entry.cast && entry.dlna ? (
          <button
            class={`tv-gear${open ? ' open' : ''}`}
            data-tip={t('cast.transport_settings')}
            aria-label={t('cast.transport_settings')}
            onClick={(e) => {
              e.stopPropagation();
              toggle();
            }}
          />
        ) : null}
      </div>
      {open && entry.cast && entry.dlna ? <Settings entry={entry} /> : null}
    </div>
  );
}

export function CastMenu() {
  const active = CastStore.active.value;
  const [stillLooking, setStillLooking] = useState(false);
  const [settingsFor, setSettingsFor] = useState<string | null>(null);
  useEffect(() => {
    if (active) return;
    setStillLooking(false);
    setSettingsFor(null);
    cast_discovery_start();
    const timer = setTimeout(() => setStillLooking(true), STILL_LOOKING_MS);
    return () => {
      clearTimeout(timer);
      cast_discovery_stop();
    };
  }, [active]);
  const tvs = CastStore.tvs.value;
  let body;
  if (active) {
    body = (
      <>
        <div class="cast-current">
          <KindIcon kind={CastStore.kind.value} size={26} />
          <span class="cast-text">
            <span class="cast-name">{CastStore.deviceName.value ?? ''}</span>
            <span class="cast-model">{t(state_label_key(CastStore.state.value))}</span>
          </span>
        </div>
        <Row
          label={t('cast.disconnect')}
          cls="cast-disconnect"
          onClick={() => {
            close();
            void cast_stop_and_resume();
          }}
        />
      </>
    );
  } else if (tvs.length) {
    body = tvs.map((e) => (
      <DeviceRow key={e.key} entry={e} open={settingsFor === e.key} toggle={() => setSettingsFor(settingsFor === e.key ? null : e.key)} />
    ));
  } else {
    body = (
      <div class="cast-searching">
        <span class="cast-spinner" />
        <span>{t(stillLooking ? 'cast.still_looking' : 'cast.searching')}</span>
      </div>
    );
  }
  const hint = active
    ? null
    : tvs.length
      ? t('cast.firewall_warn')
      : CastStore.rebuilds.value >= 2
        ? t('cast.empty_hint')
        : stillLooking
          ? t('cast.perm_wait_win')
          : t('cast.firewall_warn');
  return (
    <MenuFrame title={t('cast.title')} class="castmenu">
      <Back />
      {body}
      {hint ? <div class="cast-hint">{hint}</div> : null}
    </MenuFrame>
  );
}
