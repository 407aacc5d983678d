// The settings dialog, the key editor and the report dialog in Chromium,
// against a scripted native side. Run with `npm run test:e2e`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { addNativeSide, browserSuite, recordToasts, shots, until as untilShown } from './harness.mjs';

const h = browserSuite();

const DIAG = {
  native: ['[startup] open-file limit: 4096', '[cast] probing 192.168.1.20:8009 for anna'],
  native_dropped: 0, capture: 'on', mpv_log: { source: 'player', tail: 'cplayer: opened /home/anna/Films/Secret.mkv\n', total: 2048, shown: 2048 },
  os: 'Debian GNU/Linux 12', arch: 'x86_64', translated: false, portable: false, installed: true, ffmpeg: '5.1.6',
  secrets: [{ kind: 'home', value: '/home/anna' }, { kind: 'user', value: 'anna' }],
  state: { verbose: false, since: null, from_env: false },
};

// Answers commands from `answers` (a value, or {error}), records every call.
function nativeSide(answers) {
  window.__calls = [];
  const props = { 'audio-device-list/count': 2, 'audio-device-list/0/name': 'auto', 'audio-device-list/0/description': 'Autoselect',
    'audio-device-list/1/name': 'pulse/hdmi', 'audio-device-list/1/description': 'HDMI', 'mpv-version': 'mpv 0.35.1' };
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:libmpv|get_property') return a.name in props ? Promise.resolve(JSON.stringify(props[a.name])) : Promise.reject('property unavailable');
      if (cmd === 'plugin:path|resolve_resource') return Promise.reject(`not found: ${a.path}`);
      if (cmd in answers) {
        const v = answers[cmd];
        return v && typeof v === 'object' && 'error' in v ? Promise.reject(v.error) : Promise.resolve(JSON.stringify(v));
      }
      if (cmd.startsWith('plugin:')) return Promise.resolve('null');
      return Promise.reject(`Command ${cmd} not found`);
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

const BASE = {
  take_pending_files: [],
  user_mpv_conf: { path: '/home/anna/.config/app.halvane/mpv.conf', options: [['sub-scale', '1.5'], ['hwdec', 'no'], ['alang', 'rus,ru,eng']] },
  mpv_conf_set: null,
  hdr_status: { supported: false, enabled: false },
  webview_version: '2.42.5',
  'plugin:app|version': '1.52.0',
  subtitle_fonts_list: [{ name: 'Nice.ttf', families: ['Nice Sans', 'Nice Sans Bold'] }],
  debug_log_state: { verbose: false, since: null, from_env: false },
  debug_log_set: { verbose: true, since: 1765800000000, from_env: false },
  diag_collect: DIAG,
  diag_save: null,
  'plugin:dialog|save': '/home/anna/Desktop/report.txt',
  third_party_notices: '# Third-party notices\n\n## preact 10.29.8\n',
};

async function openPage(answers = {}, lang = 'en') {
  const context = await h.browser.newContext({ locale: lang === 'en' ? 'en-US' : lang });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  await recordToasts(page);
  await addNativeSide(page, nativeSide, { ...BASE, ...answers });
  await page.goto(`${h.base}/`);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_file_ready'), null, { timeout: 15000 });
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

async function openSettings(page) {
  await page.keyboard.press('Control+Comma');
  await page.locator('.dialog-settings').waitFor();
}

const tab = (page, id) => page.locator(`.set-tab[data-tab="${id}"]`).click();

test('every tab opens, and the mpv rows read mpv.conf and write it and the player at once', async () => {
  const page = await openPage();
  await openSettings(page);
  const tabs = await page.locator('.set-tab').evaluateAll((els) => els.map((e) => e.dataset.tab));
  // The tabs other screens register (torrents, TV) sit between these, in the fixed order.
  const order = ['general', 'video', 'playback', 'audio', 'subs', 'torrents', 'tv', 'keys'];
  assert.deepEqual(tabs, order.filter((id) => tabs.includes(id)));
  for (const id of ['general', 'video', 'playback', 'audio', 'subs', 'keys']) assert.ok(tabs.includes(id), id);
  for (const id of tabs) {
    await tab(page, id);
    await page.locator(`.set-panel[data-panel="${id}"] .set-row, .set-panel[data-panel="${id}"] .key-row`).first().waitFor();
    await page.screenshot({ path: path.join(shots, `settings-${id}.png`) });
  }

  // Video: hwdec=no reads as "Software"; picking the default removes the line.
  await tab(page, 'video');
  const hw = page.locator('[data-row="hwdec"] .seg');
  assert.equal(await page.locator('[data-row="hwdec"] .seg.selected').textContent(), 'Software');
  await hw.first().click();
  await until(page, () => window.__calls.some((c) => c.cmd === 'mpv_conf_set' && c.args.key === 'hwdec'));
  assert.deepEqual((await calls(page, 'mpv_conf_set')).at(-1), { key: 'hwdec', value: null });
  assert.ok((await calls(page, 'plugin:libmpv|set_property')).some((a) => a.name === 'hwdec' && a.value === 'auto-safe'));

  // Video: with no file open the all-files sliders only change the stored values.
  const picture = () => page.evaluate(() => JSON.parse(localStorage.getItem('halvane.picture')));
  const resetPicture = page.locator('[data-row="adj.reset"] button');
  assert.equal(await resetPicture.isDisabled(), true);
  await page.locator('[data-row="adj.contrast"] input[type=range]').focus();
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  await until(page, () => JSON.parse(localStorage.getItem('halvane.picture'))?.contrast === 3);
  assert.equal(await page.locator('[data-row="adj.contrast"] .slider-value').textContent(), '+3');
  await page.locator('[data-row="adj.gamma"] input[type=range]').focus();
  await page.keyboard.press('ArrowLeft');
  await until(page, () => JSON.parse(localStorage.getItem('halvane.picture'))?.gamma === -1);
  await page.locator('[data-row="adj.gamma"] input[type=range]').dblclick();
  assert.deepEqual(await picture(), { brightness: 0, contrast: 3, saturation: 0, gamma: 0, hue: 0 });
  await resetPicture.click();
  await until(page, () => localStorage.getItem('halvane.picture') === null);
  assert.equal(await resetPicture.isDisabled(), true);
  assert.equal(await page.locator('.adjust-hint').textContent(), 'Double click a slider to reset it');
  assert.ok(!(await calls(page, 'plugin:libmpv|command')).some((a) => a.name === 'set' && ['contrast', 'gamma'].includes(a.args[0])));

  // Audio: the devices from mpv, the language chips from "rus,ru,eng".
  await tab(page, 'audio');
  assert.deepEqual(await page.locator('[data-row="audio-device"] .seg').allTextContents(), ['Autoselect', 'HDMI']);
  assert.deepEqual(await page.locator('[data-row="alang"] .chip').evaluateAll((els) => els.map((e) => e.dataset.lang)), ['ru', 'en']);
  await page.locator('[data-row="audio-device"] .seg', { hasText: 'HDMI' }).click();
  await until(page, () => window.__calls.some((c) => c.cmd === 'mpv_conf_set' && c.args.key === 'audio-device' && c.args.value === 'pulse/hdmi'));

  // Subtitles: the slider shows 1.50× and writes once after it settles.
  await tab(page, 'subs');
  assert.equal(await page.locator('[data-row="sub-scale"] .slider-value').textContent(), '1.50×');
  const slider = page.locator('[data-row="sub-scale"] input[type=range]');
  await slider.focus();
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  await until(page, () => window.__calls.some((c) => c.cmd === 'mpv_conf_set' && c.args.key === 'sub-scale'));
  assert.deepEqual((await calls(page, 'mpv_conf_set')).filter((a) => a.key === 'sub-scale'), [{ key: 'sub-scale', value: '1.65' }]);
  assert.deepEqual((await calls(page, 'plugin:libmpv|set_property')).filter((a) => a.name === 'sub-scale').map((a) => a.value), ['1.55', '1.6', '1.65']);
  assert.match(await page.locator('.font-row').first().textContent(), /Nice Sans.*also Nice Sans Bold/);

  // General: the room server is stored trimmed when the field is left, the news switch in the announcement record.
  await tab(page, 'general');
  const relay = page.locator('[data-row="relay"] input');
  assert.equal(await relay.inputValue(), '');
  assert.ok((await relay.getAttribute('placeholder')).length > 0);
  await relay.fill(' https://rooms.example.org/ ');
  await relay.press('Tab');
  await until(page, () => localStorage.getItem('halvane.relay') === 'https://rooms.example.org');
  await relay.fill('http://rooms.example.org');
  await relay.press('Tab');
  await until(page, () => /needs https/.test(document.querySelector('[data-row="relay"] .set-hint')?.textContent ?? ''));
  await relay.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'settings-together.png') });
  await relay.fill('');
  await relay.press('Tab');
  await until(page, () => localStorage.getItem('halvane.relay') === null);
  const news = page.locator('[data-row="news"] .switch');
  assert.equal(await news.getAttribute('aria-checked'), 'true');
  await news.click();
  await until(page, () => JSON.parse(localStorage.getItem('halvane.announce'))?.enabled === false);
  await news.click();
  await until(page, () => JSON.parse(localStorage.getItem('halvane.announce'))?.enabled === true);

  // Playback: a seek step is a player preference, stored at once.
  await tab(page, 'playback');
  await page.locator('[data-row="seek_short"] .seg', { hasText: '10 s' }).click();
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('halvane.seek'))).short, 10);
  await page.close();
});

test('the language buttons change every text at once and are remembered', async () => {
  const page = await openPage();
  await openSettings(page);
  await page.locator('[data-row="language"] .seg', { hasText: 'Русский' }).click();
  await until(page, () => document.querySelector('.dialog-title')?.textContent === 'Настройки');
  assert.equal(await page.locator('.set-tab[data-tab="general"]').textContent(), 'Общие');
  assert.equal(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('halvane.locale')].join()), 'ru,ru');
  await page.screenshot({ path: path.join(shots, 'settings-ru.png') });
  await page.locator('[data-row="language"] .seg', { hasText: '中文' }).click();
  await until(page, () => document.querySelector('.dialog-title')?.textContent === '设置');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  await page.screenshot({ path: path.join(shots, 'settings-zh.png') });
  await page.close();
});

test('the key editor records a chord, takes it from another action with a note, and restores', async () => {
  const page = await openPage();
  await openSettings(page);
  await tab(page, 'keys');
  const mute = page.locator('.key-row[data-action="mute"]');
  await mute.locator('.key-add').click();
  await mute.locator('.key-badge.recording').waitFor();
  await page.keyboard.press('Shift');
  assert.equal(await mute.locator('.key-badge.recording').count(), 1);
  await page.keyboard.press('KeyF');
  await until(page, () => document.querySelector('.key-row[data-action="mute"] .key-note')?.textContent === 'Taken from “Fullscreen”');
  assert.deepEqual(await mute.locator('.key-badge').evaluateAll((els) => els.map((e) => e.dataset.chord)), ['KeyM', 'KeyF']);
  assert.equal(await page.locator('.key-row[data-action="fullscreen"] .key-none').textContent(), 'No shortcut');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('halvane.keys'))), { fullscreen: [], mute: ['KeyM', 'KeyF'] });

  // Escape while recording ends the recording and leaves the dialog open.
  await mute.locator('.key-add').click();
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.key-badge.recording'));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dialog-settings').count(), 1);

  await page.locator('.key-row[data-action="fullscreen"] .key-restore').click();
  await mute.locator('.key-restore').click();
  assert.deepEqual(await page.locator('.key-row[data-action="fullscreen"] .key-badge').evaluateAll((els) => els.map((e) => e.dataset.chord)), ['KeyF']);
  assert.equal(await page.locator('.keys-reset-all').isDisabled(), true);

  await page.locator('.keys-search').fill('ctrl');
  const listed = await page.locator('.key-row').evaluateAll((els) => els.map((e) => e.dataset.action));
  assert.ok(listed.length > 3 && listed.includes('open_settings') && !listed.includes('mute'));
  await page.screenshot({ path: path.join(shots, 'settings-keys.png') });
  await page.close();
});

test('the report dialog collects, shows the redacted text, copies and saves', async () => {
  const page = await openPage();
  await openSettings(page);
  await page.locator('.report-open').click();
  await page.locator('.report-text').waitFor();
  const text = await page.locator('.report-text').textContent();
  assert.match(text, /^Halvane issue report\n/);
  assert.match(text, /\[cast\] probing lan-1:8009 for <user>/);
  assert.match(text, /cplayer: opened <path>\.mkv/);
  assert.doesNotMatch(text, /anna|192\.168/);
  assert.match(text, /## Replaced\n.*lan ×1/);

  await page.locator('.report-copy').click();
  await until(page, () => window.__toasts.includes('Report copied'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);

  await page.locator('.report-save').click();
  await until(page, () => window.__calls.some((c) => c.cmd === 'diag_save'));
  const [save] = await calls(page, 'diag_save');
  assert.equal(save.path, '/home/anna/Desktop/report.txt');
  assert.equal(save.text, text);
  const [dialog] = await calls(page, 'plugin:dialog|save');
  assert.match(dialog.options.defaultPath, /^halvane-report-\d{8}-\d{6}\.txt$/);
  assert.deepEqual(dialog.options.filters, [{ name: 'Text file', extensions: ['txt'] }]);
  await page.locator('.report-attach').waitFor();
  assert.equal(await page.locator('.report-attach').textContent(), 'Attach report.txt to your issue.');

  // The verbose switch goes to the native side and the report is built again.
  await page.locator('[data-row="report_verbose"] .switch').click();
  await until(page, () => window.__calls.filter((c) => c.cmd === 'diag_collect').length === 2);
  assert.deepEqual(await calls(page, 'debug_log_set'), [{ on: true }]);
  await page.screenshot({ path: path.join(shots, 'report.png') });
  await page.close();
});

test('a failing mpv.conf read closes the dialog with a message', async () => {
  const page = await openPage();
  await page.evaluate(() => {
    const hv = window.webkit.messageHandlers.hv;
    const post = hv.postMessage.bind(hv);
    hv.postMessage = (m) => (m.startsWith('user_mpv_conf\n') ? (window.__calls.push({ cmd: 'user_mpv_conf', args: {} }), Promise.reject('no config folder')) : post(m));
  });
  await page.keyboard.press('Control+Comma');
  await until(page, () => window.__toasts.includes('Could not read the settings'));
  await until(page, () => !document.querySelector('.dialog-settings'));
  await page.close();
});

test('the licences open from About and show the notices', async () => {
  const page = await openPage();
  await openSettings(page);
  // The version lines fill in above the link, moving it: clicked once they are there.
  await page.locator('.about-version').waitFor();
  await page.locator('.about-webview').waitFor();
  await page.locator('.licenses-open').click();
  await untilShown(page, () => !!document.querySelector('.notices-text'), undefined, 'licences');
  assert.match(await page.locator('.notices-text').textContent(), /preact 10\.29\.8/);
  assert.equal(await page.locator('.about-version').textContent(), 'Version 1.52.0');
  await page.close();
});

test('About opens the general tab at the About panel; the backdrop closes only on a whole click', async () => {
  const page = await openPage();
  await page.mouse.click(600, 360, { button: 'right' });
  await page.locator('.ctx-item', { hasText: 'About Halvane' }).click();
  await page.locator('.about-version').waitFor();
  assert.equal(await page.locator('.set-tab.selected').getAttribute('data-tab'), 'general');
  await until(page, () => {
    const body = document.querySelector('.dialog-body').getBoundingClientRect();
    const about = document.querySelector('[data-section="about"]').getBoundingClientRect();
    return about.top >= body.top - 1 && about.top < body.bottom;
  });

  // A press on the backdrop that ends inside the dialog (a selection) keeps it.
  await page.mouse.move(10, 300);
  await page.mouse.down();
  await page.mouse.move(640, 300);
  await page.mouse.up();
  assert.equal(await page.locator('.dialog-settings').count(), 1);
  await page.mouse.click(10, 300);
  await until(page, () => !document.querySelector('.dialog-settings'));
  await page.close();
});

test('the message that a new encryption closed the torrent is drawn above the settings', async () => {
  const page = await openPage({ torrent_set_encryption: true });
  await openSettings(page);
  await tab(page, 'torrents');
  // Topmost where it stands, and not see-through where it covers the dialog:
  // read as it appears, since a slow page may let it go before a later look.
  await page.evaluate(() => {
    new MutationObserver((_, watch) => {
      const el = document.querySelector('.osd-toast');
      if (!el?.textContent?.includes('Encryption applied, the torrent was closed')) return;
      const r = el.getBoundingClientRect();
      el.style.pointerEvents = 'auto';
      const top = el.contains(document.elementFromPoint(r.x + 4, r.y + 4));
      el.style.pointerEvents = '';
      window.__seen = { top, alpha: getComputedStyle(el).backgroundColor };
      watch.disconnect();
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.locator('[data-row="torrent_enc"] .seg', { hasText: 'Only encrypted' }).click();
  await until(page, () => window.__seen !== undefined);
  await page.screenshot({ path: path.join(shots, 'settings-encryption-toast.png') });
  assert.deepEqual(await page.evaluate(() => window.__seen), { top: true, alpha: 'rgb(12, 12, 18)' });
  await page.close();
});
