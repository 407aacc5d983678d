// mpv's track list read into PlayerStore.
import { Generation } from '../player/format';
import { PlayerStore, type Track } from '../player/store';
import { read_flag, read_number, read_text } from '../player/mpv_read';
import { external_track_name, track_label } from './names';

const generation = new Generation();

export async function read_tracks(): Promise<void> {
  const stale = generation.begin();
  const path = PlayerStore.filePath.value;
  let audio: Track[] = [];
  let subs: Track[] = [];
  let pictures = 0;
  let of = path;
  try {
    const count = (await read_number('track-list/count', 'int64')) ?? 0;
    // Older libmpv has no track main-selection; its secondary-sid says it.
    let secondarySid: string | null | undefined;
    for (let n = 0; n < count; n++) {
      const p = `track-list/${n}/`;
      const type = await read_text(p + 'type');
      if (type === 'video') {
        if (!(await read_flag(p + 'albumart'))) pictures++;
        continue;
      }
      if (type !== 'audio' && type !== 'sub') continue;
      const id = (await read_number(p + 'id', 'int64')) ?? 0;
      let selected = (await read_flag(p + 'selected')) ?? false;
      let secondary = false;
      if (type === 'sub' && selected) {
        const main = await read_number(p + 'main-selection', 'int64');
        if (main === null) {
          if (secondarySid === undefined) secondarySid = await read_text('secondary-sid');
          secondary = secondarySid === String(id);
        } else secondary = main === 1;
        if (secondary) selected = false;
      }
      let title = await read_text(p + 'title');
      let lang = await read_text(p + 'lang');
      const codec = await read_text(p + 'codec');
      const forced = (await read_flag(p + 'forced')) ?? false;
      const external = (await read_flag(p + 'external')) ?? false;
      const file = external ? await read_text(p + 'external-filename') : null;
      const channels = type === 'audio' ? await read_number(p + 'demux-channel-count', 'int64') : null;
      if (external && file && path) {
        const named = external_track_name(file, path, title, lang);
        if (named) ({ title, lang } = named);
      }
      const track: Track = {
        id, selected, secondary, label: track_label(id, title, lang, codec),
        lang, title, codec, forced, external, path: file, channels,
      };
      (type === 'audio' ? audio : subs).push(track);
    }
  } catch {
    audio = [];
    subs = [];
    pictures = 0;
    of = null;
  }
  if (stale()) return;
  const s = PlayerStore;
  s.audioTracks.value = audio;
  s.subTracks.value = subs;
  s.pictureTracks.value = pictures;
  s.tracksOf.value = of;
}

export function read_tracks_soon(): void {
  setTimeout(() => void read_tracks(), 200);
}
