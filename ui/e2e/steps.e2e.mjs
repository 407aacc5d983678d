// Tracks, the play queue and the stored playback controls in the built page,
// in Chromium, against a scripted native side and a small scripted mpv.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addNativeSide, browserSuite } from './harness.mjs';

const h = browserSuite();

// mpv keeps a playlist (loadfile replace, append, insert-at) and answers
// property reads from `props`; a replacing loadfile announces the file with
// the track list of `script.tracks`. Every call lands in `window.__calls`.
function nativeSide(script) {
  window.__calls = [];
  for (const [k, v] of Object.entries(script.storage ?? {})) localStorage.setItem(k, JSON.stringify(v));
  const props = {};
  const playlist = [];
  const emit = (payload) => window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  const syncPlaylist = () => {
    for (const k of Object.keys(props)) if (k.startsWith('playlist/')) delete props[k];
    props['playlist/count'] = playlist.length;
    playlist.forEach((p, i) => (props[`playlist/${i}/filename`] = p));
  };
  const setTracks = (tracks) => {
    props['track-list/count'] = tracks.length;
    tracks.forEach((t, n) => {
      for (const [k, v] of Object.entries({ id: n + 1, selected: false, forced: false, external: false, ...t })) {
        props[`track-list/${n}/${k}`] = v;
      }
    });
  };
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:libmpv|get_property') {
        return a.name in props ? Promise.resolve(JSON.stringify(props[a.name])) : Promise.reject('property unavailable');
      }
      if (cmd === 'plugin:libmpv|set_property') {
        props[a.name] = a.value;
        return Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|command') {
        const [x, y, z] = a.args;
        if (a.name === 'set') props[x] = y;
        if (a.name === 'loadfile' && y === 'append') playlist.push(x);
        else if (a.name === 'loadfile' && y === 'insert-at') playlist.splice(Number(z), 0, x);
        else if (a.name === 'loadfile') {
          playlist.length = 0;
          playlist.push(x);
          setTracks(script.tracks ?? []);
          setTimeout(() => {
            emit({ event: 'property-change', name: 'path', data: x });
            emit({ event: 'property-change', name: 'filename', data: x.split('/').pop() });
            emit({ event: 'file-loaded' });
          }, 20);
        }
        syncPlaylist();
        return Promise.resolve('null');
      }
      if (cmd.startsWith('plugin:')) return Promise.resolve('null');
      if (cmd in script.answers) return Promise.resolve(JSON.stringify(script.answers[cmd]));
      return Promise.reject(`Command ${cmd} not found`);
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

async function openPage(script) {
  const page = await h.browser.newPage();
  await addNativeSide(page, nativeSide, { answers: {}, ...script });
  await page.goto(`${h.base}/`);
  return page;
}

const mpvCommands = (page) =>
  page.evaluate(() => window.__calls.filter((c) => c.cmd === 'plugin:libmpv|command').map((c) => [c.args.name, ...c.args.args].join(' ')));

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

test('opening one episode queues its folder in natural order around it', async () => {
  const folder = Array.from({ length: 10 }, (_, i) => `/v/E${i + 1}.mkv`).reverse();
  const page = await openPage({
    answers: { take_pending_files: ['/v/E5.mkv'], folder_entries: [...folder, '/v/E5.eng.srt', '/v/cover.jpg'] },
  });
  await until(page, () => window.__calls.filter((c) => c.args?.args?.[1] === 'insert-at').length === 4);
  const loads = (await mpvCommands(page)).filter((c) => c.startsWith('loadfile'));
  assert.deepEqual(loads, [
    'loadfile /v/E5.mkv',
    ...[6, 7, 8, 9, 10].map((n) => `loadfile /v/E${n}.mkv append`),
    ...[1, 2, 3, 4].map((n, i) => `loadfile /v/E${n}.mkv insert-at ${i}`),
  ]);
  const asked = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'folder_entries')?.args);
  assert.deepEqual(asked, { path: '/v/E5.mkv' });
  await page.close();
});

test('the subtitle chosen on the last episode comes back on the next one', async () => {
  const page = await openPage({
    answers: { take_pending_files: ['/v/S01E02.mkv'], folder_entries: [] },
    storage: {
      'halvane.tracks.folder': {
        '/v': { sub: { lang: 'en', title: 'Full', codec: 'subrip', forced: false, index: 1 }, ts: 1 },
      },
    },
    tracks: [
      { type: 'video' },
      { type: 'audio', id: 1, lang: 'jpn', selected: true },
      { type: 'sub', id: 1, lang: 'eng', title: 'Signs', codec: 'ass', forced: true, selected: true },
      { type: 'sub', id: 2, lang: 'eng', title: 'Full', codec: 'subrip' },
    ],
  });
  await until(page, () => window.__calls.some((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'set' && c.args.args[0] === 'sid'));
  const sets = (await mpvCommands(page)).filter((c) => /^set (sid|aid|secondary-sid|secondary-sub-visibility) /.test(c));
  assert.deepEqual(sets, ['set secondary-sid no', 'set secondary-sub-visibility no', 'set sid 2']);
  await page.close();
});

test('the stored levelling, repeat mode and amplification apply when mpv starts', async () => {
  const page = await openPage({
    answers: { take_pending_files: [] },
    storage: { 'halvane.normalise': 'on', 'halvane.loop': 'inf', 'halvane.amplify': 'off', 'halvane.volume': '150' },
  });
  await until(page, () => window.__calls.some((c) => c.args?.name === 'af'));
  const init = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'plugin:libmpv|init').args.mpvConfig.initialOptions);
  assert.deepEqual([init['volume-max'], init.volume, init['loop-file']], [100, 100, 'inf']);
  const cmds = await mpvCommands(page);
  assert.ok(cmds.includes('af add @hvnorm:lavfi=[dynaudnorm=f=250:g=15:p=0.9]'), cmds.join('\n'));
  assert.ok(cmds.includes('set loop-file inf') && cmds.includes('set loop-playlist no'));
  await page.close();
});
