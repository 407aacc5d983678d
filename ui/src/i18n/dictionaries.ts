// The three dictionaries, each assembled from the prefix modules in one fixed
// order, so that all three list their keys in the same order.
import { list } from './texts/list';
import { key } from './texts/key';
import { kgroup } from './texts/kgroup';
import { keys } from './texts/keys';
import { bar } from './texts/bar';
import { osd } from './texts/osd';
import { set } from './texts/set';
import { sec } from './texts/sec';
import { vset } from './texts/vset';
import { lic } from './texts/lic';
import { report } from './texts/report';
import { subs } from './texts/subs';
import { track } from './texts/track';
import { ctx } from './texts/ctx';
import { crop } from './texts/crop';
import { upscale } from './texts/upscale';
import { adj } from './texts/adj';
import { loop } from './texts/loop';
import { trash } from './texts/trash';
import { info } from './texts/info';
import { load } from './texts/load';
import { error } from './texts/error';
import type { Language, Texts } from './types';
import { catalog } from './texts/catalog';
import { start } from './texts/start';
import { link } from './texts/link';
import { feed } from './texts/feed';
import { torrent } from './texts/torrent';
import { dialog } from './texts/dialog';
import { sync } from './texts/sync';
import { ann } from './texts/ann';
import { cast } from './texts/cast';
import { diag } from './texts/diag';
import { osc } from './texts/osc';
import { end } from './texts/end';
import { step } from './texts/step';
import { chapter } from './texts/chapter';
import { skip } from './texts/skip';

export type { Language, Texts } from './types';

// One module per key prefix; a new prefix is added here once.
export const PREFIX_MODULES: readonly Texts[] = [
  list,
  osd,
  osc,
  chapter,
  skip,
  end,
  step,
  bar,
  set,
  vset,
  sec,
  lic,
  report,
  key,
  kgroup,
  keys,
  subs,
  track,
  ctx,
  crop,
  upscale,
  adj,
  loop,
  trash,
  info,
  load,
  error,
  catalog,
  start,
  link,
  feed,
  torrent,
  dialog,
  sync,
  ann,
  cast,
  diag,
];

function assemble(lang: Language): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of PREFIX_MODULES) Object.assign(out, m[lang]);
  return out;
}

export const DICTIONARIES: Record<Language, Record<string, string>> = {
  ru: assemble('ru'),
  en: assemble('en'),
  zh: assemble('zh'),
};
