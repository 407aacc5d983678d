import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useGone } from './gone';

function Probe({ idle }: { idle: boolean }) {
  return <i data-gone={String(useGone(idle))} />;
}

it('idle chrome leaves hit testing 300 ms later and comes back at once', () => {
  vi.useFakeTimers();
  const root = document.createElement('div');
  const gone = () => root.querySelector('i')!.dataset.gone;
  act(() => render(<Probe idle={true} />, root));
  act(() => void vi.advanceTimersByTime(299));
  expect(gone()).toBe('false');
  act(() => void vi.advanceTimersByTime(1));
  expect(gone()).toBe('true');
  // In the render that shows it, before any effect has run.
  render(<Probe idle={false} />, root);
  expect(gone()).toBe('false');
  vi.useRealTimers();
});
