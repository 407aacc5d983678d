// The subtitle search's place in the page: the menus' entries open it and
// the track menu's remove button goes through it (the page hands both in).
export { SubtitleSearchStore, open_subtitle_search, remove_subtitle } from './store';
