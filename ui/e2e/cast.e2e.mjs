// Casting in Chromium against a scripted native side: a small mpv, and a
// receiver that answers the cast commands as the native side defines them.
// Run with `npm run test:e2e`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addNativeSide, browserSuite, recordToasts, settles, shot, until } from './harness.mjs';

const h = browserSuite();

const CC = { id: 'Chromecast-1._googlecast._tcp.local.', name: 'Living room', model: 'Chromecast', ip: '10.0.0.5', port: 8009, video: true };
const CC_TV = { id: 'Bravia-2._googlecast._tcp.local.', name: 'Bedroom <TV>', model: 'BRAVIA 4K', ip: '10.0.0.7', port: 8009, video: true };
const DL = {
  id: 'uuid:5f0a', name: 'Samsung UE55', model: 'UE55', ip: '10.0.0.7',
  control_url: 'http://10.0.0.7:9197/dmr/AVTransport/control', rendering_url: 'http://10.0.0.7:9197/dmr/upnp/control/RenderingControl1',
  mimes: ['video/mp4', 'video/x-matroska', 'audio/mpeg'],
};
const SPEAKER = { id: 'uuid:spk', name: 'Kitchen speaker', model: 'Move', ip: '10.0.0.9', control_url: 'http://10.0.0.9:1400/AVTransport/Control', rendering_url: null, mimes: ['audio/mpeg'] };

// `script.receiver` is the starting status; each command moves it as a TV would.
function nativeSide(script) {
  window.__calls = [];
  for (const [k, v] of Object.entries(script.storage ?? {})) localStorage.setItem(k, v);
  const props = { pause: false, mute: false, 'time-pos': 0, 'video-format': 'h264', 'audio-codec-name': 'ac3', ...script.props };
  const emit = (payload) => window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  const set = (name, data) => {
    props[name] = data;
    emit({ event: 'property-change', name, data });
  };
  const status = { state: 'idle', error: null, time: 0, duration: 0, volume: 0.5, muted: false, volume_known: true, volume_fixed: false, fetches: 0, device: null };
  window.__status = status;
  const answer = (v) => Promise.resolve(JSON.stringify(v));
  const cast = {
    cast_devices: () => answer(script.devices ?? []),
    dlna_devices: () => answer(script.renderers ?? []),
    cast_connect: () => {
      Object.assign(status, { state: 'connecting', device: null });
      return answer(null);
    },
    dlna_connect: () => answer(null),
    cast_prepare_cached: () => answer(null),
    cast_prepare: () =>
      new Promise((resolve) => {
        [0.25, 0.5, 1].forEach((f, i) => setTimeout(() => window.__hv_event('halvane://cast-prepare', JSON.stringify(f)), 150 * (i + 1)));
        setTimeout(() => resolve(JSON.stringify('/home/anna/.cache/app.halvane/cast/0123456789abcdef.mp4')), 600);
      }),
    cast_load: (a) => {
      Object.assign(status, script.receiver ?? { state: 'playing', fetches: 3 }, { time: a.position, duration: 100, device: 'Living room' });
      return answer(null);
    },
    dlna_load: (a) => {
      Object.assign(status, script.receiver ?? { state: 'playing', fetches: 3 }, { time: a.position, duration: 100 });
      return answer(null);
    },
    cast_status: () => answer(status),
    dlna_status: () => answer(status),
    cast_control: (a) => {
      if (a.action === 'pause') status.state = 'paused';
      if (a.action === 'play') status.state = 'playing';
      if (a.action === 'seek') status.time = a.value;
      if (a.action === 'volume') status.volume = a.value;
      if (a.action === 'mute') status.muted = !!a.value;
      return answer(null);
    },
    cast_disconnect: () => {
      const at = status.time;
      Object.assign(status, { state: 'idle', time: 0 });
      return answer(at);
    },
    dlna_disconnect: () => answer(status.time),
    cast_diagnose: () =>
      new Promise((resolve) => setTimeout(() => resolve(JSON.stringify(script.checks ?? [])), 300)),
    cast_cache_size: () => answer(script.cacheSize ?? 0),
    cast_clear_cache: () => {
      const freed = script.cacheSize ?? 0;
      script.cacheSize = 0;
      return answer(freed);
    },
  };
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:libmpv|command') {
        if (a.name === 'loadfile') {
          setTimeout(() => {
            const file = a.args[0];
            set('path', file);
            set('filename', file.split('/').pop());
            set('duration', 100);
            set('dwidth', 1280);
            set('dheight', 720);
            emit({ event: 'file-loaded' });
            set('vo-configured', true);
            set('time-pos', 20);
            emit({ event: 'playback-restart' });
          }, 20);
        }
        if (a.name === 'seek') setTimeout(() => set('time-pos', a.args[0]), 5);
        return Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|set_property') {
        set(a.name, a.value);
        return Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|get_property') {
        return a.name in props ? answer(props[a.name]) : Promise.reject('property unavailable');
      }
      if (cmd.startsWith('plugin:')) return Promise.resolve('null');
      if (cmd in cast) return cast[cmd](a);
      if (cmd in (script.answers ?? {})) return answer(script.answers[cmd]);
      if (cmd === 'paths_exist') return answer(a.paths.map(() => true));
      return Promise.resolve('null');
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

async function openPage(script = {}) {
  const context = await h.browser.newContext({ viewport: { width: 1100, height: 660 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('halvane.window', JSON.stringify({ v: 3, autoHide: 'never' })));
  await recordToasts(page);
  await addNativeSide(page, nativeSide, {
    answers: { take_pending_files: [script.file ?? '/home/anna/Films/Film.mkv'], user_mpv_conf: { path: '/home/anna/.config/app.halvane/mpv.conf', options: [] } },
    ...script,
  });
  await page.goto(`${h.base}/`);
  await until(page, () => document.querySelector('.osc-btn.cast') !== null, null, 'cast-no-button');
  // the picture has settled: the file-change curtain is up again
  await until(page, () => document.querySelector('.curtain.on') === null, null, 'cast-curtain');
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const toasts = (page) => page.evaluate(() => window.__toasts);

test('the menu merges the TVs found; a Chromecast gets a prepared copy with progress, is steered from the controls and hands back at its position', async () => {
  const page = await openPage({ devices: [CC_TV, CC], renderers: [DL, SPEAKER] });
  await page.click('.osc-btn.cast');
  await until(page, () => document.querySelectorAll('.castmenu .tv-row').length === 3, null, 'cast-menu-rows');
  await settles(() => page.locator('.castmenu .cast-name').allTextContents(), ['Bedroom <TV>', 'Living room', 'Kitchen speaker']);
  await settles(() => page.locator('.castmenu .cast-model').allTextContents(), ['Plays as it is', 'Prepared before it starts', 'Audio only']);
  assert.equal(await page.locator('.castmenu .tv-gear').count(), 1);
  assert.deepEqual((await calls(page, 'cast_discover_start'))[0], { hints: [] });
  await shot(page, 'cast-menu');

  await page.click('.castmenu .tv-row:has-text("Living room") .cast-device');
  await until(page, () => window.__toasts.some((t) => /^Preparing the file… (25|50)%$/.test(t)), null, 'cast-progress');
  await until(page, () => document.querySelector('.castscreen') !== null, null, 'cast-screen');
  assert.deepEqual(await calls(page, 'cast_connect'), [{ device: CC }]);
  const [prep] = await calls(page, 'cast_prepare');
  assert.deepEqual({ ...prep, capBytes: undefined }, {
    path: '/home/anna/Films/Film.mkv', audioIndex: 0, transcodeAudio: false, channels: 6, hevcTag: false, duration: 100, capBytes: undefined,
  });
  assert.equal(prep.capBytes, 20 * 1024 ** 3);
  const [load] = await calls(page, 'cast_load');
  assert.deepEqual(load, { path: '/home/anna/.cache/app.halvane/cast/0123456789abcdef.mp4', position: 20, title: 'Film', hidden: false, hls: null });
  assert.equal(await page.locator('.castscreen-title').textContent(), 'Playing on Living room');
  await until(page, () => window.__toasts.includes('Playing on Living room'), null, 'cast-playing');
  assert.equal(await page.locator('.osc-btn.cast.cast-on').count(), 1);
  await shot(page, 'cast-screen');

  // The control bar now steers the TV.
  await page.click('.osc-btn.play');
  await until(page, () => window.__calls.some((c) => c.cmd === 'cast_control' && c.args.action === 'pause'), null, 'cast-pause');
  // A click on the cast screen is a click on the video: it steers the TV too.
  await page.click('.castscreen .cast-icon', { force: true });
  await until(page, () => window.__calls.some((c) => c.cmd === 'cast_control' && c.args.action === 'play'), null, 'cast-click-play');
  await page.locator('input.volume').fill('80');
  await until(page, () => window.__status.volume === 0.8, null, 'cast-volume');
  await page.keyboard.press('ArrowRight');
  await until(page, () => window.__calls.some((c) => c.cmd === 'cast_control' && c.args.action === 'seek'), null, 'cast-seek');
  const seekTo = (await calls(page, 'cast_control')).find((c) => c.action === 'seek').value;

  await page.click('.osc-btn.cast');
  await settles(() => page.locator('.castmenu .cast-current .cast-name').textContent(), 'Living room');
  await page.click('.castmenu .cast-disconnect');
  await until(page, () => document.querySelector('.castscreen') === null, null, 'cast-back');
  await until(page, () => window.__calls.some((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'seek'), null, 'cast-resume');
  const seek = (await calls(page, 'plugin:libmpv|command')).filter((c) => c.name === 'seek').at(-1);
  assert.deepEqual(seek.args, [seekTo, 'absolute']);
  assert.ok((await toasts(page)).includes('Casting stopped'));
  assert.equal((await calls(page, 'cast_forget_prepared')).length, 0);
  await page.context().close();
});

test('a TV that never fetches the file stops the cast with the firewall warning', async () => {
  const page = await openPage({ devices: [CC], receiver: { state: 'loading', fetches: 0 }, file: '/home/anna/Films/clip.mp4', props: { 'audio-codec-name': 'aac' } });
  await page.click('.osc-btn.cast');
  await page.click('.castmenu .cast-device');
  await until(page, () => window.__calls.some((c) => c.cmd === 'cast_load'), null, 'cast-load');
  assert.equal((await calls(page, 'cast_prepare')).length, 0);
  await until(page, () => window.__toasts.includes('The TV could not reach this computer — a firewall is probably blocking it'), null, 'cast-firewall');
  assert.equal(await page.locator('.castscreen').count(), 0);
  await shot(page, 'cast-firewall');
  await page.context().close();
});

test('the device check lists its checks with their verdicts and copies the report', async () => {
  const checks = [
    { id: 'address', state: 'ok', detail: '10.0.0.7' },
    { id: 'subnet', state: 'ok', detail: '10.0.0.2/24 on veth0' },
    { id: 'cast_port', state: 'ok', detail: '8009' },
    { id: 'cast_handshake', state: 'fail', detail: 'tls: <handshake> failure' },
    { id: 'dlna_description', state: 'ok', detail: 'Samsung UE55' },
    { id: 'formats', state: 'warn', detail: '' },
    { id: 'volume', state: 'warn', detail: '0' },
  ];
  const page = await openPage({ devices: [CC_TV], renderers: [DL], checks });
  await page.click('.osc-btn.cast');
  await page.click('.castmenu .tv-gear');
  await page.locator('.tv-settings').waitFor();
  await settles(() => page.locator('.tv-settings .tv-seg-opt.sel').textContent(), 'Auto');
  await settles(() => page.locator('.tv-settings-hint').textContent(), 'Auto picks DLNA: the TV takes the file as it is.');
  await shot(page, 'cast-device-settings');
  await page.click('.tv-diagnose');
  await page.locator('.dialog-diag').waitFor();
  assert.equal(await page.locator('.castmenu').count(), 0);
  assert.deepEqual(await calls(page, 'cast_diagnose'), [{ ip: '10.0.0.7', castPort: 8009, dlnaLocation: 'http://10.0.0.7:9197/dmr/' }]);
  await until(page, () => document.querySelectorAll('.diag-line').length === 7, null, 'cast-diag-lines');
  const lines = await page.locator('.diag-line').evaluateAll((els) => els.map((e) => [e.className, e.querySelector('.diag-name').textContent]));
  assert.deepEqual(lines, [
    ['diag-line ok', 'Device address'],
    ['diag-line ok', 'Our address on its subnet'],
    ['diag-line ok', 'Chromecast port'],
    ['diag-line fail', 'Chromecast handshake'],
    ['diag-line ok', 'DLNA description'],
    ['diag-line warn', 'Formats it accepts'],
    ['diag-line warn', 'Volume'],
  ]);
  assert.equal(await page.locator('.diag-line.fail .diag-detail').textContent(), 'tls: <handshake> failure');
  assert.equal(await page.locator('.dialog-header .diag-sub').textContent(), '10.0.0.7 · BRAVIA 4K');
  await shot(page, 'cast-device-check');
  await page.click('.diag-copy');
  await until(page, () => window.__toasts.includes('Report copied'), null, 'cast-copied');
  const report = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(report.split('\n').slice(0, 6).join('\n'),
    'Halvane — device check\nBedroom <TV> (BRAVIA 4K)\n10.0.0.7 · transports: Chromecast, DLNA\n\n[ok] address: 10.0.0.7\n[ok] subnet: 10.0.0.2/24 on veth0');
  await page.click('.dialog-diag .dialog-close');
  await settles(() => page.locator('.dialog-diag').count(), 0);
  await page.context().close();
});

test('the TV tab sets the cache limit, shows the size and clears the prepared copies', async () => {
  const page = await openPage({ cacheSize: 3 * 1024 ** 3 });
  await page.keyboard.press('Control+Comma');
  await page.locator('.set-tab[data-tab="tv"]').click();
  await settles(() => page.locator('[data-row="cast-cache-cap"] .seg').allTextContents(), ['Do not keep', '5 GB', '20 GB', '50 GB']);
  await settles(() => page.locator('[data-row="cast-cache-cap"] .seg.selected').textContent(), '20 GB');
  await settles(() => page.locator('[data-row="cast-cache-size"] .set-label').textContent(), 'Taken now: 3.00 GB');
  await shot(page, 'settings-tv');
  await page.locator('[data-row="cast-cache-cap"] .seg', { hasText: '5 GB' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('halvane.castCacheCap')), '5');
  await page.click('.cast-cache-clear');
  await until(page, () => window.__toasts.includes('Freed 3.00 GB'), null, 'cast-cleared');
  await settles(() => page.locator('[data-row="cast-cache-size"] .set-label').textContent(), 'Taken now: 0 MB');
  await page.context().close();
});
