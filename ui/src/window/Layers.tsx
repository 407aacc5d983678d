import './window.css';
// The file-change curtain and the page's own veil over the picture.
import { chrome } from '../page_state/links';
import { Curtain } from './curtain';

export function WindowLayers({ startScreen }: { startScreen: boolean }) {
  const on = Curtain.on.value;
  return (
    <>
      <div
        class={`curtain${on ? ' on' : ''}`}
        data-curtain={on ? 'on' : 'off'}
        style={`transition-duration: ${Curtain.ms.value}ms`}
      />
      {chrome.fsTransition.value ? (
        <div class="page-veil" style={`background: ${startScreen ? '#101016' : '#000'}`} />
      ) : null}
    </>
  );
}
