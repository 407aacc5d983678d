import { render } from 'preact';
import { mount, route_of } from './routes';

describe('the interface start', () => {
  it.each([
    ['/', 'player'],
    ['/index.html', 'player'],
    ['/veil', 'veil'],
    ['/veil/', 'veil'],
    ['/other', 'missing'],
  ] as const)('%s is the %s route', (path, route) => {
    expect(route_of(path)).toBe(route);
  });

  it('hands the page its ports before the player page first renders', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const target = document.createElement('div');
    document.body.append(target);
    await mount(target);
    // Without the native side the player's start fails, and says so; the
    // page itself renders.
    expect(target.querySelector('.error-page')).toBeNull();
    expect(target.querySelector('main.player')).not.toBeNull();
    render(null, target);
    target.remove();
    errors.mockRestore();
  });
});
