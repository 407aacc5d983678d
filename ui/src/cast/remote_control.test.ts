import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../native', () => import('../native/double'));

import { answers, cmds, reset_double } from '../native/double';
import { set } from '../i18n/locale';
import { toastState } from '../player/toast';
import { cast_seek, cast_seek_by, cast_step_volume, cast_toggle_mute, cast_toggle_pause, cast_unmute } from './remote_control';
import { reset_session } from './session';
import { CastStore } from './store';

const toast = () => toastState.value.toast?.text ?? null;

beforeEach(() => {
  reset_double();
  reset_session();
  set('en');
  CastStore.active.value = true;
  CastStore.state.value = 'playing';
  CastStore.duration.value = 0;
  CastStore.time.value = 0;
  CastStore.volume.value = 0.5;
  CastStore.muted.value = false;
  CastStore.volumeKnown.value = true;
  CastStore.volumeFixed.value = false;
});

describe('the TV remote', () => {
  it.each([
    [-3, 0, 0],
    [100, 0, 100],
    [100, 60, 60],
    [30, 60, 30],
  ])('a seek to %s with duration %s goes to %s', async (to, duration, want) => {
    CastStore.duration.value = duration;
    await cast_seek(to);
    expect(CastStore.time.value).toBe(want);
    expect(cmds('cast_control')).toEqual([{ action: 'seek', value: want }]);
  });

  it('seeks by a step from the reported time and over the session transport', async () => {
    CastStore.transport.value = 'dlna';
    CastStore.time.value = 40;
    await cast_seek_by(-10);
    expect(cmds('dlna_control')).toEqual([{ action: 'seek', value: 30 }]);
  });

  it('flips play and pause at once and says when the TV refuses', async () => {
    await cast_toggle_pause();
    expect(CastStore.state.value).toBe('paused');
    answers.cast_control = () => Promise.reject('session ended');
    await cast_toggle_pause();
    expect(CastStore.state.value).toBe('playing');
    expect(cmds('cast_control').map((c) => c.action)).toEqual(['pause', 'play']);
    expect(toast()).toBe('The TV did not accept the command');
  });

  it('steps and mutes the volume, or says it is the TV’s own', async () => {
    await cast_step_volume(0.7);
    expect(CastStore.volume.value).toBe(1);
    expect(toast()).toBe('Volume: 100');
    await cast_toggle_mute();
    expect(toast()).toBe('Sound: off');
    await cast_unmute();
    expect(cmds('cast_control').slice(1)).toEqual([{ action: 'mute', value: 1 }, { action: 'mute', value: 0 }]);
    CastStore.volumeFixed.value = true;
    await cast_step_volume(-0.1);
    await cast_toggle_mute();
    expect(toast()).toBe('Volume is controlled on the TV itself');
    expect(cmds('cast_control').length).toBe(3);
  });
});
