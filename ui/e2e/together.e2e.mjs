// The room dialog in Chromium against a scripted native side and the relay
// fixture of the program tests (tests/program/together/relay.py) on
// loopback: the host creates a room from the context menu and copies its
// code and invite link; the invite page gives the join link, which reaches
// the guest's open dialog; both member lists show names as text; only the
// host's rule switches work; Leave empties the guest's place.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { addNativeSide, browserSuite, e2eDir, settles, shot, until as untilOr } from './harness.mjs';

const h = browserSuite();
const RELAY_PY = path.join(e2eDir, '..', '..', 'tests', 'program', 'together', 'relay.py');

const relay = { proc: null, port: 0, dir: '', log: '' };

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

before(async () => {
  relay.dir = await mkdtemp(path.join(os.tmpdir(), 'hv-together-e2e-'));
  relay.log = path.join(relay.dir, 'relay.jsonl');
  relay.port = await freePort();
  // The relay ends with this test process, however it ends.
  relay.proc = spawn('/usr/bin/setpriv', ['--pdeathsig', 'KILL', '/usr/bin/python3', RELAY_PY, String(relay.port), relay.log], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the relay did not start')), 60000);
    relay.proc.once('exit', (code) => reject(new Error(`the relay ended: ${code}`)));
    relay.proc.stdout.on('data', (d) => {
      if (String(d).includes('listening')) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
});

after(async () => {
  relay.proc?.kill('SIGKILL');
  await rm(relay.dir, { recursive: true, force: true });
});

// What the relay heard, one message a line.
async function heard() {
  const text = await readFile(relay.log, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The native side: commands from `answers`, the links the program was
// started with from `launch`, and every call kept in `window.__calls`.
function nativeSide({ answers, launch }) {
  window.__calls = [];
  window.__emit = (event, payload) => window.__hv_event?.(event, JSON.stringify(payload));
  window.webkit = {
    messageHandlers: {
      hv: {
        postMessage(message) {
          const { cmd, a } = window.__hvCommand(message);
          window.__calls.push({ cmd, args: a });
          if (cmd === 'plugin:deep-link|get_current') return Promise.resolve(JSON.stringify(launch));
          if (cmd === 'plugin:path|resolve_resource') return Promise.reject(`not found: ${a.path}`);
          if (cmd === 'plugin:libmpv|get_property') return Promise.reject('property unavailable');
          if (cmd.startsWith('plugin:')) return Promise.resolve('null');
          if (cmd in answers) return Promise.resolve(JSON.stringify(answers[cmd]));
          return Promise.reject(`Command ${cmd} not found`);
        },
      },
    },
  };
}

const answers = { take_pending_files: [], take_launch_magnet: null, torrent_list: [], 'plugin:app|version': '1.52.0', announce_first_start: false };

async function openPage(name, launch = []) {
  const context = await h.browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 760 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.base });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err));
  await page.addInitScript(
    ({ relayAddress, name }) => {
      localStorage.setItem('halvane.locale', 'en');
      localStorage.setItem('halvane.relay', relayAddress);
      localStorage.setItem('halvane.syncName', name);
    },
    { relayAddress: `http://127.0.0.1:${relay.port}`, name },
  );
  await addNativeSide(page, nativeSide, { answers, launch });
  await page.goto(`${h.base}/`);
  await page.waitForSelector('.overlay.start');
  return page;
}

const until = (page, fn, arg) => untilOr(page, fn, arg, 'together-failed');

// The dialog as a person opens it: "Watch together…" in the context menu.
async function openDialog(page) {
  await page.mouse.click(550, 300, { button: 'right' });
  await page.getByText('Watch together…').click();
  await page.waitForSelector('.dialog .room-body');
}

const members = (page) => page.$$eval('.room-member', (rows) => rows.map((r) => r.textContent));
const switches = (page) =>
  page.$$eval('.room-rules .switch', (s) => s.map((e) => ({ on: e.getAttribute('aria-checked') === 'true', disabled: e.disabled })));

test('create, copy, join by the invite page, rules and leave', async () => {
  const host = await openPage('Hal <b>bold</b>');
  await openDialog(host);
  await host.getByRole('button', { name: 'Create a room' }).click();
  await until(host, () => /^[0-9A-Z]{3}-[0-9A-Z]{3}$/.test(document.querySelector('.room-code')?.textContent ?? ''));
  const shown = await host.textContent('.room-code');
  const code = shown.replace('-', '');

  // The code and the invite link go to the clipboard; each button says so.
  await host.click('.room-copy-code');
  await settles(() => host.textContent('.room-copy-code'), 'Copied');
  assert.equal(await host.evaluate(() => navigator.clipboard.readText()), shown);
  await host.click('.room-copy-link');
  await settles(() => host.textContent('.room-copy-link'), 'Copied');
  assert.equal(await host.textContent('.room-copy-code'), 'Copy the code');
  const invite = await host.evaluate(() => navigator.clipboard.readText());
  assert.equal(invite, `http://127.0.0.1:${relay.port}/j/${code}`);

  // The relay's invite page hands the code back as the program's join link.
  const page = await fetch(invite);
  assert.equal(page.status, 200);
  const join = (await page.text()).match(/href="(halvane:\/\/join\/[^"]+)"/)?.[1];
  assert.equal(join, `halvane://join/${code}`);

  // The guest has its dialog open when the link arrives: the code lands in
  // the join field, which comes first.
  const guest = await openPage('Gus');
  await openDialog(guest);
  assert.equal(await guest.inputValue('.room-code-input'), '');
  await guest.evaluate((link) => window.__emit('deep-link://new-url', [link]), join);
  await settles(() => guest.inputValue('.room-code-input'), shown);
  assert.equal(await guest.$eval('.room-choices', (e) => e.firstElementChild.className), 'room-join');
  await guest.getByRole('button', { name: 'Join', exact: true }).click();
  await until(guest, () => document.querySelectorAll('.room-member').length === 2);

  // Names are text, with the host's and this member's badges.
  await settles(() => members(host), ['Hal <b>bold</b>hostyou', 'Gus']);
  await settles(() => members(guest), ['Hal <b>bold</b>host', 'Gusyou']);
  assert.equal(await host.$('.room-member b'), null);
  assert.equal(await guest.textContent('.room-code'), shown);

  // Only the host's switches work; the guest sees the host's change.
  assert.deepEqual(await switches(guest), [
    { on: false, disabled: true },
    { on: true, disabled: true },
    { on: false, disabled: true },
  ]);
  assert.ok((await guest.textContent('.room-rules')).includes('Only the host changes the room’s rules.'));
  assert.ok(!(await host.textContent('.room-rules')).includes('Only the host changes the room’s rules.'));
  await host.click('[data-row="room-hostOnly"] .switch');
  await settles(async () => (await switches(guest))[0].on, true);
  assert.equal((await switches(host))[0].on, true);
  const modes = (await heard()).filter((m) => m.msg.t === 'mode').map((m) => m.msg);
  assert.deepEqual(modes, [{ t: 'mode', hostOnly: true }]);
  // The room chip in the title bar shows the code and both members.
  await settles(() => host.$$eval('.room-chip-member', (m) => m.length), 2);
  await shot(host, 'together-host-room');
  await shot(guest, 'together-guest-room');

  // Leave: the guest's dialog closes, its chip goes and the host is alone.
  await guest.getByRole('button', { name: 'Leave' }).click();
  await until(guest, () => !document.querySelector('.dialog') && !document.querySelector('.room-chip'));
  await settles(() => members(host), ['Hal <b>bold</b>hostyou']);
  assert.ok((await host.textContent('.room-members-title')).includes('In the room: 1'));
  // Once, under load, the relay had not heard it: what it did hear says why.
  const said = await heard();
  assert.ok(
    said.some((m) => m.msg.t === 'bye'),
    `the relay heard no bye, only:\n${said.map((m) => JSON.stringify(m)).join('\n')}`,
  );
  await shot(host, 'together-host-alone');
  await host.context().close();
  await guest.context().close();
});

test('a join link that reaches a player in another room asks first', async () => {
  const host = await openPage('Hal');
  await openDialog(host);
  await host.getByRole('button', { name: 'Create a room' }).click();
  await until(host, () => /^[0-9A-Z]{3}-[0-9A-Z]{3}$/.test(document.querySelector('.room-code')?.textContent ?? ''));
  const first = (await host.textContent('.room-code')).replace('-', '');

  // A second player started by the link joins at once after Join...
  const other = await openPage('Ola', [`halvane://join/${first}`]);
  await until(other, () => document.querySelector('.room-code-input')?.value.length === 7);
  await other.getByRole('button', { name: 'Join', exact: true }).click();
  await until(other, () => document.querySelectorAll('.room-member').length === 2);

  // ...and makes a room of its own.
  const third = await openPage('Tia');
  await openDialog(third);
  await third.getByRole('button', { name: 'Create a room' }).click();
  await until(third, () => /^[0-9A-Z]{3}-[0-9A-Z]{3}$/.test(document.querySelector('.room-code')?.textContent ?? ''));
  const second = (await third.textContent('.room-code')).replace('-', '');

  // A link to the room it is in changes nothing; one to another room asks.
  await other.evaluate((link) => window.__emit('deep-link://new-url', [link]), `halvane://join/${first}`);
  await other.evaluate((link) => window.__emit('deep-link://new-url', [link]), `HALVANE://Join//${second.toLowerCase()}?x=1`);
  await until(other, () => !!document.querySelector('.room-switch'));
  const fmt = (c) => `${c.slice(0, 3)}-${c.slice(3)}`;
  assert.ok((await other.textContent('.room-switch')).includes(`This link is for room ${fmt(second)}. Leave room ${fmt(first)} and join it?`));
  await shot(other, 'together-switch-ask');
  await other.click('.room-switch-join');
  await until(other, (c) => document.querySelector('.room-code')?.textContent === c, fmt(second));
  await settles(() => members(third), ['Tiahostyou', 'Ola']);
  await settles(() => members(host), ['Halhostyou']);
  for (const p of [host, other, third]) await p.context().close();
});
