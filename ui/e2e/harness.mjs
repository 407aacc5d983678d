// What the browser tests share: the built interface served on loopback and
// Debian's Chromium.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, afterEach, before } from 'node:test';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

export const e2eDir = path.dirname(fileURLToPath(import.meta.url));
// Screenshots the tests leave for a look afterwards.
export const shots = path.join(e2eDir, 'artifacts');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

// Serves `dist` on 127.0.0.1 at a port the system picks; "/" and "/veil"
// are the page itself.
export async function serve(dist = path.join(e2eDir, 'dist')) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const file = url.pathname === '/' || url.pathname === '/veil' ? 'index.html' : url.pathname.slice(1);
    try {
      const body = await readFile(path.join(dist, path.normalize(file).replace(/^(\.\.[/\\])+/, '')));
      res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// The answers the page's decoders refused: the page logs each naming the
// command and the field, and the test that scripted it fails.
const refusedAnswer = /answered an unexpected shape/;

function watchAnswers(target, refused) {
  target.on('console', (m) => {
    if (m.type() === 'error' && refusedAnswer.test(m.text())) refused.push(m.text());
  });
  return target;
}

// The page served and Chromium started before a file's tests, both ended
// after them: `h.base` is the page's address, `h.browser` the browser. A
// scripted answer of the wrong shape for a command the page declares fails
// the test that gave it.
export function browserSuite() {
  const h = { base: '', server: null, browser: null };
  const refused = [];
  before(async () => {
    Object.assign(h, await serve());
    h.browser = await launch();
    const newPage = h.browser.newPage.bind(h.browser);
    const newContext = h.browser.newContext.bind(h.browser);
    h.browser.newPage = async (...a) => watchAnswers(await newPage(...a), refused);
    h.browser.newContext = async (...a) => watchAnswers(await newContext(...a), refused);
    await mkdir(shots, { recursive: true });
  });
  afterEach(() => {
    const seen = refused.splice(0);
    assert.deepEqual(seen, [], 'the scripted native side answered a declared command with the wrong shape');
  });
  after(async () => {
    await h.browser?.close();
    h.server?.close();
  });
  return h;
}

// Reads until the answer equals `want` (15 s at most), then asserts it: what
// a page shows right after an action may not be drawn yet.
export async function settles(read, want, limit = 15000) {
  const end = Date.now() + limit;
  let got = await read();
  while (!isDeepStrictEqual(got, want) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    got = await read();
  }
  assert.deepStrictEqual(got, want);
}
// Waits for `fn` in the page; on a timeout keeps a screenshot named `name`
// and says what the page held.
export async function until(page, fn, arg, name = 'failed') {
  try {
    await page.waitForFunction(fn, arg, { timeout: 15000 });
  } catch (err) {
    const html = await page.evaluate(() => document.querySelector('#app')?.innerHTML ?? '').catch(() => '');
    await page.screenshot({ path: path.join(shots, `${name}.png`) }).catch(() => undefined);
    throw new Error(`${err.message}\nwaiting for ${fn}\npage: ${html.slice(0, 3000)}`);
  }
}

export const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

// Keeps every message the page shows, however briefly, in `window.__toasts`:
// its text, or with `sub` [text, second line]. (A message lasts 1.2 s, and a
// busy machine can take longer between two looks.)
export function recordToasts(page, { sub = false } = {}) {
  return page.addInitScript((withSub) => {
    window.__toasts = [];
    new MutationObserver(() => {
      const t = document.querySelector('.osd-toast');
      const text = t?.querySelector('.osd-text')?.textContent;
      if (!text) return;
      const entry = withSub ? [text, t.querySelector('.osd-sub')?.textContent ?? null] : text;
      if (JSON.stringify(window.__toasts.at(-1)) !== JSON.stringify(entry)) window.__toasts.push(entry);
    }).observe(document, { childList: true, subtree: true, characterData: true });
  }, sub);
}

// Installs a scripted native side `fn(arg)` in the page; it reads each
// command, sent as "name\nargs JSON", with `window.__hvCommand(message)`.
// Its answers go through the page's own declarations of the commands: a
// wrong shape fails the test (browserSuite). A null, the scripted sides'
// answer for what they do not script, is for a declared command that never
// answers null what the real side does with a command it lacks: a failure.
export async function addNativeSide(page, fn, arg) {
  await page.addInitScript(() => {
    window.__hvCommand = (message) => {
      const cut = message.indexOf('\n');
      return cut < 0 ? { cmd: message, a: {} } : { cmd: message.slice(0, cut), a: JSON.parse(message.slice(cut + 1)) };
    };
  });
  await page.addInitScript(fn, arg);
  await page.addInitScript(() => {
    const hv = window.webkit?.messageHandlers?.hv;
    if (!hv) return;
    const post = hv.postMessage.bind(hv);
    hv.postMessage = async (message) => {
      const reply = await post(message);
      const cmd = message.slice(0, message.indexOf('\n'));
      if (reply === 'null' && window.__hv_contract?.refusal(cmd, null)) throw `Command ${cmd} not found`;
      return reply;
    };
  });
}
