import { afterEach, describe, expect, it, vi } from 'vitest';
import { parse_object, read_json, read_text, write_json, write_text } from './storage';

describe('stored values', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it.each([
    [null, null],
    ['', null],
    ['not json', null],
    ['[1,2]', null],
    ['null', null],
    ['"text"', null],
    ['7', null],
    ['{}', {}],
    ['{"a":1,"b":{"c":true}}', { a: 1, b: { c: true } }],
  ])('reads %j as the object %j', (raw, want) => {
    expect(parse_object(raw)).toEqual(want);
  });

  it('round-trips texts and JSON values', () => {
    write_text('halvane.t', 'plain');
    write_json('halvane.j', { v: 3, on: true });
    expect(read_text('halvane.t')).toBe('plain');
    expect(read_json('halvane.j')).toEqual({ v: 3, on: true });
    expect(read_text('halvane.none')).toBeNull();
  });

  it('keeps storage failures to itself', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect(read_text('halvane.t')).toBeNull();
    expect(read_json('halvane.t')).toBeNull();
    expect(() => write_text('halvane.t', 'x')).not.toThrow();
    expect(() => write_json('halvane.t', { a: 1 })).not.toThrow();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(() => write_json('halvane.c', cyclic)).not.toThrow();
  });
});
