// The audio screen: for a file with sound and no picture, its cover, tags
// and the current lyric line; mpv moves through an audio queue by itself.
import { computed, effect, signal } from '@preact/signals';
import { invoke } from '../native';
import { CastStore, RoomStore } from '../facade/remote';
import { PlaylistStore } from '../queue/queue';
import { Curtain, lift } from '../window/curtain';
import { is_audio_file, is_link } from '../player/format';
import { mpv_set_property } from '../player/mpv';
import { read_text } from '../player/mpv_read';
import { PlayerStore } from '../player/store';
import { unexpected } from '../player/unexpected';

export interface Tags {
  artist: string | null;
  album: string | null;
  year: string | null;
}

export const AudioViewStore = {
  on: signal(false),
  cover: signal<string | null>(null),
  tags: signal<Tags>({ artist: null, album: null, year: null }),
};

// Trimmed lines, blanks and repeats of the line before dropped.
export function lyric_text(subText: string): string {
  const out: string[] = [];
  for (const raw of subText.split(/\r?\n/)) {
    const line = raw.trim();
    if (line && line !== out[out.length - 1]) out.push(line);
  }
  return out.join('\n');
}

export const lyric = computed(() => (AudioViewStore.on.value ? lyric_text(PlayerStore.subText.value) : ''));

export function year_of(date: string | null): string | null {
  return date ? (/\d{4}/.exec(date)?.[0] ?? null) : null;
}

const clean = (v: string | null) => (v && v.trim() ? v.trim() : null);

function release_cover(): void {
  if (AudioViewStore.cover.value) URL.revokeObjectURL(AudioViewStore.cover.value);
  AudioViewStore.cover.value = null;
}

async function read_item(path: string): Promise<void> {
  const still = () => PlayerStore.filePath.value === path;
  const artist = clean(await read_text('metadata/by-key/artist')) ?? clean(await read_text('metadata/by-key/album_artist'));
  const album = clean(await read_text('metadata/by-key/album'));
  const year = year_of(clean(await read_text('metadata/by-key/date')));
  if (still()) AudioViewStore.tags.value = { artist, album, year };
  if (!is_link(path)) {
    try {
      const bytes = await invoke('cover_art', { path });
      if (bytes instanceof ArrayBuffer && bytes.byteLength > 0 && still()) {
        release_cover();
        AudioViewStore.cover.value = URL.createObjectURL(new Blob([bytes]));
      }
    } catch (err) {
      console.warn('cover_art failed:', err);
    }
  }
  if (still() && Curtain.on.value) lift();
}

export function audio_view_start(): () => void {
  let readFor: string | null = null;
  const stops = [
    effect(() => {
      const s = PlayerStore;
      const path = s.hasFile.value ? s.filePath.value : null;
      if (!path) {
        AudioViewStore.on.value = false;
        return;
      }
      if (s.tracksOf.value !== path) {
        if (!is_audio_file(path)) AudioViewStore.on.value = false;
        return;
      }
      AudioViewStore.on.value = s.audioTracks.value.length > 0 && s.pictureTracks.value === 0;
    }),
    effect(() => {
      const on = AudioViewStore.on.value;
      const path = PlayerStore.filePath.value;
      const current = PlayerStore.tracksOf.value === path;
      if (!on) {
        readFor = null;
        release_cover();
        AudioViewStore.tags.value = { artist: null, album: null, year: null };
        return;
      }
      if (!current || !path) return;
      const advance = PlaylistStore.autoAdvance.value && !CastStore.active.value && !RoomStore.on.value;
      void mpv_set_property('file-local-options/keep-open', advance ? 'yes' : 'always').catch(unexpected('audio_view/audio_view: mpv_set_property file-local-options/keep-open'));
      void mpv_set_property('file-local-options/prefetch-playlist', advance && !is_link(path) ? 'yes' : 'no').catch(unexpected('audio_view/audio_view: mpv_set_property file-local-options/prefetch-playlist'));
      if (readFor === path) return;
      readFor = path;
      void read_item(path);
    }),
  ];
  return () => {
    for (const s of stops) s();
    release_cover();
  };
}
