// The "Watch together" dialog: create or join a room, and inside one the
// code and invite link, who is in it, what it plays, its rules and leaving.
import './together.css';
import { effect } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { write_clipboard } from '../native/clipboard';
import { format_time } from '../player/format';
import { size_text } from '../media_info/info';
import { toast } from '../player/toast';
import { open_settings_at } from '../page_state/ui_store';
import { DialogFrame } from '../widgets/DialogFrame';
import { SetRow, Switch } from '../widgets/controls';
import { format_room_code, invite_link, normalise_room_code, read_relay_address, read_sync_name, save_sync_name } from './address';
import { join_room, leave_room, RoomStore, send_room_mode } from './client';
import { consent_to_room, decline_room, retry_opening } from './controller';
import { DeepLinkStore } from './deep_link';
import type { RoomMember } from './room';
import { SyncStatusStore } from './status';

const LINK_WORDS = ['good', 'fair-net', 'fair-play', 'poor-net', 'poor-play'];

export function link_grade(word: string): 'good' | 'fair' | 'poor' {
  return word === 'good' ? 'good' : word.startsWith('poor') ? 'poor' : 'fair';
}

export function readiness_badge(m: Pick<RoomMember, 'ready' | 'reason'>): string | null {
  if (m.reason === 'failed') return t('sync.badge_failed');
  if (m.reason === 'unopenable') return t('sync.badge_unopenable');
  if (m.ready) return null;
  return m.reason === 'opening' ? t('sync.badge_opening') : t('sync.loading_badge');
}

function take_link_code(): string {
  const code = DeepLinkStore.code.value;
  if (code) DeepLinkStore.code.value = '';
  return code;
}

function ErrorLine() {
  const code = RoomStore.error.value;
  return code ? (
    <div class="room-error" role="alert">
      {t(`sync.err_${code}`)}
    </div>
  ) : null;
}

function NotInRoom({ onclose }: { onclose: () => void }) {
  const [name, setName] = useState(read_sync_name);
  // The dialog takes the code a join link left and clears it, also when a
  // later link arrives while it is open.
  const [withCode, setWithCode] = useState(take_link_code);
  const [code, setCode] = useState(withCode ? format_room_code(withCode) : '');
  useEffect(
    () =>
      effect(() => {
        const next = take_link_code();
        if (!next) return;
        setWithCode(next);
        setCode(format_room_code(next));
      }),
    [],
  );
  const connecting = RoomStore.phase.value === 'connecting';
  const noRelay = read_relay_address().trim() === '';
  const valid = normalise_room_code(code) !== '';
  const create = () => {
    save_sync_name(name);
    join_room(null);
  };
  const join = () => {
    if (!valid) return;
    save_sync_name(name);
    join_room(code);
  };
  const createButton = (
    <button type="button" class={`btn room-create${withCode ? ' outline' : ' primary'}`} disabled={connecting || noRelay} onClick={create}>
      {connecting ? t('sync.connecting') : t('sync.create')}
    </button>
  );
  const joinRow = (
    <div class="room-join">
      <label class="room-label">
        {t('sync.join_label')}
        <input
          class="set-input room-code-input"
          type="text"
          value={code}
          placeholder={t('sync.code_ph')}
          spellcheck={false}
          autocomplete="off"
          autocapitalize="characters"
          style="text-transform: uppercase"
          onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Enter') join();
          }}
        />
      </label>
      <button type="button" class={`btn room-go${withCode ? ' primary' : ' outline'}`} disabled={!valid || noRelay} onClick={join}>
        {t('sync.go')}
      </button>
    </div>
  );
  const or = <div class="room-or">{t('sync.or')}</div>;
  return (
    <div class="room-body">
      <p class="room-lead">{t('sync.lead')}</p>
      {noRelay ? (
        <div class="room-relay-none" role="alert">
          <span>{t('sync.relay_none')}</span>
          <button
            type="button"
            class="btn outline room-relay-open"
            onClick={() => {
              onclose();
              open_settings_at('general');
            }}
          >
            {t('sync.relay_open')}
          </button>
        </div>
      ) : null}
      <label class="room-label">
        {t('sync.name_label')}
        <input
          class="set-input room-name-input"
          type="text"
          maxLength={32}
          value={name}
          placeholder={t('sync.name_ph')}
          spellcheck={false}
          onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.stopPropagation()}
        />
      </label>
      <div class="room-choices">
        {withCode ? [joinRow, or, createButton] : [createButton, or, joinRow]}
      </div>
      <ErrorLine />
    </div>
  );
}

function CopyButtons() {
  const [copied, setCopied] = useState<'code' | 'link' | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const room = RoomStore.room.value;
  const link = invite_link(read_relay_address(), room);
  const copy = (which: 'code' | 'link', text: string) => {
    write_clipboard(text).then(
      () => {
        setCopied(which);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(null), 1600);
      },
      () => toast(text),
    );
  };
  return (
    <div class="room-code-row">
      <span class="room-code">{format_room_code(room)}</span>
      <button type="button" class="btn outline room-copy-code" onClick={() => copy('code', format_room_code(room))}>
        {copied === 'code' ? t('sync.copied') : t('sync.copy_code')}
      </button>
      {link ? (
        <button type="button" class="btn outline room-copy-link" onClick={() => copy('link', link)}>
          {copied === 'link' ? t('sync.copied') : t('sync.copy_link')}
        </button>
      ) : null}
    </div>
  );
}

function Waiting() {
  const waiting = RoomStore.waitingFor.value;
  if (!waiting.length) return null;
  const text = SyncStatusStore.holdingUp.value
    ? t('sync.waiting_you')
    : waiting.length === 1
      ? t('sync.waiting_one', { name: waiting[0]!.name || t('sync.anon') })
      : t('sync.waiting_many', { count: waiting.length });
  return (
    <div class="room-waiting">
      <div>{text}</div>
      <div class="room-hint">{t('sync.waiting_hint')}</div>
    </div>
  );
}

function Asking() {
  const asked = SyncStatusStore.asking.value;
  if (!asked || asked.kind === 'file' || asked.kind === 'hidden') return null;
  return (
    <div class="room-ask" role="alert">
      <div>{t('sync.ask', { title: asked.title || (asked.kind === 'url' ? asked.url : asked.infoHash) })}</div>
      <div class="room-hint">{t('sync.ask_hint')}</div>
      <div class="dialog-actions">
        <button type="button" class="btn outline room-ask-no" onClick={decline_room}>
          {t('sync.ask_not_now')}
        </button>
        <button type="button" class="btn primary room-ask-open" onClick={consent_to_room}>
          {t('sync.ask_open')}
        </button>
      </div>
    </div>
  );
}

function Playing() {
  const content = RoomStore.timeline.value.content;
  const st = SyncStatusStore;
  const match = st.match.value;
  return (
    <div class="room-playing">
      {content ? (
        <>
          <div class="room-watching">
            {t('sync.watching')}: <span class="room-title">{content.kind === 'hidden' ? t('sync.hidden') : content.title}</span>
          </div>
          {content.kind === 'hidden' ? <div class="room-hint">{t('sync.hidden_note')}</div> : null}
          {content.kind === 'file' ? (
            <div class="room-hint">
              {t('sync.local_note')}{' '}
              {t('sync.local_meta', { duration: format_time(content.duration), size: size_text(content.size) })}
            </div>
          ) : null}
          {match !== 'unknown' ? <div class={`room-match ${match}`}>{t(`sync.match_${match}`)}</div> : null}
        </>
      ) : (
        <>
          <div class="room-watching">{t('sync.nothing')}</div>
          <div class="room-hint">{t('sync.nothing_hint')}</div>
        </>
      )}
      {st.opening.value ? <div class="room-opening">{t('sync.opening')}</div> : null}
      {st.failed.value ? (
        <div class="room-failed" role="alert">
          <span>{t('sync.open_failed')}</span>
          {st.failedReason.value ? <span class="room-hint"> {st.failedReason.value}</span> : null}
          <button type="button" class="btn outline room-retry" onClick={retry_opening}>
            {t('sync.retry')}
          </button>
        </div>
      ) : null}
    </div>
  );
}

function LinkMark({ m }: { m: RoomMember }) {
  const mine = m.id === RoomStore.me.value;
  const word = (mine ? RoomStore.link.value : m.link) ?? '';
  if (!LINK_WORDS.includes(word)) return null;
  let tip = t(`sync.link_${word.replace('-', '_')}`);
  const net = RoomStore.net.value;
  if (mine && net) tip += `\n${t('sync.link_rtt', { rtt: net.rtt, spread: net.spread })}`;
  return <span class={`room-link ${link_grade(word)}`} data-tip={tip} aria-label={tip} />;
}

function Members() {
  const members = RoomStore.members.value;
  const many = members.length >= 2;
  return (
    <div class="room-members">
      <div class="room-members-title">{t('sync.members', { count: members.length })}</div>
      <ul>
        {members.map((m) => {
          const badge = readiness_badge(m);
          return (
            <li key={m.id} class="room-member">
              <span class="room-member-name">{m.name || t('sync.anon')}</span>
              {m.id === RoomStore.host.value ? <span class="room-badge host">{t('sync.host_badge')}</span> : null}
              {m.id === RoomStore.me.value ? <span class="room-badge you">{t('sync.you')}</span> : null}
              {badge ? <span class={`room-badge${m.ready ? '' : ' loading'}`}>{badge}</span> : null}
              {many ? <LinkMark m={m} /> : null}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function Rules() {
  const host = RoomStore.isHost.value;
  const rows = [
    ['hostOnly', RoomStore.hostOnly.value, 'sync.host_only_label', 'sync.host_only_hint'],
    ['shareAudio', RoomStore.shareAudio.value, 'sync.share_audio', 'sync.share_audio_hint'],
    ['shareSubs', RoomStore.shareSubs.value, 'sync.share_subs', 'sync.share_subs_hint'],
  ] as const;
  return (
    <div class="room-rules">
      {rows.map(([rule, on, label, hint]) => (
        <SetRow key={rule} label={t(label)} hint={t(hint)} id={`room-${rule}`}>
          <Switch on={on} label={t(label)} disabled={!host} onToggle={() => send_room_mode({ [rule]: !on })} />
        </SetRow>
      ))}
      {host ? null : <div class="room-hint">{t('sync.rules_guest')}</div>}
    </div>
  );
}

// A join link for another room, while in one: the user chooses. A link to
// this very room needs nothing.
function OtherRoom() {
  const next = DeepLinkStore.code.value;
  const room = RoomStore.room.value;
  useEffect(() => {
    // The store, not this render's value: a later link may have come since.
    if (room && DeepLinkStore.code.peek() === room) DeepLinkStore.code.value = '';
  }, [next, room]);
  if (!next || next === room) return null;
  return (
    <div class="room-switch" role="alert">
      <div>{t('sync.switch_ask', { code: format_room_code(next), room: format_room_code(room) })}</div>
      <div class="dialog-actions">
        <button type="button" class="btn outline room-switch-stay" onClick={() => (DeepLinkStore.code.value = '')}>
          {t('sync.switch_stay')}
        </button>
        <button
          type="button"
          class="btn primary room-switch-join"
          onClick={() => {
            // The join field shows the code while the new room connects.
            join_room(next);
          }}
        >
          {t('sync.switch_join', { code: format_room_code(next) })}
        </button>
      </div>
    </div>
  );
}

function InRoom({ onclose }: { onclose: () => void }) {
  const u = RoomStore.uncertainty.value;
  return (
    <div class="room-body">
      <OtherRoom />
      <CopyButtons />
      <Waiting />
      <Asking />
      <Playing />
      <Members />
      <Rules />
      {RoomStore.members.value.length > 1 && Number.isFinite(u) ? (
        <div class="room-clock">{t('sync.clock', { ms: Math.round(u) })}</div>
      ) : null}
      <ErrorLine />
      <div class="dialog-actions">
        <button
          type="button"
          class="btn outline room-leave"
          onClick={() => {
            leave_room();
            onclose();
          }}
        >
          {t('sync.leave')}
        </button>
      </div>
    </div>
  );
}

export function RoomDialog({ onclose }: { onclose: () => void }) {
  return (
    <DialogFrame variant="room" title={t('sync.title')} onclose={onclose}>
      {RoomStore.on.value ? <InRoom onclose={onclose} /> : <NotInRoom onclose={onclose} />}
    </DialogFrame>
  );
}
