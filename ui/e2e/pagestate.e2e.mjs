// The player page's state and event routing, menus, end card and skip
// button in Chromium, against a scripted native side and mpv.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, 'dist');
const shots = path.join(here, 'artifacts');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
let server;
let base;
let browser;

before(async () => {
  server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const file = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    try {
      const body = await readFile(path.join(dist, path.normalize(file).replace(/^(\.\.[/\\])+/, '')));
      res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  await mkdir(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
});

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
    postMessage({ cmd, args }) {
      const a = JSON.parse(args);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:libmpv|init') return Promise.resolve('null');
      if (cmd === 'plugin:libmpv|command') {
        const [x, y] = a.args;
        if (a.name === 'loadfile') {
          playlist.push(x);
          setTimeout(() => load(x), 20);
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
  const page = await browser.newPage({ viewport });
  page.on('pageerror', (err) => console.error('page error:', err));
  await page.addInitScript(nativeSide, script);
  await page.goto(`${base}/`);
  return page;
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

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
