// Names of tracks: the label, and the title and language of an external
// track taken from the folders between the video and the track file.
import { t } from '../i18n/locale';
import { lang_code, lang_name } from './languages';

const TRACK_FOLDER_WORDS =
  /^(?:sounds?|audio|audios|dub|dubs|dubbing|voices?|voice[\s._-]?over|subs?|subtitles?|tracks?)$/i;

// null: the folder names something (a studio, a cast); a text: a folder of
// tracks, with its language or "" when it has none.
export function folder_lang(name: string): string | null {
  const parts = name.split(/[\s._-]+/).filter((p) => p !== '');
  const first = parts[0];
  if (first === undefined) return null;
  const lang = lang_code(first);
  const rest = (lang !== null ? parts.slice(1) : parts).join(' ');
  if (rest !== '') return TRACK_FOLDER_WORDS.test(rest) ? (lang ?? '') : null;
  // A bare language counts only when shouted, as in RUS or ENG.
  return lang !== null && first === first.toUpperCase() && first !== first.toLowerCase() ? lang : null;
}

const segments = (p: string) => p.split(/[/\\]/);
const stem = (name: string) => {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(0, i) : name;
};

export function external_track_name(
  trackFile: string,
  videoFile: string,
  mpvTitle: string | null,
  mpvLang: string | null,
): { title: string; lang: string | null } | null {
  const t = segments(trackFile);
  const v = segments(videoFile);
  const folder = v.slice(0, -1);
  if (t.length <= folder.length + 1) return null;
  if (!folder.every((seg, i) => seg.toLowerCase() === t[i]!.toLowerCase())) return null;
  const fileName = t[t.length - 1]!;
  const videoStem = stem(v[v.length - 1]!);
  const startsWithVideo = fileName.toLowerCase().startsWith(videoStem.toLowerCase());
  if (mpvTitle) {
    const rest = startsWithVideo ? fileName.slice(videoStem.length).replace(/^\./, '') : null;
    if (rest !== mpvTitle) return null;
  }
  const between = t.slice(folder.length, -1);
  const naming: string[] = [];
  let lang = mpvLang || null;
  let folderLangTaken = false;
  for (const name of between) {
    const fl = folder_lang(name);
    if (fl === null) naming.push(name);
    else if (fl !== '' && !folderLangTaken) {
      folderLangTaken = true;
      if (!lang) lang = fl;
    }
  }
  let title = naming.join(' / ');
  if (title === '') {
    const fileStem = stem(fileName);
    const suffix = (startsWithVideo ? fileStem.slice(videoStem.length) : fileStem).replace(/^[\s._-]+|[\s._-]+$/g, '');
    if (suffix !== '' && lang_code(suffix) === null) title = suffix;
  }
  if (title === '') title = between[between.length - 1]!;
  return { title, lang };
}

export function track_label(id: number, title: string | null, lang: string | null, codec: string | null): string {
  // A code the language table knows is shown by the language's own name.
  const code = lang ? lang_code(lang) : null;
  const language = code !== null ? lang_name(code) : lang;
  const parts = [title, language].filter((p): p is string => !!p);
  if (codec === 'eia_608' || codec === 'eia_708') parts.unshift(t('track.cc'));
  return parts.length ? parts.join(' · ') : t('track.generic', { id });
}
