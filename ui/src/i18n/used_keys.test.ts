// Every literal key the interface translates exists wherever its prefix has
// a module, so a typo never reaches the screen as a raw key.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from './dictionaries';

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

describe('used keys', () => {
  it('are in the dictionaries', () => {
    const prefixes = new Set(Object.keys(DICTIONARIES.en).map((k) => k.split('.')[0]));
    const missing: string[] = [];
    for (const file of sources(path.resolve(__dirname, '..'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\bt\(\s*'([a-z0-9]+)\.([a-z0-9_]+)'/g)) {
        const key = `${m[1]}.${m[2]}`;
        if (prefixes.has(m[1]!) && !(key in DICTIONARIES.en)) missing.push(`${path.basename(file)}: ${key}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
