// The catalog as the rest of the interface sees it.
export { CatalogLayer, CatalogScreen } from './CatalogScreen';
export { CatalogSection } from './settings_section';
export { CatalogStore, catalog_escape, catalog_hooks, close_catalog, open_catalog_settings, wire_catalog, find_update, open_catalog } from './store';
export { play_release } from './play';
