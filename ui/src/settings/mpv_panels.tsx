// The video, audio and subtitles tabs: the mpv option rows and the
// player preferences that sit beside them.
import { t } from '../i18n/locale';
import { PlayerStore } from '../player/store';
import { SettingsStore as PlayerSettings } from '../player/stores';
import { set_amplify, set_normalise } from '../playback/controls';
import { write_pref } from '../playback/prefs';
import { FrameStepPrefs } from '../stepping/step';
import { read_text, write_text } from '../player/storage';
import { signal } from '@preact/signals';
import { SectionTitle, SwitchRow } from '../widgets/controls';
import { DialogInfo } from './SettingsDialog';
import { FontManager } from './fonts';
import { register_section, type PanelContext } from './registry';
import { OptionRows } from './rows';
import { PictureAdjust } from './picture_adjust';
import { liftState } from '../audio/lift';

function VideoPanel(ctx: PanelContext) {
  const hw = DialogInfo.hwdecCurrent.value;
  return (
    <>
      <SectionTitle k="sec.picture" />
      <OptionRows ctx={ctx} tab="video" group="picture" />
      <PictureAdjust ctx={ctx} />
      <SectionTitle k="sec.decode" />
      <OptionRows ctx={ctx} tab="video" group="decode" />
      <SwitchRow
        id="fast_backstep"
        label={t('vset.fast_backstep')}
        hint={t('vset.fast_backstep_hint')}
        on={FrameStepPrefs.enabled.value}
        onToggle={(on) => {
          FrameStepPrefs.enabled.value = on;
          write_pref('halvane.frameStep', { reverse: on });
        }}
      />
      {PlayerStore.filePath.value && hw !== null ? (
        <p class="set-foot hwdec-foot">
          {t('set.hwdec_foot', { value: hw === '' || hw === 'no' ? t('set.hwdec_sw') : t('set.hwdec_hw', { name: hw }) })}
        </p>
      ) : null}
      <SectionTitle k="sec.online" />
      <OptionRows ctx={ctx} tab="video" group="online" />
    </>
  );
}

function AudioPanel(ctx: PanelContext) {
  const spdif = PlayerSettings.bitstream.value || !!ctx.store.value('audio-spdif');
  return (
    <>
      <SectionTitle k="set.tab_audio" />
      <OptionRows ctx={ctx} tab="audio" group="audio" />
      <SwitchRow
        id="amplify"
        label={t('set.amplify')}
        hint={t('set.amplify_hint', { max: PlayerStore.amplify.value ? 200 : 100 })}
        on={PlayerStore.amplify.value}
        onToggle={(on) => void set_amplify(on)}
      />
      <SwitchRow
        id="normalize"
        label={t('set.normalize')}
        hint={t(spdif ? 'set.normalize_spdif' : 'set.normalize_hint')}
        on={PlayerStore.normalize.value}
        disabled={spdif}
        onToggle={(on) => void set_normalise(on)}
      />
    </>
  );
}

// Subtitles stay above the on-screen controls unless switched off.
export const subLift = signal(read_text('halvane.subLift') !== '0');

function SubsPanel(ctx: PanelContext) {
  return (
    <>
      <SectionTitle k="sec.sub_choice" />
      <OptionRows ctx={ctx} tab="subs" group="choice" />
      <SectionTitle k="sec.sub_look" />
      <OptionRows ctx={ctx} tab="subs" group="look" />
      <SwitchRow
        id="sub_lift"
        label={t('set.sub_lift')}
        hint={t('set.sub_lift_hint')}
        on={subLift.value}
        onToggle={(on) => {
          subLift.value = on;
          write_text('halvane.subLift', on ? '1' : '0');
          // The lift follows at once, not from the next start.
          liftState.enabled.value = on;
        }}
      />
      <SectionTitle k="sec.sub_fonts" />
      <OptionRows ctx={ctx} tab="subs" group="fonts" />
      <FontManager {...ctx} />
    </>
  );
}

register_section({ tab: 'video', id: 'mpv', order: 10, Component: VideoPanel });
register_section({ tab: 'audio', id: 'mpv', order: 10, Component: AudioPanel });
register_section({ tab: 'subs', id: 'mpv', order: 10, Component: SubsPanel });
