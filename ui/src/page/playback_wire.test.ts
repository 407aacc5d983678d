import { vi } from 'vitest';

vi.mock('../native', async (importOriginal) => {
  const real = await importOriginal<typeof import('../native')>();
  const kit = await import('../playback/testkit');
  return { ...real, invoke: kit.fakeInvoke };
});

import { localOps } from '../facade/facade';
import { mixState, ops } from '../ops/ops';
import { links } from '../page_state/links';
import { PlayerStore, reset_player_store } from '../player/store';
import { seekDeps } from '../seekbar/deps';
import { fake, set_track_list, tick } from '../playback/testkit';
import { start_playback_parts } from './playback_wire';
import { wire_page_ports } from './ports';

// The page's own wiring, as the program has it.
wire_page_ports();

beforeEach(async () => {
  fake.reset();
  localStorage.clear();
  reset_player_store();
  PlayerStore.filename.value = 'film.mkv';
  PlayerStore.filePath.value = '/v/film.mkv';
  await start_playback_parts();
  fake.log.length = 0;
});

it('a picture transform from the menu is undone when the next file loads', async () => {
  ops.setVideoTransform('video-rotate', '90');
  await tick();
  await links.resetVideoTransforms();
  expect(fake.writes()).toEqual([
    'cmd set video-rotate 90', 'cmd set video-rotate 0', 'cmd set video-aspect-override -2', 'cmd set panscan 0',
    'cmd set video-crop ',
  ]);
});

it('the menus see the audio mix', async () => {
  set_track_list([{ type: 'audio', id: 1, selected: true }, { type: 'audio', id: 2 }]);
  await links.readTracks();
  ops.setAudioMix(true);
  await tick(5);
  ops.toggleMixTrack(2);
  await tick(5);
  expect([mixState.on.value, mixState.playing.value, mixState.possible.value]).toEqual([true, 2, true]);
});

it('the facade and the seek bar reach the stepping and the controls', async () => {
  expect(seekDeps.undo_step_for_seek()).toBe(null);
  PlayerStore.volume.value = 50;
  await localOps.set_volume(250);
  expect(fake.writes()).toEqual(['set volume=200']);
});
