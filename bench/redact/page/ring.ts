// A full verbose interface log ring: 20,000 lines and about 4 MiB of the
// kinds of text the redactor rewrites, mixed with plain log lines.
import type { PrivateValue } from '../../../ui/src/report/redact';

const LINES = 20000;
const BYTES = 4 << 20;

const samples = [
  'player: loadfile /home/anna/Videos/Series/Show S01E0{n}.mkv replace',
  'torrent: status 0123456789abcdef0123456789abcdef0123456{n} peers 12 rate 1.2 MiB/s from 93.184.216.{n}',
  'cast: connecting to 192.168.1.{n}:8009 uuid 123e4567-e89b-12d3-a456-42661417400{n} name Living Room',
  'link: https://cdn.example.org/v/{n}/master.m3u8?token=aB3dE5fG7hJ9kL1mN3pQ5rS7{n}&exp=1 opened',
  'dlna: <friendlyName>Kitchen TV {n}</friendlyName> at http://10.0.0.{n}:49152/description.xml',
  'subs: {"title": "Some Film {n}", "downloads": 1200, "lang": "en"} Bearer eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f',
  'magnet: magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcde{n}&dn=Film tracker fe80::1:{n}%eth0',
  'seekbar: preview at 1{n}.25 s ready in 14 ms, cache 23 of 240',
  'window: resize 1280x72{n} scale 1 fit shape; mpv property osd-dimensions changed',
];

export function make_ring(): { lines: string[]; bytes: number } {
  const lines: string[] = [];
  let bytes = 0;
  const per = Math.ceil(BYTES / LINES);
  for (let i = 0; i < LINES; i++) {
    let text = samples[i % samples.length]!.replaceAll('{n}', String(i % 10));
    while (text.length < per) text += ` ${samples[(i * 7) % samples.length]!.replaceAll('{n}', String(i % 7))}`;
    const stamp = `12:${String(Math.floor(i / 600) % 60).padStart(2, '0')}:${String(Math.floor(i / 10) % 60).padStart(2, '0')}.${String(i % 1000).padStart(3, '0')} [log] `;
    // Each line with its line feed takes an equal share of the 4 MiB.
    const line = (stamp + text).slice(0, per - 1);
    lines.push(line);
    bytes += line.length + 1;
  }
  return { lines, bytes };
}

export const PRIVATES: PrivateValue[] = [
  { kind: 'home', text: '/home/anna' },
  { kind: 'user', text: 'anna' },
  { kind: 'host', text: 'annas-desktop' },
  { kind: 'file', text: '/home/anna/Videos/Series/Show S01E03.mkv' },
  { kind: 'title', text: 'Show S01E03' },
  { kind: 'device', text: 'Living Room' },
  { kind: 'device', text: 'Kitchen TV' },
];
