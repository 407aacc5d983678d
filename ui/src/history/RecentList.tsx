// "Continue watching" on the start screen.
import './recent.css';
import { format_time } from '../player/format';
import { open_paths } from '../player/open';
import { HistoryStore, type RecentItem } from './prefs';

function Item({ item }: { item: RecentItem }) {
  const share = item.dur > 0 ? Math.min(1, Math.max(0, item.pos / item.dur)) * 100 : 0;
  return (
    <li class="recent-item">
      <button type="button" class="recent-open" title={item.path} onClick={() => void open_paths([item.path])}>
        <div class="recent-poster">
          {item.poster ? <img src={item.poster} alt="" /> : null}
          <div class="recent-progress" style={`width: ${share}%`} />
        </div>
        <div class="recent-name">{item.name}</div>
        <div class="recent-time">{item.dur > 0 ? `${format_time(item.pos)} / ${format_time(item.dur)}` : format_time(item.pos)}</div>
      </button>
    </li>
  );
}

export function RecentList() {
  const items = HistoryStore.recent.value;
  if (!items.length) return null;
  return (
    <section class="recent">
      <h2 class="recent-title">Continue watching</h2>
      <ul class="recent-list">
        {items.map((i) => (
          <Item key={i.id} item={i} />
        ))}
      </ul>
    </section>
  );
}
