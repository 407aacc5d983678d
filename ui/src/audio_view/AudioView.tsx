// The audio screen in place of the empty picture.
import { AudioViewStore, lyric } from './audio_view';
import { PlayerStore } from '../player/store';

export function AudioView() {
  const v = AudioViewStore;
  const cover = v.cover.value;
  const tags = v.tags.value;
  const albumLine = [tags.album, tags.year].filter(Boolean).join(' · ');
  const line = lyric.value;
  return (
    <div class="audio-view" data-audio-view>
      {cover ? <div class="audio-wash" style={`background-image:url(${cover})`} /> : null}
      {cover ? <img class="audio-cover" src={cover} alt="" /> : <div class="audio-note">♪</div>}
      <div class="audio-title">{PlayerStore.displayTitle.value}</div>
      {tags.artist ? <div class="audio-artist">{tags.artist}</div> : null}
      {albumLine ? <div class="audio-album">{albumLine}</div> : null}
      {line ? (
        <div class="audio-lyric" key={line}>
          {line}
        </div>
      ) : null}
    </div>
  );
}
