import './announce.css';
// The surfaces of an announcement: the title-bar button, the start-screen
// badge, the notification and the post, with the image, text and video views
// inside them. Every feed text is rendered as text, never as markup.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { current, t, type Language } from '../i18n/locale';
import { PlayerStore } from '../player/store';
import { mpv_set_property } from '../player/mpv';
import { links, chrome } from '../page_state/links';
import { open_url } from '../native/system';
import {
  firstPostMedia,
  parseAnnouncementMarkdown,
  pick,
  type AnnouncementBlock,
  type AnnouncementItem,
  type LocalText,
  type VideoSource,
} from './content';
import { EMBED_ORIGIN, EMBED_PAGE } from './hosts';
import { announcementMediaUrl } from './media';
import {
  AnnouncementStore,
  closeAnnouncementPost,
  closeAnnouncementToast,
  dismissAnnouncement,
  openAnnouncementPost,
  runAnnouncementAction,
  type Shown,
} from './store';
import { unexpected } from '../player/unexpected';

const YOUTUBE_WAIT_MS = 8000;

// What the post needs of the page: the title bar's window-dragging press.
export interface AnnouncePostPorts {
  press(e: MouseEvent): void;
}

export const postHooks = {} as AnnouncePostPorts;

export function wire_announce_post(ports: AnnouncePostPorts): void {
  Object.assign(postHooks, ports);
}
const LANG_NAMES: Record<Language, string> = { en: 'English', ru: 'Русский', zh: '中文' };

const text = (v: LocalText) => pick(v, current());

export function AnnouncementMark({ size }: { size: number }) {
  return (
    <svg class="ann-mark" viewBox="0 0 24 24" width={size} height={size} aria-hidden="true">
      <path
        d="M3 8V3h5M16 3h5v5M21 16v5h-5M8 21H3v-5"
        fill="none"
        stroke="#f0843a"
        stroke-width="2.2"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
      <path d="M9.5 7.8v8.4l7-4.2z" fill="#fff2dc" />
    </svg>
  );
}

// ---- title bar ----

export function accessible_name(item: AnnouncementItem): string {
  const tag = item.tag ? `, ${text(item.tag)}` : '';
  return `${text(item.label)}${tag}: ${text(item.short)}`;
}

function ButtonFace({ item }: { item: AnnouncementItem }) {
  return (
    <>
      <AnnouncementMark size={13} />
      <span class="annbtn-label">{text(item.label)}</span>
      {item.tag ? <span class="annbtn-tag">{text(item.tag)}</span> : null}
    </>
  );
}

export function AnnouncementTitlebarButton({
  entry,
  folded,
  onWidths,
}: {
  entry: AnnouncementItem;
  folded: boolean;
  onWidths: (full: number, drawn: number) => void;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const measure = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    // The unfolded face is measured in a hidden copy, so its width is known
    // while the button is folded too.
    onWidths((measure.current?.offsetWidth ?? 0) + 8, (button.current?.offsetWidth ?? 0) + 8);
  });
  const emphasis = entry.show.titlebar?.emphasis ?? 'quiet';
  return (
    <>
      <span ref={measure} class={`annbtn annbtn-measure ${emphasis}`} aria-hidden="true">
        <ButtonFace item={entry} />
      </span>
      <button
        ref={button}
        type="button"
        class={`bar-btn annbtn ${emphasis}${folded ? ' folded' : ''}`}
        data-tip={text(entry.short)}
        data-tip-below=""
        aria-label={accessible_name(entry)}
        onClick={(e) => {
          e.stopPropagation();
          openAnnouncementPost(entry);
        }}
      >
        {folded ? (
          <>
            <AnnouncementMark size={15} />
            <span class="annbtn-dot" />
          </>
        ) : (
          <ButtonFace item={entry} />
        )}
      </button>
    </>
  );
}

// ---- start screen ----

export function AnnouncementStartBadge({ entry }: { entry: AnnouncementItem }) {
  const quiet = entry.show.start?.emphasis === 'quiet';
  return (
    <button
      type="button"
      class={`ann-badge${quiet ? ' quiet' : ''}`}
      aria-label={accessible_name(entry)}
      onClick={() => openAnnouncementPost(entry)}
    >
      {entry.tag ? <span class="ann-badge-tag">{text(entry.tag)}</span> : <AnnouncementMark size={17} />}
      <span class="ann-badge-text">{text(entry.short)}</span>
      <span class="ann-badge-arrow" aria-hidden="true">
        →
      </span>
    </button>
  );
}

// ---- the shrinking bar ----

function CloseBar({ seconds, running, onEnd }: { seconds: number; running: boolean; onEnd: () => void }) {
  const fill = useRef<HTMLDivElement>(null);
  const end = useRef(onEnd);
  end.current = onEnd;
  useEffect(() => {
    const el = fill.current;
    const ended = () => end.current();
    el?.addEventListener('animationend', ended);
    return () => el?.removeEventListener('animationend', ended);
  }, []);
  return (
    <div class="ann-bar" aria-hidden="true">
      <div
        ref={fill}
        class="ann-bar-fill"
        style={`animation-duration: ${seconds}s; animation-play-state: ${running ? 'running' : 'paused'}`}
      />
    </div>
  );
}

// Pointer over it or focus inside it holds the countdown.
function useHeld() {
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  return {
    held: hover || focus,
    handlers: {
      onMouseEnter: () => setHover(true),
      onMouseLeave: () => setHover(false),
      onFocusIn: () => setFocus(true),
      onFocusOut: (e: FocusEvent) => {
        if (!(e.currentTarget as Element).contains(e.relatedTarget as Node | null)) setFocus(false);
      },
    },
  };
}

// ---- toast ----

export function AnnouncementToast({ shown }: { shown: Shown }) {
  const item = shown.entry;
  const media = firstPostMedia(item);
  const video = item.post.blocks.some((b) => b.type === 'video');
  const { held, handlers } = useHeld();
  return (
    <section class="ann-toast" aria-live="polite" aria-label={t('ann.region')} {...handlers}>
      {media ? (
        <div class="ann-toast-thumb">
          <AnnouncementImage src={media.src} sha256={media.sha256} alt="" class="ann-toast-img" />
          {video ? <span class="ann-play-mark" aria-hidden="true" /> : null}
        </div>
      ) : null}
      <div class="ann-toast-body">
        <div class="ann-toast-title">{text(item.post.title)}</div>
        <div class="ann-toast-short">{text(item.short)}</div>
        <div class="ann-toast-actions">
          <button type="button" class="btn primary small" onClick={() => openAnnouncementPost(item)}>
            {t('ann.more')}
          </button>
          <button type="button" class="btn outline small" onClick={() => dismissAnnouncement(item)}>
            {t('ann.not_now')}
          </button>
        </div>
      </div>
      <button type="button" class="ann-close" aria-label={t('ann.close')} title={t('ann.close')} onClick={() => dismissAnnouncement(item)}>
        ×
      </button>
      {shown.autoClose > 0 ? <CloseBar key={shown.seq} seconds={shown.autoClose} running={!held} onEnd={closeAnnouncementToast} /> : null}
    </section>
  );
}

// ---- post ----

// Escape belongs to an open post before any other key handler sees it; this
// listener is installed when the module loads, ahead of every other one.
window.addEventListener(
  'keydown',
  (e) => {
    if (e.key !== 'Escape' || !AnnouncementStore.post.value) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    closeAnnouncementPost();
  },
  true,
);

function pause_local_playback(): void {
  if (PlayerStore.hasFile.value && !PlayerStore.paused.value && !links.castActive())
    void mpv_set_property('pause', true).catch(unexpected('announce/views: mpv_set_property pause'));
}

function Block({ block, title, onStart }: { block: AnnouncementBlock; title: string; onStart: () => void }) {
  switch (block.type) {
    case 'text':
      return <AnnouncementText md={text(block.md)} />;
    case 'list':
      return (
        <ul class="ann-list">
          {pick(block.items, current()).map((i, n) => (
            <li key={n}>{i}</li>
          ))}
        </ul>
      );
    case 'image':
      return <AnnouncementImage src={block.src} sha256={block.sha256} alt={text(block.alt)} class="ann-inline-img" />;
    case 'video':
      return <AnnouncementVideo block={block} lang={current()} title={title} onstart={onStart} />;
  }
}

export function AnnouncementPost({ shown }: { shown: Shown }) {
  const item = shown.entry;
  const sheet = useRef<HTMLDivElement>(null);
  const downOnBackdrop = useRef(false);
  const [started, setStarted] = useState(false);
  const { held, handlers } = useHeld();
  useEffect(() => setStarted(false), [shown.seq]);
  useLayoutEffect(() => sheet.current?.focus(), [shown.seq]);
  const title = text(item.post.title);
  const top = item.post.blocks.findIndex((b) => b.type === 'image' || b.type === 'video');
  const onStart = () => {
    setStarted(true);
    pause_local_playback();
  };
  const topBlock = top >= 0 ? item.post.blocks[top]! : null;
  return (
    <div
      class="post-backdrop"
      onPointerDown={(e) => {
        downOnBackdrop.current = e.target === e.currentTarget;
        // The window's drag band still moves the window.
        if (downOnBackdrop.current && e.clientY < Math.max(chrome.topBarPx.value, 8)) {
          downOnBackdrop.current = false;
          postHooks.press(e);
        }
      }}
      onClick={(e) => {
        if (downOnBackdrop.current && e.target === e.currentTarget) closeAnnouncementPost();
        downOnBackdrop.current = false;
      }}
      onDblClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div
        ref={sheet}
        class="ann-post"
        role="dialog"
        aria-modal="true"
        aria-labelledby="ann-post-title"
        tabIndex={-1}
        // Keys typed in the sheet stay out of the player, as in every dialog.
        onKeyDown={(e) => e.stopPropagation()}
        {...handlers}
      >
        {topBlock ? (
          <div class="ann-post-media">
            {topBlock.type === 'image' ? (
              <AnnouncementImage src={topBlock.src} sha256={topBlock.sha256} alt={text(topBlock.alt)} class="ann-top-img" />
            ) : (
              <Block block={topBlock} title={title} onStart={onStart} />
            )}
          </div>
        ) : null}
        <div class="ann-post-body">
          <h2 class="ann-post-title" id="ann-post-title">
            {title}
            {item.tag ? <span class="ann-post-tag">{text(item.tag)}</span> : null}
          </h2>
          {item.post.blocks.map((b, n) => (n === top ? null : <Block key={`${shown.seq}-${n}`} block={b} title={title} onStart={onStart} />))}
        </div>
        <div class="ann-post-foot">
          {item.post.actions.map((a, n) => (
            <button
              key={n}
              type="button"
              class={`btn ${n === 0 && a.kind === 'open' ? 'primary' : 'outline'}`}
              onClick={() => void runAnnouncementAction(item, a)}
            >
              {a.label ? text(a.label) : t('ann.not_now')}
            </button>
          ))}
        </div>
        <button type="button" class="ann-close" aria-label={t('ann.close')} title={t('ann.close')} onClick={closeAnnouncementPost}>
          ×
        </button>
        {shown.autoClose > 0 && !started ? (
          <CloseBar key={shown.seq} seconds={shown.autoClose} running={!held} onEnd={closeAnnouncementPost} />
        ) : null}
      </div>
    </div>
  );
}

// ---- image, text, video ----

export function AnnouncementImage({ src, sha256, alt, class: cls }: { src: string; sha256: string; alt: string; class?: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setUrl(null);
    void announcementMediaUrl(src, sha256, 'image/*').then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [src, sha256]);
  const named = alt.trim() !== '';
  return (
    <div
      class={`ann-media${cls ? ` ${cls}` : ''}`}
      role={named ? 'img' : undefined}
      aria-label={named ? alt : undefined}
      aria-hidden={named ? undefined : 'true'}
      data-loaded={url ? 'yes' : 'no'}
      style={url ? { backgroundImage: `url("${url}")` } : undefined}
    />
  );
}

function open_link(url: string): void {
  void open_url(url, 'announce: opening the link failed:');
}

export function AnnouncementText({ md }: { md: string }) {
  return (
    <div class="ann-text">
      {parseAnnouncementMarkdown(md).map((runs, n) => (
        <p key={n}>
          {runs.map((r, k) => {
            const style = `${r.bold ? 'font-weight: 700;' : ''}${r.italic ? 'font-style: italic;' : ''}`;
            if (r.link) {
              const href = r.link;
              return (
                <a
                  key={k}
                  href={href}
                  style={style}
                  onClick={(e) => {
                    e.preventDefault();
                    open_link(href);
                  }}
                  onAuxClick={(e) => e.preventDefault()}
                >
                  {r.text}
                </a>
              );
            }
            let node: ComponentChildren = r.text;
            if (r.italic) node = <em>{node}</em>;
            if (r.bold) node = <strong>{node}</strong>;
            return <span key={k}>{node}</span>;
          })}
        </p>
      ))}
    </div>
  );
}

function YoutubeFrame({ id, lang, title, onFail }: { id: string; lang: Language; title: string; onFail: () => void }) {
  const frame = useRef<HTMLIFrameElement>(null);
  useEffect(() => {
    let answered = false;
    const wait = setTimeout(() => !answered && onFail(), YOUTUBE_WAIT_MS);
    const message = (e: MessageEvent) => {
      if (e.origin !== EMBED_ORIGIN || (frame.current && e.source !== frame.current.contentWindow)) return;
      const d = e.data as { source?: unknown; state?: unknown } | null;
      if (!d || d.source !== 'halvane-embed') return;
      answered = true;
      clearTimeout(wait);
      if (d.state === 'error') onFail();
    };
    window.addEventListener('message', message);
    return () => {
      clearTimeout(wait);
      window.removeEventListener('message', message);
    };
  }, [id]);
  return (
    <iframe
      ref={frame}
      class="ann-video-frame"
      src={`${EMBED_PAGE}?v=${encodeURIComponent(id)}&hl=${lang}`}
      title={title}
      allow="autoplay; encrypted-media; picture-in-picture; fullscreen"
      allowFullScreen
      referrerpolicy="strict-origin"
    />
  );
}

function FileVideo({ source, lang, onFail }: { source: Extract<VideoSource, { type: 'file' }>; lang: Language; onFail: () => void }) {
  const [tracks, setTracks] = useState<{ lang: Language; url: string }[]>([]);
  useEffect(() => {
    let live = true;
    setTracks([]);
    for (const l of ['en', 'ru', 'zh'] as const) {
      const sub = source.subtitles[l];
      if (!sub) continue;
      void announcementMediaUrl(sub.src, sub.sha256, 'text/vtt').then((u) => {
        if (live && u) setTracks((old) => [...old, { lang: l, url: u }]);
      });
    }
    return () => {
      live = false;
    };
  }, [source]);
  // Played from its URL as it streams: a video may be longer than any
  // download the page holds whole.
  return (
    <video class="ann-video-file" src={source.src} controls autoplay playsInline preload="metadata" onError={onFail}>
      {tracks.map((tr) => (
        <track key={tr.lang} kind="subtitles" src={tr.url} srclang={tr.lang} label={LANG_NAMES[tr.lang]} default={tr.lang === lang} />
      ))}
    </video>
  );
}

export function AnnouncementVideo({
  block,
  lang,
  title,
  onstart,
}: {
  block: Extract<AnnouncementBlock, { type: 'video' }>;
  lang: Language;
  title: string;
  onstart: () => void;
}) {
  // The source playing, or null while idle.
  const [at, setAt] = useState<number | null>(null);
  const [failed, setFailed] = useState(false);
  // Each attempt is a fresh element, even for the same source.
  const [attempt, setAttempt] = useState(0);
  const next = () => {
    setAttempt((n) => n + 1);
    setAt((i) => {
      if (i === null) return null;
      if (i + 1 < block.sources.length) return i + 1;
      setFailed(true);
      return null;
    });
  };
  const source = at === null ? null : block.sources[at]!;
  return (
    <div class="ann-video">
      {source === null ? (
        <>
          <AnnouncementImage src={block.poster} sha256={block.posterSha256} alt={title} class="ann-video-poster" />
          <button
            type="button"
            class="ann-video-play"
            aria-label={t('ann.play')}
            title={t('ann.play')}
            onClick={() => {
              onstart();
              setFailed(false);
              setAttempt((n) => n + 1);
              setAt(0);
            }}
          />
          {failed ? (
            <div class="ann-video-hint failed">{t('ann.video_failed')}</div>
          ) : block.sources[0]?.type === 'youtube' ? (
            <div class="ann-video-hint">{t('ann.youtube_hint')}</div>
          ) : null}
        </>
      ) : source.type === 'youtube' ? (
        <YoutubeFrame key={attempt} id={source.id} lang={lang} title={title} onFail={next} />
      ) : (
        <FileVideo key={attempt} source={source} lang={lang} onFail={next} />
      )}
    </div>
  );
}

// ---- what the page mounts ----

export function AnnouncementLayers({ startScreen }: { startScreen: boolean }) {
  const toast = AnnouncementStore.toast.value;
  const post = AnnouncementStore.post.value;
  return (
    <>
      {toast && startScreen ? <AnnouncementToast shown={toast} /> : null}
      {post ? <AnnouncementPost shown={post} /> : null}
    </>
  );
}
