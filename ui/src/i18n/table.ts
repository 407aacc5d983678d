// Builds a prefix module from rows of English, Russian and Chinese texts,
// so that the three languages cannot drift apart in keys or order.
import type { Texts } from './types';

export function texts(prefix: string, rows: Record<string, readonly [en: string, ru: string, zh: string]>): Texts {
  const out: Texts = { ru: {}, en: {}, zh: {} };
  for (const [name, [en, ru, zh]] of Object.entries(rows)) {
    const key = `${prefix}.${name}`;
    out.en[key] = en;
    out.ru[key] = ru;
    out.zh[key] = zh;
  }
  return out;
}
