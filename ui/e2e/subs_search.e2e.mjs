// The subtitle search panel in the built page: opened from the context menu
// on a playing file, it lists the service's answer and a download becomes
// the subtitle track at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { addNativeSide, browserSuite, shots } from './harness.mjs';

const h = browserSuite();

function scriptedNative(answers) {
  window.__calls = [];
  const say = (payload) =>
    window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  const reply = (cmd, a) => {
    if (cmd === 'plugin:libmpv|command' && a.name === 'loadfile') {
      const file = a.args[0];
      setTimeout(() => {
        for (const [name, data] of [['path', file], ['filename', file.split('/').pop()]])
          say({ event: 'property-change', name, data });
        say({ event: 'file-loaded' });
      }, 20);
    }
    if (cmd === 'plugin:libmpv|get_property') return a.name === 'slang' ? 'en' : Promise.reject('property unavailable');
    if (cmd.startsWith('plugin:')) return null;
    if (cmd in answers) return answers[cmd];
    return Promise.reject(`Command ${cmd} not found`);
  };
  window.webkit = {
    messageHandlers: {
      hv: {
        async postMessage(message) {
          const { cmd, a } = window.__hvCommand(message);
          window.__calls.push({ cmd, args: a });
          return JSON.stringify(await reply(cmd, a));
        },
      },
    },
  };
}

const item = (id, release, extra) => ({
  file_id: id, file_name: `${id}.srt`, language: 'en', release, movie: 'Clip', year: 2024, parent: '', season: null,
  episode: null, downloads: 3, hash_match: false, hearing_impaired: false, from_trusted: false, ai_translated: false,
  fps: null, uploader: '', ...extra,
});

test('"Find subtitles…" on a playing file lists the exact release first and a download is loaded', async () => {
  const page = await h.browser.newPage({ viewport: { width: 1100, height: 660 } });
  await addNativeSide(page, scriptedNative, {
    take_pending_files: ['/v/Clip.mkv'],
    user_mpv_conf: { path: '/c/mpv.conf', options: [] },
    subs_account: { signed_in: false, username: null, remembered_password: false, allowed_downloads: null,
      remaining_downloads: null, level: null, keychain_failed: false },
    subs_search: { items: [item(7, 'Clip.2024.WEB', { hash_match: true, downloads: 40 }), item(8, 'Clip.Other')],
      match_kind: 'hash', hash_tried: true, hash_blocked: false, total: 2 },
    subs_download: { path: '/v/Clip.en.srt', remaining: 19, reset: '23 hours' },
  });
  await page.goto(`${h.base}/`);
  await page.waitForFunction(() => document.querySelector('.title-bar')?.textContent === 'Clip');
  await page.mouse.click(500, 300, { button: 'right' });
  await page.getByRole('menuitem', { name: 'Find subtitles…' }).click();
  await page.waitForSelector('.subs-row');
  const rows = await page.locator('.subs-release').allTextContents();
  assert.deepEqual(rows, ['Clip.2024.WEB', 'Clip.Other']);
  assert.equal(await page.locator('.subs-row').first().locator('.subs-badge.hash').textContent(), 'exact match');
  const [search] = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'subs_search'));
  assert.deepEqual(search.args, { path: '/v/Clip.mkv', query: 'Clip', languages: 'en', season: null, episode: null });
  await page.screenshot({ path: path.join(shots, 'subs-search-panel.png') });

  await page.locator('.subs-download').first().click();
  await page.waitForFunction(() => !document.querySelector('.subs-panel'));
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls.find((c) => c.cmd === 'subs_download').args, { fileId: 7, videoPath: '/v/Clip.mkv', language: 'en' });
  const added = calls.filter((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'sub-add');
  assert.deepEqual(added.map((c) => c.args.args), [['/v/Clip.en.srt', 'select']]);
  await page.close();
});
