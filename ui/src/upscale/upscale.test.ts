import { beforeEach, describe, expect, it } from 'vitest';
import { flush, mpv_calls, scripted_native, type Call } from '../page_state/test_native';
import { PlayerStore } from '../player/store';
import { set_shader_folder, set_upscale_mode, upscale_status, upscaleView, UpscaleStore } from './upscale';

const none = { ml: 0, mr: 0, mt: 0, mb: 0 };
let calls: Call[] = [];

beforeEach(() => {
  localStorage.clear();
  calls = scripted_native({ paths_exist: [true, true, true] });
  UpscaleStore.userShaders.value = false;
  PlayerStore.filename.value = 'a.mkv';
  PlayerStore.filePath.value = '/v/a.mkv';
});

describe('the upscaler measures against the decoded frame', () => {
  it('a DVD shown narrower than it is decoded is enlarged by the decoded width', () => {
    // 720 × 480 decoded, 640 × 480 shown (4:3), on a 1280 × 960 picture.
    PlayerStore.decoded.value = { w: 720, h: 480, dw: 640, dh: 480, rotate: 0 };
    PlayerStore.videoW.value = 640;
    PlayerStore.videoH.value = 480;
    PlayerStore.osd.value = { w: 1280, h: 960, ...none };
    UpscaleStore.mode.value = 'video';
    expect(upscaleView.value.ratio).toEqual({ x: 1280 / 720, y: 2 });
    expect(upscale_status()).toBe('Active: the picture is 1.8× its own size');
  });

  it('"Strong" on a 1280 × 720 frame shown wider keeps its own shader', async () => {
    PlayerStore.decoded.value = { w: 1280, h: 720, dw: 1707, dh: 720, rotate: 0 };
    PlayerStore.videoW.value = 1707;
    PlayerStore.videoH.value = 720;
    await set_shader_folder('/opt/s');
    await set_upscale_mode('strong');
    await flush();
    expect(upscaleView.value.fallback).toBe(false);
    expect(mpv_calls(calls)).toContainEqual(['change-list', 'glsl-shaders', 'append', '/opt/s/Anime4K_Upscale_GAN_x2_M.glsl']);
  });
});
