// Decoders of the native side's answers: each checks the shape the page reads
// and hands the value on unchanged, or throws naming the field that is off.
// Members the page does not read are left alone.

export class ShapeError extends Error {
  constructor(
    readonly field: string,
    readonly expected: string,
    readonly got: unknown,
  ) {
    super(`${field || 'the answer'} is ${describe(got)}, expected ${expected}`);
  }
}

// A wrong answer of a named command: where it enters the page.
export class AnswerError extends Error {
  constructor(
    readonly command: string,
    readonly field: string,
    message: string,
  ) {
    super(`${command} answered an unexpected shape: ${message}`);
  }
}

export interface Decoder<T> {
  (value: unknown, at?: string): T;
  // What the decoder takes, for messages and for the table the program test reads.
  readonly shape: Shape;
}

export type Shape =
  | { kind: 'text' | 'bool' | 'number' | 'null' | 'any' | 'bytes' }
  | { kind: 'nullable'; of: Shape }
  | { kind: 'either'; of: Shape[] }
  | { kind: 'list'; of: Shape }
  | { kind: 'tuple'; items: Shape[] }
  | { kind: 'object'; fields: Record<string, Shape>; optional: string[] };

export type Decoded<D> = D extends Decoder<infer T> ? T : never;

function describe(v: unknown): string {
  if (v === null) return 'null';
  if (v === undefined) return 'missing';
  if (Array.isArray(v)) return 'a list';
  if (v instanceof ArrayBuffer) return 'raw bytes';
  const t = typeof v;
  if (t === 'string') return 'text';
  if (t === 'object') return 'an object';
  return `a ${t}`;
}

function named(shape: Shape): string {
  switch (shape.kind) {
    case 'text': return 'text';
    case 'bool': return 'a boolean';
    case 'number': return 'a number';
    case 'null': return 'null';
    case 'any': return 'anything';
    case 'bytes': return 'raw bytes';
    case 'nullable': return `${named(shape.of)} or null`;
    case 'either': return shape.of.map(named).join(' or ');
    case 'list': return 'a list';
    case 'tuple': return `a list of ${shape.items.length}`;
    case 'object': return 'an object';
  }
}

function make<T>(shape: Shape, check: (v: unknown, at: string) => void): Decoder<T> {
  const d = ((value: unknown, at = '') => {
    check(value, at);
    return value as T;
  }) as Decoder<T>;
  Object.defineProperty(d, 'shape', { value: shape });
  return d;
}

function fail(at: string, shape: Shape, got: unknown): never {
  throw new ShapeError(at, named(shape), got);
}

const prim = <T>(kind: 'text' | 'bool' | 'number', type: string): Decoder<T> => {
  const shape: Shape = { kind };
  return make<T>(shape, (v, at) => {
    if (typeof v !== type || (kind === 'number' && !Number.isFinite(v))) fail(at, shape, v);
  });
};

export const text = prim<string>('text', 'string');
export const bool = prim<boolean>('bool', 'boolean');
export const num = prim<number>('number', 'number');
export const nothing = make<null>({ kind: 'null' }, (v, at) => {
  if (v !== null) fail(at, { kind: 'null' }, v);
});
export const any = make<unknown>({ kind: 'any' }, () => {});
export const bytes = make<ArrayBuffer>({ kind: 'bytes' }, (v, at) => {
  if (!(v instanceof ArrayBuffer)) fail(at, { kind: 'bytes' }, v);
});

// Text that is one of `words`.
export function oneOf<const W extends readonly string[]>(...words: W): Decoder<W[number]> {
  const shape: Shape = { kind: 'text' };
  return make<W[number]>(shape, (v, at) => {
    if (typeof v !== 'string' || !words.includes(v)) throw new ShapeError(at, words.map((w) => JSON.stringify(w)).join(' or '), v);
  });
}

export function nullable<T>(of: Decoder<T>): Decoder<T | null> {
  const shape: Shape = { kind: 'nullable', of: of.shape };
  return make<T | null>(shape, (v, at) => {
    if (v === null) return;
    try {
      of(v, at);
    } catch (err) {
      // Off at this very place: say that null would do too.
      if (err instanceof ShapeError && err.field === at) fail(at, shape, v);
      throw err;
    }
  });
}

// One of two shapes, told apart by the first that takes the value.
export function either<A, B>(a: Decoder<A>, b: Decoder<B>): Decoder<A | B> {
  const shape: Shape = { kind: 'either', of: [a.shape, b.shape] };
  return make<A | B>(shape, (v, at) => {
    for (const d of [a, b]) {
      try {
        d(v, at);
        return;
      } catch (err) {
        if (!(err instanceof ShapeError)) throw err;
      }
    }
    fail(at, shape, v);
  });
}

export function list<T>(of: Decoder<T>): Decoder<T[]> {
  const shape: Shape = { kind: 'list', of: of.shape };
  return make<T[]>(shape, (v, at) => {
    if (!Array.isArray(v)) fail(at, shape, v);
    v.forEach((item, i) => of(item, `${at}[${i}]`));
  });
}

export function tuple<A, B>(a: Decoder<A>, b: Decoder<B>): Decoder<[A, B]> {
  const items = [a, b];
  const shape: Shape = { kind: 'tuple', items: items.map((d) => d.shape) };
  return make<[A, B]>(shape, (v, at) => {
    if (!Array.isArray(v) || v.length !== items.length) fail(at, shape, v);
    items.forEach((d, i) => d(v[i], `${at}[${i}]`));
  });
}

type Fields = Record<string, Decoder<unknown>>;
type Obj<F extends Fields, O extends Fields> = { [K in keyof F]: Decoded<F[K]> } & { [K in keyof O]?: Decoded<O[K]> };

// An object with the members the page reads; `optional` ones may be missing.
export function obj<F extends Fields, O extends Fields = Record<never, never>>(fields: F, optional?: O): Decoder<Obj<F, O>> {
  const shapes: Record<string, Shape> = {};
  for (const [k, d] of Object.entries(fields)) shapes[k] = d.shape;
  for (const [k, d] of Object.entries(optional ?? {})) shapes[k] = d.shape;
  const shape: Shape = { kind: 'object', fields: shapes, optional: Object.keys(optional ?? {}) };
  return make<Obj<F, O>>(shape, (v, at) => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) fail(at, shape, v);
    const o = v as Record<string, unknown>;
    const field = (k: string) => (at ? `${at}.${k}` : k);
    for (const [k, d] of Object.entries(fields)) d(o[k], field(k));
    for (const [k, d] of Object.entries(optional ?? {})) if (o[k] !== undefined) d(o[k], field(k));
  });
}
