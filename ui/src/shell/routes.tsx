import './fonts.css';
import './shell.css';
// The two routes of the interface and the root layout around them.
import { render } from 'preact';
import { PlayerPage } from '../page/PlayerPage';
import { wire_page_ports } from '../page/ports';
import { ErrorPage, VeilPage } from './pages';
import { font_wait } from './fonts';
import '../i18n/locale';

export function route_of(pathname: string): 'player' | 'veil' | 'missing' {
  const p = pathname.replace(/\/index\.html$/, '/');
  if (p === '/' || p === '') return 'player';
  if (p === '/veil' || p === '/veil/') return 'veil';
  return 'missing';
}

export function Shell({ pathname }: { pathname: string }) {
  const route = route_of(pathname);
  if (route === 'veil') return <VeilPage />;
  if (route === 'player') return <PlayerPage />;
  return <ErrorPage status={404} message={`Not found: ${pathname}`} />;
}

export async function mount(target: HTMLElement): Promise<void> {
  document.title = 'Halvane';
  await font_wait();
  wire_page_ports();
  try {
    render(<Shell pathname={location.pathname} />, target);
  } catch (err) {
    console.error(err);
    render(<ErrorPage status={500} message={err instanceof Error ? err.message : String(err)} />, target);
  }
}
