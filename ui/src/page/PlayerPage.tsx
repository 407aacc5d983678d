// The player page: the video shows through; the layers above it.
import '../player/player.css';
import { t } from '../i18n/locale';
import { useEffect } from 'preact/hooks';
import { PlayerStore } from '../player/store';
import { ui } from '../player/running';
import { page_start, page_stop } from './start';
import { toastState } from '../player/toast';
import { PageState, page_hooks, page_state_start } from './page_state';
import { Chrome } from '../controls/Chrome';
import { LinkLayers } from '../link/LinkLayers';
import { link_screens_start } from './link_wire';
import { StartScreen } from '../start/StartScreen';
import { window_parts_start } from './window_parts';
import { WindowLayers } from '../window/Layers';
import { tools_start } from './tools';
import { InfoPanel } from '../media_info/InfoPanel';
import { LoadingBox } from '../loading/LoadingBox';
import { SubDrag } from '../audio/SubDrag';
import { AudioView } from '../audio_view/AudioView';
import { audio_view_start, AudioViewStore } from '../audio_view/audio_view';
import { stall_watch_start } from '../media_info/info';
import { UiStore } from '../page_state/ui_store';
import { SettingsSheets } from './Sheets';
import { SubtitleSearchPanel } from '../subs_search/Panel';
import { CatalogLayer } from '../catalog';
import { announce_start } from './announce_start';
import { AnnouncementLayers } from '../announce/views';
import { CastLayers, cast_start_page } from '../cast';
import { RoomDialog } from '../together/RoomDialog';
import { together_start } from '../together/wire';
import { unexpected } from '../player/unexpected';

const startScreen = PageState.showEmpty;
ui.startScreen = startScreen;

function ErrorOverlay({ text }: { text: string }) {
  return (
    <div class="error-overlay">
      <h2>{t('error.mpv')}</h2>
      <pre>{text}</pre>
      <p>{t('error.mpv_hint')}</p>
    </div>
  );
}

function OsdToast() {
  const t = toastState.value.toast;
  if (!t) return null;
  return (
    <div class="osd-toast" role="status">
      <div class="osd-text">{t.text}</div>
      {t.sub ? <div class="osd-sub">{t.sub}</div> : null}
      {t.progress !== undefined ? (
        <div class="osd-progress">
          <div style={`width: ${Math.round(Math.min(1, Math.max(0, t.progress)) * 100)}%`} />
        </div>
      ) : null}
    </div>
  );
}

export function PlayerPage() {
  useEffect(() => {
    const stopWindow = window_parts_start();
    const stopTools = tools_start();
    const stopStalls = stall_watch_start();
    const stopAudioView = audio_view_start();
    const stopLinks = link_screens_start();
    const stopState = page_state_start();
    const stopAnnounce = announce_start();
    const stopCast = cast_start_page();
    const stopTogether = together_start();
    page_start(page_hooks()).catch(unexpected('page start'));
    return () => {
      page_stop();
      stopState();
      stopWindow();
      stopTools();
      stopStalls();
      stopAudioView();
      stopLinks();
      stopAnnounce();
      stopCast();
      stopTogether();
    };
  }, []);
  const s = PlayerStore;
  const initError = s.initError.value;
  const noVideo = startScreen.value && !s.hasFile.value;
  return (
    <main
      class={`player${noVideo ? ' no-video' : ''}${s.voConfigured.value ? '' : ' backdrop'}`}
      style={`--veil-color: ${noVideo ? '#101016' : '#000'}`}
      data-ready={s.ready.value ? 'yes' : 'no'}
    >
      {initError !== null ? (
        <ErrorOverlay text={initError} />
      ) : noVideo ? (
        <StartScreen />
      ) : AudioViewStore.on.value && s.hasFile.value ? (
        <AudioView />
      ) : null}
      {initError === null ? <WindowLayers startScreen={noVideo} /> : null}
      {initError === null && !AudioViewStore.on.value ? <SubDrag /> : null}
      {initError === null ? <CastLayers /> : null}
      {initError === null ? <Chrome /> : null}
      {UiStore.info.value && s.hasFile.value ? <InfoPanel /> : null}
      {initError === null ? <LoadingBox /> : null}
      {initError === null ? <SettingsSheets /> : null}
      {initError === null ? <SubtitleSearchPanel /> : null}
      <CatalogLayer />
      {initError === null ? <LinkLayers /> : null}
      {initError === null ? <AnnouncementLayers startScreen={noVideo} /> : null}
      {initError === null && UiStore.room.value ? <RoomDialog onclose={() => (UiStore.room.value = false)} /> : null}
      <OsdToast />
    </main>
  );
}
