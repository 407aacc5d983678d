// The maker's hosts: where announcement links may lead, where their media
// may come from, and the page that embeds their videos. The native side
// checks media hosts again before it downloads anything.
export const MAKER_DOMAIN = 'halvane.app';
// The maker's domain, its "www." host and the host of its source repository.
export const LINK_HOSTS: readonly string[] = [MAKER_DOMAIN, `www.${MAKER_DOMAIN}`, 'github.com'];
export const EMBED_ORIGIN = `https://${MAKER_DOMAIN}`;
export const EMBED_PAGE = `${EMBED_ORIGIN}/embed/video`;
