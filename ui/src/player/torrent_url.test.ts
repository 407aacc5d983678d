import { torrent_item_id } from './torrent_url';

describe('torrent item ids', () => {
  it.each([
    ['http://127.0.0.1:5555/t/' + 'AB'.repeat(20) + '/0/x.mkv', 'torrent:' + 'ab'.repeat(20) + '/0'],
    ['http://127.0.0.1:5555/t/xyz/0/x.mkv', null],
    ['/home/u/t/' + 'ab'.repeat(20) + '/0/x.mkv', null],
  ])('%s', (url, want) => expect(torrent_item_id(url)).toBe(want));
});
