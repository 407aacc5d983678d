// Imported first by the entry, so what the page's modules log while they
// load is kept too.
import { console_ring_install } from './console_ring';

console_ring_install();
