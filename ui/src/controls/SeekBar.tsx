// The seek bar: time, track with bands, fill, loop band, chapter ticks and
// knob, the length / time-left button, and the hover tooltip with its
// preview picture.
import './seekbar.css';
import { useEffect, useRef } from 'preact/hooks';
import { format_time } from '../player/format';
import { PlayerStore } from '../player/store';
import { crop_object_position, CropStore, parse_rect } from '../crop/crop';
import { barDuration } from '../history/resume';
import { bufferedBands, seekDeps } from '../seekbar/deps';
import { ab_region, aspect_text, chapter_marks, chapter_title, hover_chapter, in_downloaded, right_label } from '../seekbar/marks';
import { ThumbPreviewStore } from '../seekbar/previews';
import {
  on_mouse_leave,
  on_pointer_cancel,
  on_pointer_down,
  on_pointer_enter,
  on_pointer_move,
  on_pointer_up,
} from '../seekbar/pointer';
import { lastAspect, SeekBarStore, SeekPrefs, THICKNESS, toggle_time_remaining } from '../seekbar/store';
import { translate } from '../i18n/locale';

function Tooltip() {
  const s = PlayerStore;
  const sb = SeekBarStore;
  const t = sb.hoverTime.value;
  if (t === null || !s.hasFile.value || !(s.duration.value > 0)) return null;
  const p = ThumbPreviewStore;
  const w = sb.thumbW.value;
  const chapter = s.hasChapters.value ? hover_chapter(s.chapters.value, t) : null;
  const picture = p.available.value && w > 0;
  const missing = picture && p.partial.value && !in_downloaded(t, s.duration.value, bufferedBands.value);
  // A cropped picture: the whole-frame preview shows the part that is kept.
  const fit = s.videoCrop.value ? `object-fit: cover; object-position: ${crop_object_position(parse_rect(s.videoCrop.value), CropStore.full.value)}` : undefined;
  return (
    <div class="seek-tooltip" style={`left: ${sb.hoverX.value}px`}>
      {picture ? (
        <div class="seek-thumb" style={`width: ${w}px; aspect-ratio: ${aspect_text(lastAspect.value.w, lastAspect.value.h)}`}>
          {missing ? (
            <div class="seek-thumb-missing" aria-label={translate('osc.not_downloaded')}>↓</div>
          ) : p.src.value ? (
            <img class="seek-thumb-img" src={p.src.value} alt="" style={fit} />
          ) : (
            <div class="seek-thumb-empty" />
          )}
          {p.fading.value && !missing ? <img class="seek-thumb-img seek-thumb-fading" src={p.fading.value} alt="" style={fit} /> : null}
          {p.loading.value ? <div class="seek-thumb-spinner" /> : null}
        </div>
      ) : null}
      <div class="seek-tooltip-time">{format_time(t)}</div>
      {chapter ? <div class="seek-tooltip-chapter">{chapter_title(chapter)}</div> : null}
    </div>
  );
}

// `still`: the bar is faded out and out of hit testing. It then follows
// playback without being drawn (peeked, not subscribed): every position
// drawn would make the page paint a frame nobody sees; shown again, it
// draws the current one.
export function SeekBar({ mini = false, still = false }: { mini?: boolean; still?: boolean }) {
  const wrap = useRef<HTMLDivElement>(null);
  const s = PlayerStore;
  const sb = SeekBarStore;
  useEffect(() => {
    sb.wrapEl = wrap.current;
    return () => {
      if (sb.wrapEl === wrap.current) sb.wrapEl = null;
    };
  }, [sb]);
  const d = barDuration.value;
  const value = still ? sb.value.peek() : sb.value.value;
  const pct = d > 0 ? Math.min(Math.max(value / d, 0), 1) * 100 : 0;
  const sizes = THICKNESS[mini ? 'normal' : SeekPrefs.thickness.value];
  const ab = ab_region(s.loopA.value, s.loopB.value, still ? s.timePos.peek() : s.timePos.value, d);
  const remaining = SeekPrefs.timeRemaining.value && d > 0;
  const speed = seekDeps.casting() ? 1 : s.speed.value;
  return (
    <div
      class="seek-bar"
      data-seekbar
      style={`--track-h: ${sizes.track}px; --knob: ${sizes.knob}px; --pad: ${sizes.pad}px`}
      data-dragging={sb.dragging.value ? 'yes' : 'no'}
    >
      <span class="seek-time seek-time-left">{format_time(value)}</span>
      <div
        class="seek-wrap"
        ref={wrap}
        onPointerDown={on_pointer_down}
        onPointerMove={on_pointer_move}
        onPointerUp={on_pointer_up}
        onPointerCancel={on_pointer_cancel}
        onPointerEnter={on_pointer_enter}
        onMouseLeave={on_mouse_leave}
      >
        <div class="seek-track">
          {bufferedBands.value.map(([a, b]) => (
            <div class="seek-band" style={`left: ${a * 100}%; width: ${(b - a) * 100}%`} />
          ))}
          <div class="seek-fill" style={`width: ${pct}%`} />
          {ab ? <div class={`seek-ab${ab.armed ? ' armed' : ''}`} style={`left: ${ab.left}%; width: ${ab.width}%`} /> : null}
          {chapter_marks(s.chapters.value, d).map((m) => (
            <div class="seek-chapter" style={`left: ${m}%`} />
          ))}
          <div class="seek-knob" style={`left: ${pct}%`} />
        </div>
        <Tooltip />
      </div>
      <button
        class="seek-time seek-time-right"
        type="button"
        title={remaining ? translate('osc.time_show_total') : translate('osc.time_show_left')}
        onClick={toggle_time_remaining}
      >
        {right_label(d, value, SeekPrefs.timeRemaining.value, speed)}
      </button>
    </div>
  );
}
