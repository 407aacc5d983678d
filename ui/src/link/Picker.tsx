// Which video of a torrent to watch, with what has been seen of each.
import { t } from '../i18n/locale';
import { DialogFrame } from '../widgets/LinkFrame';
import { playTorrentFile } from './flows';
import { LinkDialogStore as L } from '../torrent/dialog_state';
import { remaining_text } from '../widgets/format';
import { size_text, torrent_history_watched, torrent_positions } from '../torrent/history';
import { video_files, type TorrentFileInfo } from '../torrent/store';

export function file_display_name(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? path;
  const dot = last.lastIndexOf('.');
  const stem = dot > 0 ? last.slice(0, dot) : last;
  const name = stem.replace(/(?<=\S)\.(?=\S)/g, ' ').trim();
  return name === '' ? last : name;
}

function Row({ file, pos, done, ticks, onPick }: { file: TorrentFileInfo; pos?: { pos: number; dur: number }; done: boolean; ticks: boolean; onPick: () => void }) {
  return (
    <button
      type="button"
      class={`menu-item torrent-file${pos ? ' started' : ''}${done ? ' done' : ''}`}
      title={file.path}
      onClick={onPick}
    >
      {ticks ? <span class="tick" aria-hidden="true">{done ? '✓' : ''}</span> : null}
      <span class="torrent-file-name">{file_display_name(file.path)}</span>
      {pos && pos.dur > 0 ? <span class="torrent-file-left">{remaining_text(pos.pos, pos.dur)}</span> : null}
      <span class="torrent-file-size">{size_text(file.size)}</span>
    </button>
  );
}

export function TorrentPicker() {
  const info = L.pick.value;
  if (!info) return null;
  const positions = torrent_positions(info.info_hash);
  const finished = torrent_history_watched(info.info_hash);
  const base = (f: TorrentFileInfo) => f.path.split(/[\\/]/).pop() ?? f.path;
  const videos = video_files(info);
  // The tick column only when something is finished.
  const ticks = videos.some((f) => finished.has(base(f)));
  return (
    <DialogFrame title={info.name || t('torrent.pick_title')} label={t('torrent.pick_title')} onClose={() => (L.pick.value = null)}>
      <p class="setting-hint">{t('torrent.pick_hint')}</p>
      <div class="picker-list">
        {videos.map((f) => (
          <Row
            key={f.index}
            file={f}
            pos={positions[f.index]}
            done={finished.has(base(f))}
            ticks={ticks}
            onPick={() => void playTorrentFile(info, f)}
          />
        ))}
      </div>
    </DialogFrame>
  );
}
