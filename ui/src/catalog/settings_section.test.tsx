import { render } from 'preact';
import { act } from 'preact/test-utils';
import { scripted_native } from '../page_state/test_native';
import { CatalogSection } from './settings_section';
import { CatalogStore as S } from './store';

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });

// The key field left after typing: where the native side kept the key is said
// under it.
describe('the indexer key says where it is kept', () => {
  it.each([
    ['the password store', null, 'The key is kept in the system’s password store'],
    ['a file', '/home/u/.config/app.halvane/indexer.key',
      'This system has no password store: the key is kept in /home/u/.config/app.halvane/indexer.key, readable only by you'],
    ['nowhere', new Error('no store; disk full'), 'Could not keep the key in the system’s password store'],
  ])('%s', async (_name, answer, said) => {
    const calls = scripted_native({ catalog_indexer_key: '', catalog_indexer_key_set: answer });
    S.enabled.value = true;
    const root = document.createElement('div');
    act(() => render(<CatalogSection />, root));
    await flush();
    const input = root.querySelector<HTMLInputElement>('input[name="catalog-key"]')!;
    input.value = ' secret ';
    act(() => void input.dispatchEvent(new Event('change')));
    await flush();
    expect(calls.find((c) => c.cmd === 'catalog_indexer_key_set')?.args).toEqual({ key: 'secret' });
    expect(root.textContent).toContain(said);
    expect(root.textContent).not.toContain('secret');
    act(() => render(null, root));
  });
});
