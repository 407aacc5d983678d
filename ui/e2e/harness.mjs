// What every browser test of the page needs: the built page served on
// loopback and Debian's Chromium. `use_page_harness()` registers the set-up
// and tear-down with node:test and answers the live values.
import { before, after } from 'node:test';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), 'dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export function use_page_harness() {
  const h = { base: '', browser: null, server: null };
  before(async () => {
    h.server = http.createServer(async (req, res) => {
      const url = new URL(req.url, 'http://x');
      const file = url.pathname === '/' || url.pathname === '/veil' ? 'index.html' : url.pathname.slice(1);
      try {
        const body = await readFile(path.join(dist, path.normalize(file).replace(/^(\.\.[/\\])+/, '')));
        res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => h.server.listen(0, '127.0.0.1', resolve));
    h.base = `http://127.0.0.1:${h.server.address().port}`;
    h.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
  });
  after(async () => {
    await h.browser?.close();
    h.server?.close();
  });
  return h;
}
