import { set as set_language } from '../i18n/locale';
import { split_call } from '../page_state/test_native';
import { ui } from '../player/running';
import { page_start, page_stop } from './start';
import { pending_restore, set_pending_restore } from '../history/resume';
import { chrome, links } from '../page_state/links';
import { UiStore } from '../page_state/ui_store';
import { PageState } from '../page_state/routing';
import { parts, scripts } from './page_parts';
import { PlayerStore, reset_player_store } from '../player/store';
import { LinkDialogStore, SecondSubStore } from '../player/stores';
import { refusal } from '../native/commands';
import { UpscaleStore } from '../upscale/upscale';
import { start_test_hooks, wire_test_ports } from './test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A scripted native side: answers from `answers` (a function may throw to
// fail), plugin calls answer null where they may, anything else fails as unknown.
function native(script: Record<string, Answer>): Call[] {
  const calls: Call[] = [];
  const answers: Record<string, Answer> = { user_mpv_conf: { path: '/c/mpv.conf', options: [] }, subtitle_fonts_dir: null, ...script };
  (window as any).webkit = {
    messageHandlers: {
      hv: {
        postMessage: async (message: string) => {
          const { cmd, args } = split_call(message);
          const a = JSON.parse(args) as Record<string, unknown>;
          calls.push({ cmd, args: a });
          if (cmd in answers) {
            const v = answers[cmd];
            return JSON.stringify(typeof v === 'function' ? (v as (x: typeof a) => unknown)(a) : v);
          }
          if (cmd.startsWith('plugin:') && !refusal(cmd, null)) return 'null';
          throw `Command ${cmd} not found`;
        },
      },
    },
  };
  return calls;
}

const emit = (event: string, payload: unknown) => (window as any).__hv_event(event, JSON.stringify(payload));
const mpvCommands = (calls: Call[]) =>
  calls.filter((c) => c.cmd === 'plugin:libmpv|command').map((c) => [c.args.name, ...(c.args.args as unknown[])]);

const saved = { ...parts };
let order: string[];

function record(...names: (keyof typeof parts)[]): void {
  for (const n of names) {
    const orig = saved[n] as (...a: unknown[]) => unknown;
    (parts as any)[n] = (...a: unknown[]) => {
      order.push(a.length ? `${n}(${JSON.stringify(a[0])})` : n);
      return orig(...a);
    };
  }
}

const resolver = (have: string[]) => (a: Record<string, unknown>) => {
  if (!have.includes(a.path as string)) throw `not found: ${a.path}`;
  return `/opt/halvane/${a.path}`;
};

const savedLinks = { ...links };

beforeEach(() => {
  vi.useFakeTimers();
  Object.assign(links, savedLinks);
  set_pending_restore(null);
  chrome.fileDialogOpen.value = false;
  localStorage.clear();
  reset_player_store();
  Object.assign(parts, saved);
  Object.assign(scripts, { zoompan: false, sublines: false });
  SecondSubStore.drawer.value = false;
  LinkDialogStore.busy.value = false;
  PageState.showEmpty.value = true;
  ui.startScreen = PageState.showEmpty;
  ui.awaitingFile = false;
  order = [];
});

afterEach(() => {
  page_stop();
  vi.useRealTimers();
  delete (window as any).webkit;
});

describe('page start-up', () => {
  it('runs its steps in order and opens the waiting files, ignoring and deleting a marker', async () => {
    localStorage.setItem('halvane.resume', JSON.stringify({ path: '/v/old.mkv', pos: 50, paused: false }));
    const calls = native({
      take_pending_files: ['/v/new.mkv'],
      user_mpv_conf: { path: '/c/mpv.conf', options: [] },
      'plugin:path|resolve_resource': resolver(['lua/zoompan.lua', 'lua/sublines.lua', 'shaders']),
    });
    record('load_torrent_prefs', 'load_torrent_rows', 'load_window_prefs',
      'restore_window_geometry', 'apply_always_on_top', 'set_shader_dir', 'install_key_handler', 'show_chrome');
    await page_start(start_test_hooks());
    expect(order).toEqual([
      'load_torrent_prefs', 'load_window_prefs', 'restore_window_geometry',
      'apply_always_on_top', 'set_shader_dir("/opt/halvane/shaders")', 'install_key_handler', 'show_chrome',
    ]);
    expect(localStorage.getItem('halvane.resume')).toBeNull();
    expect(pending_restore()).toBeNull();
    const names = calls.map((c) => c.cmd);
    // The player starts beside the window's showing; neither waits for the other.
    expect(names).toEqual(expect.arrayContaining(['plugin:window|show', 'plugin:libmpv|init']));
    expect(names.indexOf('open_file_ready')).toBeLessThan(names.lastIndexOf('plugin:libmpv|command'));
    const cmds = mpvCommands(calls);
    expect(cmds).toContainEqual(['load-script', '/opt/halvane/lua/zoompan.lua']);
    expect(cmds).toContainEqual(['load-script', '/opt/halvane/lua/sublines.lua']);
    expect(cmds.filter((c) => c[0] === 'loadfile')).toEqual([['loadfile', '/v/new.mkv']]);
    expect([scripts.zoompan, scripts.sublines, SecondSubStore.drawer.value]).toEqual([true, true, true]);
    expect(ui.startScreen.value).toBe(false);
  });

  it('a missing script degrades only its own feature', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const calls = native({
      take_pending_files: [],
      'plugin:path|resolve_resource': resolver(['lua/zoompan.lua']),
    });
    await page_start(start_test_hooks());
    expect([scripts.zoompan, scripts.sublines, SecondSubStore.drawer.value]).toEqual([true, false, false]);
    expect(warn.mock.calls.map((c) => c[0])).toContain('sublines.lua not loaded, no second subtitle:');
    expect(calls.some((c) => c.cmd === 'open_file_ready')).toBe(true);
    warn.mockRestore();
  });

  it.each([
    ['en', { code: 2, message: 'libmpv.so.2: cannot open shared object file', missing: ['libavcodec.so.59'] },
      'The system could not load libmpv.so.2: libmpv.so.2: cannot open shared object file (code 2). Not found: libavcodec.so.59.'],
    ['ru', { code: 2, message: 'x', missing: [] }, 'Система не смогла загрузить libmpv.so.2: x (код 2).'],
  ] as const)('a libmpv that cannot be loaded is said in the system\'s own words (%s)', async (lang, err, want) => {
    set_language(lang);
    native({
      take_pending_files: [],
      'plugin:libmpv|init': () => {
        throw 'libmpv is not loaded';
      },
      libmpv_load_error: err,
    });
    await page_start(start_test_hooks());
    await vi.advanceTimersByTimeAsync(10);
    expect(PlayerStore.initError.value).toBe(want);
    set_language('en');
  });

  it.each([
    ['taken', true, true],
    ['refused', false, false],
  ] as const)('shader lines in an mpv.conf mpv %s leave the upscaler to the user: %s', async (_how, takes, userShaders) => {
    let inits = 0;
    UpscaleStore.userShaders.value = false;
    native({
      take_pending_files: [],
      user_mpv_conf: { path: '/c/mpv.conf', options: [['glsl-shaders', '/nowhere/x.glsl']] },
      'plugin:libmpv|init': () => {
        if (inits++ === 0 && !takes) throw 'option glsl-shaders: file not found';
        return null;
      },
    });
    await page_start(start_test_hooks());
    await vi.advanceTimersByTimeAsync(10);
    expect(UpscaleStore.userShaders.value).toBe(userShaders);
    expect(PlayerStore.confError.value !== null).toBe(!takes);
  });

  it('a failed mpv start starts nothing further', async () => {
    const calls = native({
      take_pending_files: [],
      'plugin:libmpv|init': () => {
        throw 'libmpv is not loaded';
      },
      libmpv_load_error: null,
    });
    record('show_chrome', 'install_key_handler', 'check_for_update');
    await page_start(start_test_hooks());
    await vi.advanceTimersByTimeAsync(4000);
    expect(PlayerStore.initError.value).toBe('libmpv is not loaded');
    expect(order).toEqual([]);
    const names = calls.map((c) => c.cmd);
    expect(names).not.toContain('open_file_ready');
    expect(names).not.toContain('plugin:path|resolve_resource');
    emit('halvane://drag-drop', { type: 'drop', paths: ['/v/a.mkv'] });
    await vi.advanceTimersByTimeAsync(10);
    expect(mpvCommands(calls)).toEqual([]);
  });

  it('a marker without waiting files sets the restore 3 s earlier and reopens its path', async () => {
    localStorage.setItem('halvane.resume', JSON.stringify({ path: '/v/a.mkv', pos: 2, paused: true }));
    const calls = native({ take_pending_files: [] });
    await page_start(start_test_hooks());
    expect(pending_restore()).toEqual({ pos: 0, paused: true });
    expect(mpvCommands(calls).filter((c) => c[0] === 'loadfile')).toEqual([['loadfile', '/v/a.mkv']]);
  });

  it('a marker of a torrent no longer known shows the start screen at once', async () => {
    const url = 'http://127.0.0.1:4000/t/' + 'ab'.repeat(20) + '/3/film.mkv';
    localStorage.setItem('halvane.resume', JSON.stringify({ path: url, pos: 100, paused: false }));
    native({ take_pending_files: [] });
    record('reopen_torrent_file');
    await page_start(start_test_hooks());
    expect(order).toEqual([`reopen_torrent_file("torrent:${'ab'.repeat(20)}/3")`]);
    expect(ui.startScreen.value).toBe(true);
  });

  it('waiting files that never load bring the start screen back after 5 s, later while a link opens', async () => {
    native({ take_pending_files: ['https://example.invalid/v'] });
    await page_start(start_test_hooks());
    LinkDialogStore.busy.value = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(ui.startScreen.value).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(ui.startScreen.value).toBe(false);
    LinkDialogStore.busy.value = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(ui.startScreen.value).toBe(true);
  });

  it('the tick re-reads the properties; focus and open-file take the pending files once', async () => {
    let pending: string[] = [];
    const calls = native({
      take_pending_files: () => pending.splice(0),
      take_fullscreen_request: false,
    });
    await page_start(start_test_hooks());
    const reads = () => calls.filter((c) => c.cmd === 'plugin:libmpv|get_property').length;
    const before = reads();
    await vi.advanceTimersByTimeAsync(1000);
    expect(reads()).toBeGreaterThan(before);
    pending = ['/v/b.mkv'];
    emit('halvane://open-file', null);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(10);
    expect(mpvCommands(calls).filter((c) => c[0] === 'loadfile')).toEqual([['loadfile', '/v/b.mkv']]);
  });

  it('losing the focus closes the menus unless a file dialog is open', async () => {
    native({ take_pending_files: [] });
    await page_start(start_test_hooks());
    chrome.fileDialogOpen.value = true;
    UiStore.menu.value = 'audio';
    window.dispatchEvent(new Event('blur'));
    expect(UiStore.menu.value).toBe('audio');
    chrome.fileDialogOpen.value = false;
    window.dispatchEvent(new Event('blur'));
    expect(UiStore.menu.value).toBeNull();
  });
});
