// Every page test: an answer of the scripted native side that a command's
// declaration refused fails the test that scripted it, as in the browser
// tests, whether or not the page's caller went on after the failure.
import { afterEach, expect } from 'vitest';

const refused: string[] = [];
const error = console.error.bind(console);
console.error = (...args: unknown[]) => {
  if (typeof args[0] === 'string' && args[0].includes('answered an unexpected shape')) refused.push(args[0]);
  error(...args);
};

afterEach(() => {
  const seen = refused.splice(0);
  expect(seen, 'the scripted native side answered a declared command with the wrong shape').toEqual([]);
});
