// The player page's state and event routing, menus, end card and skip
// button in Chromium, against a scripted native side and mpv.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { addNativeSide, browserSuite, settles, shot, shots, until } from './harness.mjs';

const h = browserSuite();

// A scripted native side with a small mpv: `loadfile` announces the file with
// the properties of `script.media[path]`, properties can be read back, and
// every call is recorded in order in `window.__calls`.
function nativeSide(script) {
  window.__calls = [];
  const props = { 'audio-device': 'auto', 'audio-device-list': [], ...(script.props ?? {}) };
  window.__props = props;
  const emit = (payload) => window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  const set = (name, data) => {
    props[name] = data;
    emit({ event: 'property-change', name, data });
  };
  window.__emit = emit;
  window.__set = set;
  const playlist = [];
  const load = (file) => {
    const media = script.media?.[file] ?? {};
    Object.assign(props, media.props ?? {});
    set('path', file);
    set('filename', file.split('/').pop());
    set('duration', media.duration ?? 60);
    if (media.chapters) props['chapter-list'] = media.chapters;
    emit({ event: 'file-loaded' });
    set('eof-reached', false);
    set('pause', false);
    set('time-pos', media.start ?? 0);
    emit({ event: 'playback-restart' });
  };
  window.__load = load;
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:libmpv|init') return Promise.resolve('null');
      if (cmd === 'plugin:libmpv|command') {
        const [x, y] = a.args;
        if (a.name === 'loadfile') {
          playlist.push(x);
          setTimeout(() => load(x), 20);
        } else if (a.name === 'playlist-play-index') {
          const file = props[`playlist/${x}/filename`];
          setTimeout(() => {
            set('playlist-pos', Number(x));
            load(file);
          }, 20);
        } else if (a.name === 'stop') {
          setTimeout(() => {
            set('path', null);
            set('filename', null);
          }, 10);
        } else if (a.name === 'set') {
          props[x] = isNaN(Number(y)) ? y : Number(y);
        } else if (a.name === 'add') {
          props[x] = Math.round(((props[x] ?? 0) + Number(y)) * 1000) / 1000;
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
      if (cmd in (script.answers ?? {})) return Promise.resolve(JSON.stringify(script.answers[cmd]));
      return Promise.reject(`Command ${cmd} not found`);
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

async function openPage(script, viewport = { width: 1100, height: 660 }) {
  const page = await h.browser.newPage({ viewport });
  // The controls stay on screen for the clicks (they fade when the pointer rests).
  await page.addInitScript(() => localStorage.setItem('halvane.window', JSON.stringify({ v: 3, autoHide: 'never' })));
  page.on('pageerror', (err) => console.error('page error:', err));
  await addNativeSide(page, nativeSide, script);
  await page.goto(`${h.base}/`);
  return page;
}


// The native calls in order, each as a short text.
const trail = (page) =>
  page.evaluate(() =>
    window.__calls.map((c) => {
      if (c.cmd === 'plugin:libmpv|command') return `mpv ${[c.args.name, ...c.args.args].join(' ')}`;
      if (c.cmd === 'plugin:libmpv|set_property') return `set ${c.args.name}=${c.args.value}`;
      if (c.cmd === 'plugin:window|set_title') return `title ${c.args.value}`;
      return c.cmd;
    }),
  );

const indexOf = (list, prefix) => list.findIndex((x) => x.startsWith(prefix));

test('a file change reaches the page parts in their order; closing it returns to the start screen', async () => {
  const page = await openPage({ answers: { take_pending_files: ['/v/film.mkv'], user_mpv_conf: { path: '/c/mpv.conf', options: [] } } });
  await until(page, () => document.title === 'film — Halvane');
  const t = await trail(page);
  const order = ['external_track_dirs', 'mpv loadfile /v/film.mkv', 'set demuxer-max-back-bytes=50MiB', 'title film — Halvane'];
  const at = order.map((x) => indexOf(t, x));
  assert.ok(at.every((i) => i >= 0), `missing step in ${JSON.stringify(t)}`);
  assert.deepEqual([...at].sort((a, b) => a - b), at);
  await until(page, () => document.querySelector('.title-bar')?.textContent?.includes('film'));
  await page.evaluate(() => window.__set('filename', null));
  await until(page, () => document.querySelector('.start-screen') !== null);
  await until(page, () => document.title === 'Halvane');
  await page.close();
});

// A queue of three episodes with a picture, chapters, two audio tracks and subtitles.
const episodes = ['/tv/Show.S01E01.mkv', '/tv/Show.S01E02.mkv', '/tv/Show.S01E03.mkv'];
function showScript(extra = {}) {
  const props = { 'playlist/count': 3, 'playlist-pos': 0 };
  episodes.forEach((p, i) => (props[`playlist/${i}/filename`] = p));
  const tracks = [
    ['video', 1, null, null],
    ['audio', 1, 'eng', 'Stereo'],
    ['audio', 2, 'jpn', null],
    ['sub', 1, 'eng', 'Full'],
  ];
  props['track-list/count'] = tracks.length;
  tracks.forEach(([type, id, lang, title], i) => {
    Object.assign(props, {
      [`track-list/${i}/type`]: type,
      [`track-list/${i}/id`]: id,
      [`track-list/${i}/lang`]: lang,
      [`track-list/${i}/selected`]: id === 1,
      ...(title ? { [`track-list/${i}/title`]: title } : {}),
    });
  });
  const chapters = [[0, 'Opening'], [90, 'Part A'], [1400, 'Credits']];
  props['chapter-list/count'] = chapters.length;
  chapters.forEach(([t, title], i) => Object.assign(props, { [`chapter-list/${i}/time`]: t, [`chapter-list/${i}/title`]: title }));
  return {
    answers: { take_pending_files: [episodes[0]], user_mpv_conf: { path: '/c/mpv.conf', options: [] }, ...extra.answers },
    props: { ...props, ...extra.props },
    media: Object.fromEntries(episodes.map((p) => [p, { duration: 1500 }])),
  };
}

const mpvTrail = async (page) => (await trail(page)).filter((x) => x.startsWith('mpv '));

async function playing(page) {
  await until(page, () => document.title.startsWith('Show'));
  // the page reads the chapters, tracks and queue when it sees them change
  await page.evaluate(() => {
    window.__set('chapter-list/count', window.__props['chapter-list/count']);
    window.__set('track-list/count', window.__props['track-list/count']);
    window.__set('playlist-count', 3);
  });
}

test('the control bar and its menus work by clicking; narrow, the menu buttons fold into "Playback options"', async () => {
  const page = await openPage(showScript());
  await playing(page);
  await page.hover('.player');
  await until(page, () => document.querySelector('.osc-btn.queue') && document.querySelector('.osc-btn.audio .badge')?.textContent === 'EN');
  await shot(page, 'controls');

  await page.click('.osc-btn.play');
  await until(page, () => window.__calls.some((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'cycle'));
  await page.click('.osc-btn.chapters');
  await page.click('.chapter-menu .menu-row:has-text("Part A")');
  await page.click('.osc-btn.audio');
  await page.click('.track-menu.audio .menu-row:has-text("日本語")');
  await page.click('.osc-btn.queue');
  await until(page, () => document.querySelectorAll('.queue-row').length === 3);
  await shot(page, 'queue-menu');
  await page.click('.queue-row:has-text("Show S01E03")');
  const t = await mpvTrail(page);
  for (const want of ['mpv cycle pause', 'mpv set chapter 1', 'mpv set aid 2', 'mpv playlist-play-index 2'])
    assert.ok(t.includes(want), `${want} missing from ${JSON.stringify(t)}`);

  await page.setViewportSize({ width: 480, height: 400 });
  // While the window is unsteady after its resize the bar is hidden and takes no clicks.
  await until(page, () => document.querySelector('.osc-btn.more') !== null && document.querySelector('.osc-btn.queue') === null &&
    !document.documentElement.classList.contains('unsteady'));
  await page.click('.osc-btn.more');
  await settles(() => page.locator('.more-menu .menu-row .menu-label').allTextContents(),
    ['Repeat: off', 'Queue', 'Chapters', 'Audio track', 'Subtitles', 'Watch on TV']);
  await page.click('.more-menu .menu-row:has-text("Chapters")');
  await settles(() => page.locator('.chapter-menu .menu-row.back').count(), 1);
  await page.click('.chapter-menu .menu-row.back');
  await until(page, () => document.querySelector('.more-menu') !== null);
  await shot(page, 'folded-more-menu');
  await page.setViewportSize({ width: 1100, height: 660 });
  await until(page, () => document.querySelector('.more-menu') === null && document.querySelector('.osc-btn.queue') !== null);
  await page.close();
});

test('the end card counts down and plays the next episode by itself', async () => {
  const page = await openPage(showScript());
  await playing(page);
  await until(page, () => window.__calls.some((c) => c.args?.name === 'playlist/2/filename'));
  await page.evaluate(() => {
    window.__set('time-pos', 1500);
    window.__set('eof-reached', true);
  });
  await until(page, () => document.querySelector('.end-card-entry.counting') !== null);
  await settles(() => page.locator('.end-card-label').allTextContents(), ['Up next']);
  await shot(page, 'end-card');
  await until(page, () => document.querySelector('.osd-text')?.textContent === 'Next: Show S01E02', null);
  const t = await mpvTrail(page);
  assert.ok(t.includes('mpv playlist-play-index 1'));
  await settles(() => page.locator('.end-card').count(), 0);
  // the title slides to the new entry
  await until(page, () => document.querySelector('.title-text')?.textContent === 'Show S01E02' && document.querySelector('.title-text').className === 'title-text');
  await page.close();
});

test('"Stay here" stops the countdown; "Hide" shows the last frame', async () => {
  const page = await openPage(showScript());
  await playing(page);
  await until(page, () => window.__calls.some((c) => c.args?.name === 'playlist/2/filename'));
  await page.evaluate(() => window.__set('eof-reached', true));
  await page.click('.end-card .stay');
  await page.waitForTimeout(5500);
  assert.ok(!(await mpvTrail(page)).includes('mpv playlist-play-index 1'));
  await page.click('.end-card .hide');
  await settles(() => page.locator('.end-card').count(), 0);
  await page.close();
});

test('the skip button shows through the first 20 s of an intro and jumps to the next chapter', async () => {
  const page = await openPage(showScript());
  await playing(page);
  await page.evaluate(() => window.__set('time-pos', 5));
  await until(page, () => document.querySelector('.skip-button')?.textContent === 'Skip intro');
  await shot(page, 'skip-intro');
  await page.evaluate(() => window.__set('time-pos', 21));
  await until(page, () => document.querySelector('.skip-button') === null);
  await page.evaluate(() => window.__set('time-pos', 3));
  await page.click('.skip-button');
  assert.ok((await mpvTrail(page)).includes('mpv set chapter 1'));
  // skipped once: not again until the position leaves the chapter
  await page.evaluate(() => window.__set('time-pos', 4));
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.skip-button').count(), 0);
  // the last chapter, credits, offers the next episode
  await page.evaluate(() => window.__set('time-pos', 1405));
  await until(page, () => document.querySelector('.skip-button')?.textContent === 'Next episode');
  await page.close();
});

test('the context menu opens at the click and its entries work', async () => {
  const page = await openPage(showScript());
  await playing(page);
  await page.mouse.click(400, 300, { button: 'right' });
  await until(page, () => document.querySelector('.ctx-menu') !== null);
  await page.hover('.ctx-head:has-text("Playback")');
  await until(page, () => document.querySelector('.ctx-sub') !== null);
  await shot(page, 'context-menu');
  await page.click('.ctx-sub .ctx-item:has-text("1.5×")');
  await settles(() => page.locator('.ctx-menu').count(), 0);
  await until(page, () => Number(window.__props.speed) === 1.5);
  await page.mouse.click(300, 200, { button: 'right' });
  await page.click('.ctx-head:has-text("File")');
  await page.click('.ctx-sub .ctx-item:has-text("Back to the start screen")');
  await until(page, () => document.querySelector('.start-screen') !== null);
  assert.ok((await mpvTrail(page)).includes('mpv stop'));
  await page.close();
});

test('a web link cannot be shown in its folder', async () => {
  const page = await openPage({ answers: { take_pending_files: ['https://example.org/watch?v=1'] } });
  await until(page, () => document.title !== 'Halvane');
  await page.mouse.click(400, 300, { button: 'right' });
  await page.click('.ctx-head:has-text("File")');
  await settles(() => page.locator('.ctx-sub .ctx-item.disabled:has-text("Show in the file manager")').count(), 1);
  const t = await trail(page);
  assert.ok(t.includes('set demuxer-max-back-bytes=512MiB'));
  await page.close();
});

test('a click on a menu head the pointer has just opened keeps it open, even when the page is slow to handle it', async () => {
  const page = await openPage({ answers: { take_pending_files: ['https://example.org/watch?v=1'] } });
  await until(page, () => document.title !== 'Halvane');
  await page.mouse.click(400, 300, { button: 'right' });
  // The page is busy for 600 ms right after the pointer enters a head, with
  // the click already sent.
  await page.evaluate(() =>
    document.addEventListener('mousemove', (ev) => {
      if (!(ev.target instanceof Element) || !ev.target.closest('.ctx-head') || window.__busyOnce) return;
      window.__busyOnce = true;
      const end = performance.now() + 600;
      while (performance.now() < end);
    }),
  );
  // The pointer enters the head and clicks it 50 ms later by the input's own
  // clock, as a person's hand does: how long this test and a loaded machine
  // take to pass the events on does not count.
  const box = await page.locator('.ctx-head:has-text("File")').boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  const input = await page.context().newCDPSession(page);
  const t = Date.now() / 1000;
  await input.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, timestamp: t });
  for (const type of ['mousePressed', 'mouseReleased'])
    await input.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1, timestamp: t + 0.05 });
  await settles(() => page.locator('.ctx-head.open:has-text("File") .ctx-sub').count(), 1);
  assert.ok(await page.evaluate(() => window.__busyOnce));
  await page.close();
});

test('the default device brings its own audio offset into the delay', async () => {
  const script = showScript({ answers: { audio_output_default: { id: 'speakers', name: 'Speakers' } } });
  const page = await openPage(script);
  await page.addInitScript(() => {});
  await page.evaluate(() =>
    localStorage.setItem('halvane.audioOffsets', JSON.stringify({ headset: { name: 'Headset', offset: 0.25 } })),
  );
  await playing(page);
  await page.evaluate(() => window.__hv_event('halvane://audio-output', JSON.stringify({ id: 'headset', name: 'Headset' })));
  await until(page, () => window.__props['audio-delay'] === 0.25);
  await page.click('.osc-btn.audio');
  await until(page, () => document.querySelector('.device-offset .menu-subtitle')?.textContent === 'For Headset');
  await settles(() => page.locator('.device-offset .delay-value').textContent(), '+0.25 s');
  await page.click('.device-offset button[aria-label="Later"]');
  await until(page, () => window.__props['audio-delay'] === 0.3);
  await shot(page, 'audio-menu');
  await page.evaluate(() => window.__hv_event('halvane://audio-output', JSON.stringify({ id: 'speakers', name: 'Speakers' })));
  await until(page, () => window.__props['audio-delay'] === 0);
  await page.close();
});

test('dragging a queue row down by two rows moves it with playlist-move', async () => {
  const page = await openPage(showScript());
  await playing(page);
  await page.hover('.player');
  await until(page, () => document.querySelector('.osc-btn.queue') !== null);
  await page.click('.osc-btn.queue');
  await until(page, () => document.querySelectorAll('.queue-row').length === 3);
  const row = await page.locator('.queue-row').first().boundingBox();
  await page.mouse.move(row.x + 40, row.y + row.height / 2);
  await page.mouse.down();
  await page.mouse.move(row.x + 40, row.y + row.height / 2 + row.height, { steps: 4 });
  await page.mouse.move(row.x + 40, row.y + row.height / 2 + 2 * row.height, { steps: 4 });
  await page.mouse.up();
  await until(page, () => window.__calls.some((c) => c.args?.name === 'playlist-move'));
  const moves = (await mpvTrail(page)).filter((x) => x.startsWith('mpv playlist-move'));
  assert.deepEqual(moves, ['mpv playlist-move 0 3']);
  // a drag is no click: nothing started playing
  assert.ok(!(await mpvTrail(page)).some((x) => x.startsWith('mpv playlist-play-index')));
  await page.close();
});
