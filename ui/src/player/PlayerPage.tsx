// The player page: the video shows through; the layers above it.
import { useEffect } from 'preact/hooks';
import { PlayerStore } from './store';
import { ui } from './running';
import { page_start, page_stop } from './start';
import { toastState } from './toast';
import { PageState, page_hooks, page_state_start } from '../page_state';
import { Chrome } from '../controls/Chrome';
import { LinkLayers } from '../link/LinkLayers';
import { link_screens_start } from '../link/wire';
import { StartScreen } from '../start/StartScreen';
import { window_parts_start } from '../window';
import { WindowLayers } from '../window/Layers';
import { SettingsSheets } from '../settings/Sheets';
import { SubtitleSearchPanel } from '../subs_search/Panel';
import { CatalogLayer } from '../catalog';

const startScreen = PageState.showEmpty;
ui.startScreen = startScreen;

function ErrorOverlay({ text }: { text: string }) {
  return (
    <div class="error-overlay">
      <h2>Could not start mpv</h2>
      <pre>{text}</pre>
      <p>Reinstalling Halvane usually fixes this. If it does not, please open an issue on GitHub with the text above.</p>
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
    </div>
  );
}

export function PlayerPage() {
  useEffect(() => {
    const stopWindow = window_parts_start();
    const stopLinks = link_screens_start();
    const stopState = page_state_start();
    page_start(page_hooks()).catch((err: unknown) => console.error('page start failed', err));
    return () => {
      page_stop();
      stopState();
      stopWindow();
      stopLinks();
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
      ) : null}
      {initError === null ? <WindowLayers startScreen={noVideo} /> : null}
      {initError === null ? <Chrome /> : null}
      {initError === null ? <SettingsSheets /> : null}
      {initError === null ? <SubtitleSearchPanel /> : null}
      <CatalogLayer />
      {initError === null ? <LinkLayers /> : null}
      <OsdToast />
    </main>
  );
}
