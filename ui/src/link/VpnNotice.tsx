// The once-per-run question whether a torrent should go around the VPN.
import { useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { DialogFrame } from '../widgets/LinkFrame';
import { answer_vpn_question, RouteChoiceStore } from '../torrent/prefs';

export function VpnNotice() {
  const ask = RouteChoiceStore.ask.value;
  const [remember, setRemember] = useState(false);
  if (!ask) return null;
  return (
    <DialogFrame title={t('torrent.vpn_ask_title')} onClose={() => answer_vpn_question({ choice: 'vpn', remember: false })}>
      <p class="setting-hint">{t('torrent.vpn_ask_body', { via: ask.via, direct: ask.direct })}</p>
      <p class="vpn-exposed">{t('torrent.vpn_ask_exposed')}</p>
      <label class="vpn-remember">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} />
        {t('torrent.vpn_ask_remember')}
      </label>
      <div class="dialog-actions">
        <span class="spacer" />
        <button type="button" class="btn outline" onClick={() => answer_vpn_question({ choice: 'vpn', remember })}>
          {t('torrent.vpn_ask_keep')}
        </button>
        <button type="button" class="btn primary" onClick={() => answer_vpn_question({ choice: 'bypass', remember })}>
          {t('torrent.vpn_ask_bypass')}
        </button>
      </div>
    </DialogFrame>
  );
}
