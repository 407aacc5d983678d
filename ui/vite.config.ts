import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: './',
  build: {
    outDir: process.env.HV_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
  test: {
    globals: true,
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/native/contract_setup.ts'],
    // The limit catches a test that hangs; it must not time work, which on a
    // loaded machine (the sources scan among others) runs several times slower.
    testTimeout: 30_000,
  },
});
