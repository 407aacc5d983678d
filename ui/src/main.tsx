import { render } from 'preact';
import { invoke, listen } from './native';

function App() {
  return <main class="shell">Halvane</main>;
}

function Veil() {
  return <div class="veil" />;
}

// Takes what waits on the native side, then shows the window. The player
// page builds on this start.
async function start(): Promise<void> {
  await invoke('take_pending_files');
  listen('halvane://open-file', () => {
    void invoke('take_fullscreen_request').then(() => invoke('take_pending_files'));
  });
  await invoke('take_fullscreen_request');
  await invoke('open_file_ready');
  await invoke('plugin:window|show', { label: 'main' });
  await invoke('plugin:window|set_focus', { label: 'main' });
}

const isVeil = location.pathname === '/veil';
render(isVeil ? <Veil /> : <App />, document.getElementById('app')!);
if (!isVeil) {
  start().catch((err: unknown) => console.error('start failed', err));
}
