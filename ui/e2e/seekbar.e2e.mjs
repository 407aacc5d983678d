// The seek bar, its previews, resume and "Continue watching" in Chromium,
// against a scripted native side: a small mpv and a thumbnail service that
// answer with real JPEG pictures made by ffmpeg.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { addNativeSide, browserSuite, recordToasts, settles, shots } from './harness.mjs';

const h = browserSuite();
const jpegs = {};

before(async () => {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'hv-seekbar-'));
  for (const [name, colour] of [['fast', 'blue'], ['exact', 'red'], ['poster', 'green']]) {
    const file = path.join(tmp, `${name}.jpg`);
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${colour}:size=160x90`, '-frames:v', '1', file]);
    jpegs[name] = (await readFile(file)).toString('base64');
  }
  await rm(tmp, { recursive: true, force: true });
});

// The scripted native side. Every call is recorded with its time in
// `window.__calls`; `seek` takes `script.seekMs` to complete; `thumb_get`
// answers the storyboard slot (pos / 5) or the exact time as the key. With
// `script.video` the file shows a picture (vo-configured) and time-pos
// follows each absolute seek.
function nativeSide(script) {
  window.__calls = [];
  for (const [k, v] of Object.entries(script.storage ?? {})) localStorage.setItem(k, v);
  const props = { pause: false, mute: false, 'time-pos': 0 };
  const emit = (payload) => window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  const set = (name, data) => {
    props[name] = data;
    emit({ event: 'property-change', name, data });
  };
  window.__set = set;
  const picture = (key, b64) => {
    const jpeg = atob(b64);
    const head = new Uint8Array(8);
    new DataView(head.buffer).setFloat64(0, key, true);
    let bin = '';
    for (const b of head) bin += String.fromCharCode(b);
    return { hvBytes: btoa(bin + jpeg) };
  };
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a, at: performance.now() });
      if (cmd === 'plugin:libmpv|command') {
        if (a.name === 'loadfile') {
          setTimeout(() => {
            const file = a.args[0];
            set('path', file);
            set('filename', file.split('/').pop());
            set('duration', script.duration ?? 100);
            set('dwidth', 1280);
            set('dheight', 720);
            emit({ event: 'file-loaded' });
            if (script.video) set('vo-configured', true);
            set('time-pos', 0);
            emit({ event: 'playback-restart' });
          }, 20);
        }
        if (a.name === 'seek') {
          return new Promise((resolve) =>
            setTimeout(() => {
              if (script.video) set('time-pos', a.args[0]);
              emit({ event: 'playback-restart' });
              resolve('null');
            }, script.seekMs ?? 5),
          );
        }
        return Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|set_property') {
        props[a.name] = a.value;
        return Promise.resolve('null');
      }
      if (cmd === 'plugin:libmpv|get_property') {
        return a.name in props ? Promise.resolve(JSON.stringify(props[a.name])) : Promise.reject('property unavailable');
      }
      if (cmd.startsWith('plugin:')) return Promise.resolve('null');
      if (cmd === 'thumb_get') {
        return Promise.resolve(a.exact ? picture(a.pos, script.jpegs.exact) : picture(Math.round(a.pos / 5), script.jpegs.fast));
      }
      if (cmd === 'poster_saved') {
        return script.posters?.includes(a.id) ? Promise.resolve(picture(0, script.jpegs.poster)) : Promise.reject('no poster');
      }
      if (cmd === 'poster_frame') return Promise.reject('file is gone');
      if (cmd === 'paths_exist') return Promise.resolve(JSON.stringify(a.paths.map(() => true)));
      if (cmd in (script.answers ?? {})) return Promise.resolve(JSON.stringify(script.answers[cmd]));
      return Promise.resolve('null');
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

// With `clock`, the page runs on a clock the test can pause and move.
async function openPage(script = {}, { clock = false, toasts = false } = {}) {
  const page = await h.browser.newPage({ viewport: { width: 1100, height: 660 } });
  if (clock) await page.clock.install();
  if (toasts) await recordToasts(page, { sub: true });
  // The controls stay on screen for the clicks (they fade when the pointer rests).
  await page.addInitScript(() => localStorage.setItem('halvane.window', JSON.stringify({ v: 3, autoHide: 'never' })));
  await addNativeSide(page, nativeSide, { answers: { take_pending_files: ['/v/film.mkv'] }, jpegs, ...script });
  await page.goto(`${h.base}/`);
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
const seeks = async (page) =>
  (await calls(page, 'plugin:libmpv|command')).filter((c) => c.args.name === 'seek').map((c) => c.args.args);
const pauses = async (page) =>
  (await calls(page, 'plugin:libmpv|set_property')).filter((c) => c.args.name === 'pause').map((c) => c.args.value);

async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 15000 });
}

// The bar's pointer area and a point at a share of it.
async function barAt(page, share) {
  const box = await page.locator('.seek-wrap').boundingBox();
  return { x: box.x + box.width * share, y: box.y + box.height / 2 };
}

async function loaded(page) {
  await until(page, () => window.__calls.some((c) => c.cmd === 'thumb_start'));
  await page.locator('.seek-wrap').waitFor();
  // The controls take clicks again once the new file's picture has settled.
  await until(page, () => document.querySelector('.osc') && !document.querySelector('.osc.gone, .osc.idle'));
}

test('hover previews: fast pictures at most every 80 ms with one trailing, then one exact frame after the pointer rests', async () => {
  const page = await openPage({}, { clock: true });
  await loaded(page);
  const [start] = await calls(page, 'thumb_start');
  assert.deepEqual(start.args, { path: '/v/film.mkv', duration: 100 });
  // From here the page's time moves only when the test moves it, so the
  // throttle is checked against simulated time, whatever the machine's load.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  // Thirteen moves 10 ms apart from 20 % to 44 %.
  const box = await page.locator('.seek-wrap').boundingBox();
  const moves = [];
  for (let i = 0; i <= 12; i++) {
    moves.push(
      await page.evaluate(
        ([b, i]) => {
          const x = b.x + b.width * (0.2 + i * 0.02);
          const el = document.querySelector('.seek-wrap');
          el.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: b.y + b.height / 2, bubbles: true, pointerId: 1 }));
          return performance.now();
        },
        [box, i],
      ),
    );
    await page.clock.runFor(10);
  }
  await page.clock.runFor(300);
  const gets = await calls(page, 'thumb_get');
  const fast = gets.filter((g) => !g.args.exact && g.at >= moves[0]);
  const exact = gets.filter((g) => g.args.exact && g.at >= moves[0]);
  const t0 = moves[0];
  // The first move asks at once, and so does the move 80 ms after it; the
  // moves between wait, and the trailing request (80 ms and the timer's
  // 5 ms after the last one) asks where the pointer stopped.
  assert.deepEqual(fast.map((g) => g.at - t0), [0, 80, 165]);
  for (let i = 1; i < fast.length; i++) assert.ok(fast[i].at - fast[i - 1].at >= 80, 'fast requests closer than 80 ms');
  assert.deepEqual(fast.map((g) => Math.round(g.args.pos)), [20, 36, 44]);
  // One exact request, 70 ms after the last move, where the pointer rests.
  assert.equal(exact.length, 1, JSON.stringify(exact));
  assert.equal(exact[0].at - moves.at(-1), 70);
  assert.ok(Math.abs(exact[0].args.pos - 44) < 0.5, `exact at ${exact[0].args.pos}`);
  assert.equal(await page.locator('.seek-tooltip-time').textContent(), '0:44');
  await page.clock.resume();
  await until(page, () => document.querySelector('.seek-thumb-img')?.getAttribute('src')?.startsWith('blob:'));
  await page.screenshot({ path: path.join(shots, 'seekbar-hover.png') });
  await page.close();
});

test('exact pictures come back from the cache: the same frame keeps its image', async () => {
  const page = await openPage();
  await loaded(page);
  const src = () => page.locator('.seek-thumb-img').first().getAttribute('src');
  const exactCount = async () => (await calls(page, 'thumb_get')).filter((g) => g.args.exact).length;
  const a = await barAt(page, 0.3);
  const b = await barAt(page, 0.7);
  await page.mouse.move(a.x, a.y);
  await until(page, () => window.__calls.filter((c) => c.cmd === 'thumb_get' && c.args.exact).length === 1);
  await page.waitForTimeout(100);
  const first = await src();
  await page.mouse.move(b.x, b.y);
  await until(page, () => window.__calls.filter((c) => c.cmd === 'thumb_get' && c.args.exact).length === 2);
  await page.waitForTimeout(100);
  const second = await src();
  assert.notEqual(first, second);
  await page.mouse.move(a.x, a.y);
  await until(page, () => window.__calls.filter((c) => c.cmd === 'thumb_get' && c.args.exact).length === 3);
  await page.waitForTimeout(100);
  assert.equal(await src(), first);
  assert.equal(await exactCount(), 3);
  await page.close();
});

test('a drag pauses, seeks exactly while exact seeks are fast, and resumes after the last one lands', async () => {
  const page = await openPage();
  await loaded(page);
  const p1 = await barAt(page, 0.25);
  const p2 = await barAt(page, 0.5);
  const pausesBefore = (await pauses(page)).length;
  await page.mouse.move(p1.x, p1.y);
  await page.mouse.down();
  await page.mouse.move(p2.x, p2.y, { steps: 4 });
  await page.waitForTimeout(200);
  await page.mouse.up();
  await until(page, (n) => window.__calls.filter((c) => c.cmd === 'plugin:libmpv|set_property' && c.args.name === 'pause').length === n + 2, pausesBefore);
  const s = await seeks(page);
  assert.ok(s.length >= 2);
  assert.ok(s.every(([, mode]) => mode === 'absolute+exact'));
  const [last] = s.at(-1);
  assert.ok(Math.abs(last - 50) < 1, `landed at ${last}`);
  // released where the last exact seek went: no seek after it
  assert.notDeepEqual(s.at(-2), s.at(-1));
  assert.deepEqual((await pauses(page)).slice(pausesBefore), [true, false]);
  await page.close();
});

test('slow exact seeks: keyframe seeks while dragging, the exact frame 120 ms after the pointer stops and at release', async () => {
  const page = await openPage({ seekMs: 300 });
  await loaded(page);
  const p = (x) => barAt(page, x);
  const a = await p(0.1);
  const pausesBefore = (await pauses(page)).length;
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  const b = await p(0.2);
  await page.mouse.move(b.x, b.y);
  // the first exact seek (300 ms) marks the file slow
  await page.waitForTimeout(450);
  const before = (await seeks(page)).length;
  for (let i = 3; i <= 6; i++) {
    const q = await p(i / 10);
    await page.mouse.move(q.x, q.y);
    await page.waitForTimeout(30);
  }
  await page.waitForTimeout(700);
  const during = (await seeks(page)).slice(before);
  assert.ok(during.length >= 2, JSON.stringify(during));
  assert.equal(during[0][1], 'absolute+keyframes');
  assert.deepEqual(during.at(-1), [during.at(-1)[0], 'absolute+exact']);
  assert.ok(Math.abs(during.at(-1)[0] - 60) < 1);
  const c = await p(0.8);
  await page.mouse.move(c.x, c.y);
  await page.mouse.up();
  await until(page, (n) => window.__calls.filter((x) => x.cmd === 'plugin:libmpv|set_property' && x.args.name === 'pause').length === n + 2, pausesBefore);
  const last = (await seeks(page)).at(-1);
  assert.equal(last[1], 'absolute+exact');
  assert.ok(Math.abs(last[0] - 80) < 1);
  await page.close();
});

test('the wheel over the seek bar scrubs: knob and time follow each turn, seeks chain to the last place, sound is off only while scrubbing', async () => {
  // A picture on screen: without one the page is a backdrop the wheel leaves alone.
  const page = await openPage({ seekMs: 60, video: true });
  await loaded(page);
  await until(page, () => !document.querySelector('main.player')?.classList.contains('backdrop'));
  const at = await barAt(page, 0.5);
  await page.mouse.move(at.x, at.y);
  const mutes = async () =>
    (await calls(page, 'plugin:libmpv|set_property')).filter((c) => c.args.name === 'mute').map((c) => c.args.value);
  // Sideways turns of 40 px: 2 s each.
  for (let i = 0; i < 4; i++) {
    await page.mouse.wheel(40, 0);
    await page.waitForTimeout(15);
  }
  await settles(() => page.locator('.seek-time-left').textContent(), '0:08');
  // Off on the first turn. A machine that stalls past 180 ms between two
  // turns ends the scrub early and starts another, so only the alternation
  // is certain, not the count.
  const alternates = (m) => m.length > 0 && m.every((v, i) => v === (i % 2 === 0));
  assert.ok(alternates(await mutes()), JSON.stringify(await mutes()));
  // 180 ms after the last turn the scrub ends: the sound comes back and the
  // last place has had its seek. The last mute is waited for: a stall that
  // split the turns in two scrubs has sounded once already at the first end.
  await until(page, () => {
    const m = window.__calls.filter((c) => c.cmd === 'plugin:libmpv|set_property' && c.args.name === 'mute');
    return m.length > 0 && m.at(-1).args.value === false;
  });
  await settles(async () => (await seeks(page)).at(-1), [8, 'absolute+exact']);
  const s = await seeks(page);
  assert.ok(new Set(s.map(([t]) => t)).size <= 4, JSON.stringify(s));
  assert.deepEqual(s.at(-1), [8, 'absolute+exact']);
  // Each place once; on a machine busy enough that exact seeks proved slow,
  // the scrub's seeks go to keyframes and its last place then once more, exactly.
  const again = (a, b) => a[0] === b[0] && a[1] === 'absolute+keyframes' && b[1] === 'absolute+exact';
  for (let i = 1; i < s.length; i++)
    assert.ok(s[i][0] > s[i - 1][0] || again(s[i - 1], s[i]), `seeks out of order: ${JSON.stringify(s)}`);
  // One at a time: each seek is sent after the one before has had its 60 ms.
  const sent = (await calls(page, 'plugin:libmpv|command')).filter((c) => c.args.name === 'seek').map((c) => c.at);
  for (let i = 1; i < sent.length; i++) assert.ok(sent[i] - sent[i - 1] >= 55, `two seeks in flight: ${JSON.stringify(sent)}`);
  const first = await mutes();
  assert.ok(alternates(first) && first.at(-1) === false, JSON.stringify(first));
  // Turning back goes back, and a notch of the ordinary wheel over the bar
  // moves by the wheel step (5 s).
  await page.mouse.wheel(-40, 0);
  await until(page, () => document.querySelector('.seek-time-left')?.textContent === '0:06');
  await page.waitForTimeout(400);
  await page.mouse.wheel(0, -100);
  await until(page, () => document.querySelector('.seek-time-left')?.textContent === '0:11');
  const base = first.length;
  await until(
    page,
    (n) => {
      const m = window.__calls.filter((c) => c.cmd === 'plugin:libmpv|set_property' && c.args.name === 'mute');
      return m.length >= n + 4 && m.at(-1).args.value === false;
    },
    base,
  );
  await settles(async () => (await seeks(page)).at(-1), [11, 'absolute+exact']);
  const all = await mutes();
  assert.ok(alternates(all) && all.at(-1) === false, JSON.stringify(all));
  await page.close();
});

test('the time button switches between the length and the time left, and keeps the choice', async () => {
  const page = await openPage();
  await loaded(page);
  const right = page.locator('.seek-time-right');
  await settles(() => right.textContent(), '1:40');
  await right.click();
  await settles(() => right.textContent(), '\u22121:40');
  await settles(() => page.evaluate(() => localStorage.getItem('halvane.timeRemaining')), '1');
  await settles(() => right.getAttribute('title'), 'Show the length');
  await page.close();
});

test('a file opened again starts 3 s before where it was left, with the "Resuming" message', async () => {
  const page = await openPage(
    { storage: { 'halvane.positions': JSON.stringify({ '/v/film.mkv': { pos: 40, dur: 100, ts: 1, src: '/v/film.mkv' } }) } },
    { toasts: true },
  );
  await until(page, () => window.__toasts.some(([text, sub]) => text === 'Resuming' && sub === '0:40 / 1:40'));
  const sets = (await calls(page, 'plugin:libmpv|set_property')).filter((c) => c.args.name === 'start').map((c) => c.args.value);
  assert.deepEqual(sets, ['37', 'none']);
  const cmds = await calls(page, 'plugin:libmpv|command');
  const startAt = (await calls(page, 'plugin:libmpv|set_property')).find((c) => c.args.name === 'start').at;
  assert.ok(startAt < cmds.find((c) => c.args.name === 'loadfile').at, 'start is set before loadfile');
  await page.close();
});

test('"Continue watching" lists the remembered files with their saved posters', async () => {
  const page = await openPage({
    answers: { take_pending_files: [] },
    posters: ['/v/b.mkv'],
    storage: {
      'halvane.positions': JSON.stringify({
        '/v/a.mkv': { pos: 100, dur: 600, ts: 1, src: '/v/a.mkv' },
        '/v/b.mkv': { pos: 300, dur: 600, ts: 2, src: '/v/b.mkv', title: 'Film B' },
      }),
    },
  });
  await until(page, () => document.querySelectorAll('.recent-item').length === 2);
  await settles(() => page.locator('.recent-name').allTextContents(), ['Film B', 'a']);
  await until(page, () => document.querySelector('.recent-poster img')?.naturalWidth === 160);
  await settles(() => page.locator('.recent-poster img').count(), 1);
  const [prune] = await calls(page, 'prune_posters');
  assert.deepEqual(prune.args.keep.sort(), ['/v/a.mkv', '/v/b.mkv']);
  await page.screenshot({ path: path.join(shots, 'continue-watching.png') });
  await page.close();
});
