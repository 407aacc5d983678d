// The announcement views drawn in the page's document, with a scripted
// native side for media.
import { split_call } from '../page_state/test_native';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { validateAnnouncements, type AnnouncementItem } from './content';
import { AnnouncementStore as S, closeAnnouncementPost, openAnnouncementPost, reset_announcements } from './store';
import { AnnouncementLayers, AnnouncementStartBadge, AnnouncementTitlebarButton } from './views';
import { EMBED_ORIGIN } from './hosts';
import { announcement_folds } from '../controls/TitleBar';

const D = 'a'.repeat(64);
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function item(over: Record<string, unknown> = {}, post: Record<string, unknown> = {}): AnnouncementItem {
  const raw = {
    id: 'news',
    show: { titlebar: { emphasis: 'accent' }, start: { emphasis: 'quiet' } },
    label: { en: `Label ${HOSTILE}`, ru: 'Метка' },
    short: { en: 'Short text' },
    post: { title: { en: 'The title' }, blocks: [], actions: [{ kind: 'dismiss' }], ...post },
    ...over,
  };
  return validateAnnouncements([raw], 'https://halvane.app/announce/feed.json')[0]!;
}

let root: HTMLElement;
let media: string[] = [];
let digests: Record<string, string | null> = {};

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  reset_announcements();
  set_language('en');
  media = [];
  digests = {};
  (URL as any).createObjectURL = (b: Blob) => `blob:${b.type}:${media.length}`;
  const hv = {
    postMessage(message: string): Promise<unknown> {
      const { cmd, args } = split_call(message);
      if (cmd === 'announce_media') {
        const url = JSON.parse(args).url as string;
        media.push(url);
        digests[url] = JSON.parse(args).sha256 ?? null;
        return url.includes('broken') ? Promise.reject('checksum') : Promise.resolve({ hvBytes: btoa('x') });
      }
      return Promise.resolve('null');
    },
  };
  (window as any).webkit = { messageHandlers: { hv } };
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  closeAnnouncementPost();
  vi.useRealTimers();
});

const draw = (node: preact.ComponentChild) => act(() => render(node, root));
const q = <T extends Element = HTMLElement>(sel: string) => root.querySelector<T>(sel);
const settle = async () => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
};

describe('title bar and start screen', () => {
  it('render feed texts as text, with the mark where no tag is given', () => {
    draw(
      <>
        <AnnouncementTitlebarButton entry={item()} folded={false} onWidths={() => undefined} />
        <AnnouncementStartBadge entry={item()} />
      </>,
    );
    const btn = q('button.annbtn')!;
    expect(btn.classList.contains('accent')).toBe(true);
    expect(btn.getAttribute('aria-label')).toBe(`Label ${HOSTILE}: Short text`);
    expect(btn.getAttribute('data-tip')).toBe('Short text');
    expect(btn.querySelector('.annbtn-label')!.textContent).toBe(`Label ${HOSTILE}`);
    expect(root.querySelector('img')).toBeNull();
    expect(btn.querySelector('.annbtn-tag')).toBeNull();
    const badge = q('.ann-badge')!;
    expect(badge.classList.contains('quiet')).toBe(true);
    expect(badge.querySelector('.ann-mark')).not.toBeNull();
    act(() => badge.click());
    expect(S.post.value?.entry.id).toBe('news');
  });

  it('folded, the button is the mark with a dot; the tag joins the name', () => {
    const tagged = item({ tag: { en: 'New' } });
    draw(<AnnouncementTitlebarButton entry={tagged} folded onWidths={() => undefined} />);
    const btn = q('button.annbtn')!;
    expect(btn.classList.contains('folded')).toBe(true);
    expect(btn.querySelector('.annbtn-dot')).not.toBeNull();
    expect(btn.querySelector('.annbtn-label')).toBeNull();
    expect(btn.getAttribute('aria-label')).toBe(`Label ${HOSTILE}, New: Short text`);
  });
});

describe('title bar fold rule', () => {
  it.each([
    // bar, brand, buttons (with the announcement drawn), drawn, full
    [1100, 60, 260, 150, 150, false],
    [450, 60, 260, 150, 150, true],
    [450, 60, 146, 36, 150, true],
    [700, 60, 146, 36, 150, false],
  ])('bar %i, brand %i, buttons %i, drawn %i, full %i: folded %s', (bar, brand, buttons, drawn, full, folded) => {
    expect(announcement_folds(bar, brand, buttons, drawn, full)).toBe(folded);
  });
});

describe('toast', () => {
  it('counts down unless held, and closes at its end without a dismissal', async () => {
    S.toast.value = { entry: item({}, { blocks: [{ type: 'image', src: 'i.png', sha256: D, alt: { en: 'A' } }] }), autoClose: 10, seq: 1 };
    draw(<AnnouncementLayers startScreen />);
    await settle();
    const toast = q('.ann-toast')!;
    expect(toast.getAttribute('aria-live')).toBe('polite');
    expect(toast.getAttribute('aria-label')).toBe('Announcement');
    expect(q('.ann-toast-img')!.getAttribute('data-loaded')).toBe('yes');
    const fill = q('.ann-bar-fill')!;
    expect(fill.style.animationDuration).toBe('10s');
        act(() => void toast.dispatchEvent(new MouseEvent('mouseenter')));
    expect(fill.style.animationPlayState).toBe('paused');
    act(() => void toast.dispatchEvent(new MouseEvent('mouseleave')));
    expect(fill.style.animationPlayState).toBe('running');
    act(() => void fill.dispatchEvent(new Event('animationend', { bubbles: true })));
    expect(S.toast.value).toBeNull();
    expect(S.memory.value.dismissed).toEqual([]);
  });

  it.each([['.ann-toast .btn.outline'], ['.ann-toast .ann-close']])('%s dismisses', (sel) => {
    S.toast.value = { entry: item(), autoClose: 0, seq: 1 };
    draw(<AnnouncementLayers startScreen />);
    expect(q('.ann-bar')).toBeNull();
    act(() => q(sel)!.click());
    expect(S.toast.value).toBeNull();
    expect(S.memory.value.dismissed).toEqual(['news']);
  });

  it('shows only on the start screen', () => {
    S.toast.value = { entry: item(), autoClose: 0, seq: 1 };
    draw(<AnnouncementLayers startScreen={false} />);
    expect(q('.ann-toast')).toBeNull();
  });
});

describe('post', () => {
  const video = { type: 'video', poster: 'p.jpg', posterSha256: D, sources: [{ type: 'youtube', id: 'dQw4w9WgXcQ' }] };
  const image = { type: 'image', src: 'i.png', sha256: D, alt: { en: 'Inline' } };
  const textBlock = { type: 'text', md: { en: `**Bold** ${HOSTILE} [site](https://halvane.app/x) [away](https://example.org/)` } };

  it('puts the first media on top, the rest in order, texts as text', async () => {
    openAnnouncementPost(item({}, { blocks: [video, textBlock, image] }));
    draw(<AnnouncementLayers startScreen />);
    await settle();
    const sheet = q('.ann-post')!;
    expect(document.activeElement).toBe(sheet);
    expect(sheet.getAttribute('role')).toBe('dialog');
    expect(q('#ann-post-title')!.textContent).toBe('The title');
    expect(q('.ann-post-media .ann-video')).not.toBeNull();
    expect(q('.ann-post-body .ann-inline-img')!.getAttribute('aria-label')).toBe('Inline');
    const text = q('.ann-text')!;
    expect(text.querySelector('strong')!.textContent).toBe('Bold');
    expect(text.textContent).toContain(HOSTILE);
    expect(root.querySelector('img')).toBeNull();
    expect([...text.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://halvane.app/x']);
    expect(q('.ann-post-foot .btn')!.textContent).toBe('Not now');
  });

  it('the cross only closes; Escape closes before other key handlers', () => {
    const seen = vi.fn();
    window.addEventListener('keydown', seen, true);
    openAnnouncementPost(item());
    draw(<AnnouncementLayers startScreen />);
    act(() => q('.ann-post > .ann-close')!.click());
    expect(S.post.value).toBeNull();
    expect(S.memory.value.dismissed).toEqual([]);
    openAnnouncementPost(item());
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(S.post.value).toBeNull();
    expect(seen).not.toHaveBeenCalled();
    window.removeEventListener('keydown', seen, true);
  });

  it('a YouTube source falls through on an error and on silence; the last failure is shown', async () => {
    const sources = [
      { type: 'youtube', id: 'aaaaaaaaaaa' },
      { type: 'youtube', id: 'bbbbbbbbbbb' },
    ];
    openAnnouncementPost(item({}, { blocks: [{ ...video, sources }] }), 10);
    draw(<AnnouncementLayers startScreen />);
    expect(q('.ann-video-hint')!.textContent).toBe('YouTube, loads when pressed');
    act(() => q<HTMLButtonElement>('.ann-video-play')!.click());
    // A started video stops the countdown for good.
    expect(q('.ann-bar')).toBeNull();
    const frame = q<HTMLIFrameElement>('iframe')!;
    expect(frame.getAttribute('src')).toBe('https://halvane.app/embed/video?v=aaaaaaaaaaa&hl=en');
    expect(frame.getAttribute('referrerpolicy')).toBe('strict-origin');
    // A message from another origin does not count.
    const from = (origin: string, w: Window | null) =>
      act(() => void window.dispatchEvent(new MessageEvent('message', { origin, source: w, data: { source: 'halvane-embed', state: 'error' } })));
    from('https://example.org', frame.contentWindow);
    expect(q('iframe')!.getAttribute('src')).toContain('aaaaaaaaaaa');
    from(EMBED_ORIGIN, window);
    expect(q('iframe')!.getAttribute('src')).toContain('aaaaaaaaaaa');
    from(EMBED_ORIGIN, frame.contentWindow);
    expect(q('iframe')!.getAttribute('src')).toContain('bbbbbbbbbbb');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(8000);
    });
    expect(q('iframe')).toBeNull();
    expect(q('.ann-video-hint.failed')!.textContent).toBe('The video did not load');
  });

  it('a file source plays from its URL, with the subtitles that arrived, checked when the feed gives a digest', async () => {
    set_language('ru');
    const file = {
      type: 'file',
      src: 'v.webm',
      subtitles: { en: { src: 'en.vtt', sha256: D }, zh: 'zh.vtt' },
    };
    openAnnouncementPost(item({}, { blocks: [{ ...video, sources: [file] }] }));
    draw(<AnnouncementLayers startScreen />);
    act(() => q<HTMLButtonElement>('.ann-video-play')!.click());
    await settle();
    const v = q<HTMLVideoElement>('video')!;
    expect(v.getAttribute('src')).toBe('https://halvane.app/announce/v.webm');
    const tracks = [...v.querySelectorAll('track')];
    expect(tracks.map((t) => t.getAttribute('label')).sort()).toEqual(['English', '中文']);
    expect(tracks.some((t) => t.hasAttribute('default'))).toBe(false);
    expect(media).not.toContain('https://halvane.app/announce/v.webm');
    expect(digests).toMatchObject({ 'https://halvane.app/announce/en.vtt': D, 'https://halvane.app/announce/zh.vtt': null });
  });
});
