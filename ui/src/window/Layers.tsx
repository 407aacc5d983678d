import './window.css';
// The file-change curtain and the page's own veil over the picture.
import { chrome } from '../page_state/links';
import { Curtain } from './curtain';
import { start_resize, WindowModes } from './modes';
import { tooltip } from './tooltips';

function Tooltip() {
  const t = tooltip.value;
  if (!t) return null;
  return (
    <div class="tooltip" role="tooltip" style={`left: ${t.x}px; top: ${t.y}px`}>
      {t.text}
    </div>
  );
}

const BORDERS = ['North', 'South', 'East', 'West', 'NorthEast', 'NorthWest', 'SouthEast', 'SouthWest'] as const;

// The eight borders that resize the frameless window.
function ResizeBorders() {
  if (chrome.fullscreen.value || chrome.isMaximized.value) return null;
  return (
    <>
      {BORDERS.map((d) => (
        <div
          key={d}
          class={`resize-border ${d.toLowerCase()}${WindowModes.mini.value ? ' mini' : ''}`}
          onPointerDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            e.stopPropagation();
            start_resize(d);
          }}
        />
      ))}
    </>
  );
}

export function WindowLayers({ startScreen }: { startScreen: boolean }) {
  const on = Curtain.on.value;
  return (
    <>
      <div
        class={`curtain${on ? ' on' : ''}`}
        data-curtain={on ? 'on' : 'off'}
        style={`transition-duration: ${Curtain.ms.value}ms`}
      />
      <ResizeBorders />
      <Tooltip />
      {chrome.fsTransition.value ? (
        <div class="page-veil" style={`background: ${startScreen ? '#101016' : '#000'}`} />
      ) : null}
    </>
  );
}
