// The built player page in Chromium, against a scripted native side and
// mpv bridge. Run with `npm run test:e2e` (builds into e2e/dist first).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addNativeSide, browserSuite, recordToasts, settles } from './harness.mjs';

const h = browserSuite();

// The scripted native side: answers commands from `script.answers`, plays a
// tiny mpv (loadfile announces the file), records every call.
function nativeSide(script) {
  window.__calls = [];
  const emit = (payload) => window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  window.__emit = emit;
  let initCount = 0;
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:libmpv|init') {
        initCount++;
        const refuse = script.refuseInit?.[initCount - 1];
        return refuse ? Promise.reject(refuse) : Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|command' && a.name === 'loadfile') {
        setTimeout(() => {
          const file = a.args[0];
          emit({ event: 'property-change', name: 'path', data: file });
          emit({ event: 'property-change', name: 'filename', data: file.split('/').pop() });
          emit({ event: 'file-loaded' });
        }, 20);
        return Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|get_property') return Promise.reject('property unavailable');
      if (cmd === 'plugin:path|resolve_resource') return Promise.reject(`not found: ${a.path}`);
      if (cmd.startsWith('plugin:')) return Promise.resolve('null');
      if (cmd in script.answers) return Promise.resolve(JSON.stringify(script.answers[cmd]));
      return Promise.reject(`Command ${cmd} not found`);
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

async function openPage(script) {
  const page = await h.browser.newPage();
  await recordToasts(page, { sub: true });
  await addNativeSide(page, nativeSide, script);
  await page.goto(`${h.base}/`);
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);

async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 15000 });
}

test('pending files start mpv, load the video and add its subtitle after it loaded', async () => {
  const page = await openPage({
    answers: { take_pending_files: ['/v/film.mkv', '/v/film.eng.srt'], user_mpv_conf: { path: '/c/mpv.conf', options: [] } },
  });
  await until(page, () => window.__calls.some((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'sub-add'));
  const [init] = await calls(page, 'plugin:libmpv|init');
  assert.equal(init.args.windowLabel, 'main');
  const opts = init.args.mpvConfig.initialOptions;
  assert.deepEqual([opts.vo, opts['keep-open'], opts['sub-file-paths'], opts['volume-max']],
    ['gpu-next', 'always', ['Subs', 'subs', 'Subtitles', 'subtitles'], 200]);
  assert.equal(Object.keys(init.args.mpvConfig.observedProperties).length, 48);
  const cmds = (await calls(page, 'plugin:libmpv|command')).map((c) => [c.args.name, ...c.args.args]);
  const load = cmds.findIndex((c) => c[0] === 'loadfile');
  const sub = cmds.findIndex((c) => c[0] === 'sub-add');
  assert.deepEqual(cmds[load], ['loadfile', '/v/film.mkv']);
  assert.deepEqual(cmds[sub], ['sub-add', '/v/film.eng.srt', 'select']);
  assert.ok(load < sub);
  await until(page, () => document.querySelector('.title-bar')?.textContent === 'film');
  await settles(() => page.locator('.start-screen').count(), 0);
  await page.close();
});

test('a refused mpv.conf starts mpv without it and says so', async () => {
  const page = await openPage({
    answers: { take_pending_files: [], user_mpv_conf: { path: '/c/mpv.conf', options: [['bogus', '1'], ['volume', '40']] } },
    refuseInit: ["Error setting option 'bogus' to '1': option not found"],
  });
  await until(page, () => window.__toasts.some(([t]) => t === 'mpv.conf was not applied'));
  const [, sub] = (await page.evaluate(() => window.__toasts)).find(([t]) => t === 'mpv.conf was not applied');
  assert.match(sub, /bogus/);
  const inits = await calls(page, 'plugin:libmpv|init');
  assert.equal(inits.length, 2);
  assert.equal(inits[0].args.mpvConfig.initialOptions.bogus, '1');
  assert.equal(inits[1].args.mpvConfig.initialOptions.bogus, undefined);
  await settles(() => page.locator('.start-screen').count(), 1);
  await page.close();
});

test('mpv failing to start shows the load error and nothing else starts', async () => {
  const page = await openPage({
    answers: { take_pending_files: [], libmpv_load_error: { code: 2, message: 'no such file', missing: ['libplacebo.so.208'] } },
    refuseInit: ['libmpv is not loaded'],
  });
  await until(page, () => document.querySelector('.error-overlay') !== null);
  await settles(() => page.locator('.error-overlay pre').textContent(),
    'The system could not load libmpv.so.2: no such file (code 2). Not found: libplacebo.so.208.');
  assert.equal((await calls(page, 'open_file_ready')).length, 0);
  await page.close();
});

test('a dropped subtitle with nothing playing asks for a video first', async () => {
  const page = await openPage({ answers: { take_pending_files: [] } });
  await until(page, () => window.__calls.some((c) => c.cmd === 'open_file_ready'));
  await page.evaluate(() => window.__hv_event('halvane://drag-drop', JSON.stringify({ type: 'drop', paths: ['/v/a.srt'] })));
  await until(page, () => window.__toasts.some(([t]) => t === 'Open a video first'));
  const loads = (await calls(page, 'plugin:libmpv|command')).filter((c) => c.args.name === 'loadfile');
  assert.equal(loads.length, 0);
  await page.close();
});

test('the veil route follows veil-color', async () => {
  const page = await openPage({ answers: {} });
  await page.goto(`${h.base}/veil`);
  await until(page, () => document.documentElement.classList.contains('veil-page'));
  await page.evaluate(() => window.__hv_event('veil-color', JSON.stringify('#123456')));
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 52, 86)');
  assert.equal(await page.title(), 'Halvane');
  await page.close();
});

test('the interface font is the embedded Rubik, Latin and Cyrillic loaded before the page', async () => {
  const page = await h.browser.newPage();
  const fetched = [];
  page.on('request', (r) => fetched.push(r.url()));
  await addNativeSide(page, nativeSide, { answers: { take_pending_files: [] } });
  await page.goto(`${h.base}/`);
  await until(page, () => document.querySelector('.player') !== null);
  const faces = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Rubik').map((f) => [f.status, f.weight]));
  assert.equal(faces.length, 4);
  assert.ok(faces.every(([, w]) => w === '300 900'));
  assert.equal(faces.filter(([s]) => s === 'loaded').length, 2);
  assert.ok(await page.evaluate(() => document.fonts.check('16px Rubik', 'Aa') && document.fonts.check('16px Rubik', 'Яя')));
  assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /^Rubik,/);
  // Everything came from the page's own server.
  assert.ok(fetched.every((u) => u.startsWith(h.base)), fetched.join(' '));
  assert.equal(fetched.filter((u) => u.endsWith('.woff2')).length, 2);
  await page.close();
});
