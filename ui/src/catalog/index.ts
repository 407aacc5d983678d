// The catalog as the rest of the interface sees it.
export { CatalogLayer, CatalogScreen } from './CatalogScreen';
export { CatalogSettingsTab } from './CatalogSettingsTab';
export { CatalogStore, catalog_escape, catalog_hooks, close_catalog, find_update, open_catalog } from './store';
export { play_release } from './play';
