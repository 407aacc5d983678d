// The room chip of the top bar while in a room: the code, a few members with
// their loading dots, what the room waits for and the latest arrival or
// departure; a click opens the room dialog.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { format_room_code } from './address';
import { RoomStore } from './client';
import { SyncStatusStore } from './status';

const EVENT_MS = 4500;
const SHOWN = 4;

function event_text(kind: string, name: string): string {
  const who = name || t('sync.anon');
  return kind === 'joined' ? t('sync.ev_joined', { name: who }) : kind === 'left' ? t('sync.ev_left', { name: who }) : t('sync.ev_host', { name: who });
}

export function RoomChip() {
  const ev = RoomStore.event.value;
  const [, tick] = useState(0);
  useEffect(() => {
    if (!ev) return;
    const left = ev.at + EVENT_MS - performance.now();
    if (left <= 0) return;
    const timer = setTimeout(() => tick((n) => n + 1), left);
    return () => clearTimeout(timer);
  }, [ev]);
  if (!RoomStore.on.value) return null;
  const room = format_room_code(RoomStore.room.value);
  const members = RoomStore.members.value;
  const fresh = ev && performance.now() - ev.at < EVENT_MS ? ev : null;
  const busy = SyncStatusStore.opening.value || RoomStore.waiting.value.length > 0;
  const tip = t('sync.chip_tip', { code: room });
  return (
    <button
      type="button"
      class={`room-chip${busy ? ' busy' : ''}`}
      data-tip={tip}
      aria-label={tip}
      onClick={(e) => {
        e.stopPropagation();
        UiStore.room.value = true;
      }}
    >
      <span class="room-chip-code">{room}</span>
      {members.slice(0, SHOWN).map((m) => (
        <span key={m.id} class={`room-chip-member${m.ready ? '' : ' loading'}`}>
          {(m.name || t('sync.anon')).slice(0, 1)}
        </span>
      ))}
      {members.length > SHOWN ? <span class="room-chip-more">{t('sync.more', { count: members.length - SHOWN })}</span> : null}
      {fresh ? <span class="room-chip-event">{event_text(fresh.kind, fresh.name)}</span> : null}
    </button>
  );
}
