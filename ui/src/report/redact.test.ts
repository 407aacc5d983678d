import { describe, expect, it } from 'vitest';
import { redact, replaced_summary, type PrivateValue } from './redact';

const r = (text: string, privates: PrivateValue[] = []) => redact(text, privates);

describe('redactor', () => {
  it.each([
    ['see http://192.168.1.5:8008/setup/eureka_info?params=x#f now', 'see http://lan-1:8008/setup/<path>?<query> now', { url: 1, lan: 1 }],
    ['https://tracker.example.org/announce/abc.php?passkey=1.', 'https://<host>/<path>.php?<query>.', { url: 1 }],
    ['https://github.com/halvane/halvane/issues/3', 'https://github.com/halvane/halvane/issues/3', { url: 1 }],
    ['http://user:pw@tv.local:80/', 'http://<user>@<host>.local:80/', { url: 1 }],
    ['magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film "x"', '<magnet> "x"', { magnet: 1 }],
    ['opened /home/anna/Videos/My Film (2020).mkv, ok', 'opened <path>.mkv, ok', { path: 1 }],
    ['lib at /usr/lib/x86_64-linux-gnu/libmpv.so.2', 'lib at /usr/lib/x86_64-linux-gnu/libmpv.so.2', {}],
    ['C:\\Program Files\\Halvane\\halvane.exe and D:\\Films\\a.mkv', 'C:\\Program Files\\Halvane\\halvane.exe and <path>.mkv', { path: 1 }],
    ['ratio 16/9 and /x', 'ratio 16/9 and /x', {}],
    ['version: 10.0.19045.1 at 8.8.8.8 and 127.0.0.1', 'version: 10.0.19045.1 at ip-1 and 127.0.0.1', { ip: 1 }],
    ['a 192.168.0.2 b 192.168.0.2 c 10.0.0.1', 'a lan-1 b lan-1 c lan-2', { lan: 3 }],
    ['v6 fe80::1%eth0 and 2001:db8::1 and ::1 at 12:34:56', 'v6 lan-1 and ip-1 and ::1 at 12:34:56', { lan: 1, ip: 1 }],
    ['std::string stays', 'std::string stays', {}],
    ['token=12345 token=abcdef password: "hunter2" key=<secret>', 'token=12345 token=<secret> password: "<secret>" key=<secret>', { secret: 2 }],
    ['Authorization: Bearer abc.def-ghi', 'Authorization: Bearer <secret>', { secret: 1 }],
    ['jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f', 'jwt <token>', { token: 1 }],
    ['SOME_CONSTANT_NAME_WITH_DIGITS_2024 stays, aB3dE5fG7hJ9kL1mN3pQ5rS7 goes', 'SOME_CONSTANT_NAME_WITH_DIGITS_2024 stays, <token> goes', { token: 1 }],
    ['hash 0123456789abcdef0123456789abcdef01234567', 'hash <id>', { id: 1 }],
    ['id 123e4567-e89b-12d3-a456-426614174000 again 123E4567-E89B-12D3-A456-426614174000', 'id uuid-1 again uuid-1', { uuid: 2 }],
    ['mail anna@example.com mac 00:1A:2b:3C:4d:5E', 'mail <email> mac <mac>', { email: 1, mac: 1 }],
    ['<friendlyName>Living Room</friendlyName>', '<friendlyName><name></friendlyName>', { name: 1 }],
    ['{"title": "Secret Film", "name": ""}', '{"title": "<name>", "name": ""}', { name: 1 }],
    ['media-title=Secret Film, speed=1', 'media-title=<name>, speed=1', { name: 1 }],
    ['Audio output device: Headphones (2)', 'Audio output device: <device> (2)', { device: 1 }],
    ['<ns:password>hunter2</ns:password> <key>abc</key>', '<ns:password><secret></ns:password> <key>abc</key>', { secret: 1 }],
  ])('%s', (text, want, counts) => {
    const out = r(text);
    expect(out.text).toBe(want);
    expect(out.counts).toEqual(counts);
  });

  it('masks known names, file names and home folders wherever they appear', () => {
    const out = r('anna opened Holiday Clip.mp4 from Summer2024 on Kitchen TV; ANNA again', [
      { kind: 'file', text: '/home/anna/Summer2024/Holiday Clip.mp4' },
      { kind: 'home', text: '/home/anna' },
      { kind: 'device', text: 'Kitchen TV' },
      { kind: 'title', text: 'abc' },
    ]);
    expect(out.text).toBe('<user> opened <file>.mp4 from <file> on <device>; <user> again');
    expect(out.counts).toEqual({ user: 2, file: 2, device: 1 });
  });

  it('takes a known path with spaces whole', () => {
    const out = r("error opening '/home/anna/My Films/A b c' now", [{ kind: 'file', text: '/home/anna/My Films/A b c' }]);
    expect(out.text).toBe("error opening '<path>' now");
  });

  it('sums up what it replaced, most first', () => {
    expect(replaced_summary({})).toBe('nothing');
    expect(replaced_summary({ url: 1, lan: 3 })).toBe('lan ×3, url ×1');
  });
});
