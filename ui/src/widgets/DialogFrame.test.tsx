// The backdrop closes a dialog only on a press and a release both on itself.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { DialogFrame } from './DialogFrame';

function mount() {
  const host = document.createElement('div');
  document.body.append(host);
  let closed = 0;
  act(() =>
    render(
      <DialogFrame title="T" onclose={() => closed++}>
        <p class="inner">x</p>
      </DialogFrame>,
      host,
    ),
  );
  const backdrop = host.querySelector<HTMLElement>('.dialog-backdrop')!;
  const inner = host.querySelector<HTMLElement>('.inner')!;
  const press = (el: HTMLElement, type: 'mousedown' | 'mouseup') =>
    act(() => void el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, detail: 1 })));
  return { host, backdrop, inner, press, closed: () => closed };
}

describe('the dialog backdrop', () => {
  it.each([
    ['backdrop → inside, then inside → backdrop', ['backdrop', 'inner', 'inner', 'backdrop'], 0],
    ['inside → backdrop', ['inner', 'backdrop'], 0],
    ['backdrop → inside', ['backdrop', 'inner'], 0],
    ['backdrop → backdrop', ['backdrop', 'backdrop'], 1],
    ['a stray release inside, then backdrop → backdrop', ['inner', 'inner', 'backdrop', 'backdrop'], 1],
  ] as const)('%s', (_what, seq, want) => {
    const m = mount();
    seq.forEach((where, i) => m.press(where === 'backdrop' ? m.backdrop : m.inner, i % 2 === 0 ? 'mousedown' : 'mouseup'));
    expect(m.closed()).toBe(want);
    render(null, m.host);
    m.host.remove();
  });
});
