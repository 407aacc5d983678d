// No text a user reads is written into the code: every one comes from the
// dictionaries, so that it follows the language. This reads the sources with
// the TypeScript parser and reports words in JSX text, in the attributes and
// properties that reach the screen, and in the messages given to `toast`.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const ROOT = path.resolve(__dirname, '..');

// Names that are the same in every language, and the head of the device
// check's copied report, which like the problem report is written for the
// developers in one language.
const KEEP = new Set(['Halvane — device check', 'Halvane', 'Русский', 'English', '中文', 'TMDB', 'GitHub', 'Dolby Vision', 'Alt', 'Ctrl+Shift', 'halvane.app']);

// Files whose words are not interface texts: the report is written for the
// developers in one language, language names are given in their own, and
// the file types are the shell's association records.
const SKIP = new Set(['report/build.ts', 'report/redact.ts', 'tracks/languages.ts', 'player/extensions.ts']);

// Attributes and option members whose text is shown or read aloud.
const SHOWN = new Set(['title', 'aria-label', 'placeholder', 'alt', 'data-tip', 'label', 'tip', 'sub', 'hint', 'note', 'heading']);

// A sentence anywhere else: a capital, a lower-case word and a blank.
const PROSE = /^[A-Z][a-z]+[ :,]/;

// Lines for the console and errors for the log are not shown.
function in_log(node: ts.Node): boolean {
  for (let n: ts.Node | undefined = node.parent; n; n = n.parent) {
    if (ts.isCallExpression(n) && /^console\./.test(n.expression.getText())) return true;
    if (ts.isNewExpression(n) && n.expression.getText() === 'Error') return true;
    if (ts.isCallExpression(n) || ts.isJsxAttribute(n) || ts.isPropertyAssignment(n)) return false;
  }
  return false;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return name === 'texts' ? [] : sources(p);
    const keep = /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !/testkit/.test(name);
    return keep && !SKIP.has(path.relative(ROOT, p)) ? [p] : [];
  });
}

// A word of two letters or more, outside {placeholders}.
function wordy(text: string): boolean {
  const bare = text.replace(/\{\w+\}/g, '').trim();
  return /\p{L}{2,}/u.test(bare) && !KEEP.has(bare);
}

// A whole literal that is one lower-case word, a dictionary key, a key cap
// or an address names something; it is not a text.
const NAME = /^(?:[a-z][a-z0-9_-]*|[a-z0-9]+\.[a-z0-9_]+|Num .+|[a-z0-9]+:\/\/\S+)$/;

function literal_parts(node: ts.Node): string[] {
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return NAME.test(node.text) ? [] : [node.text];
  if (ts.isTemplateExpression(node)) return [node.head.text, ...node.templateSpans.map((s) => s.literal.text)];
  if (ts.isParenthesizedExpression(node)) return literal_parts(node.expression);
  if (ts.isConditionalExpression(node)) return [...literal_parts(node.whenTrue), ...literal_parts(node.whenFalse)];
  if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.PlusToken)
    return [...literal_parts(node.left), ...literal_parts(node.right)];
  return [];
}

function name_of(n: ts.PropertyName | ts.JsxAttributeName): string {
  return ts.isIdentifier(n) || ts.isStringLiteral(n) ? n.text : n.getText();
}

export function visible_literals(file: string, text: string): string[] {
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: string[] = [];
  const seen = new Set<string>();
  const report = (node: ts.Node, s: string) => {
    const at = `${node.getStart()}:${s}`;
    if (seen.has(at)) return;
    seen.add(at);
    const line = sf.getLineAndCharacterOfPosition(node.getStart()).line + 1;
    found.push(`${path.relative(ROOT, file)}:${line}: ${s.trim()}`);
  };
  const check = (node: ts.Node | undefined) => {
    if (!node) return;
    for (const s of literal_parts(node)) if (wordy(s)) report(node, s);
  };
  const visit = (node: ts.Node) => {
    if (ts.isJsxText(node) && wordy(node.text)) report(node, node.text);
    else if (ts.isJsxAttribute(node) && SHOWN.has(name_of(node.name)) && node.initializer) {
      const init = node.initializer;
      check(ts.isJsxExpression(init) ? init.expression : init);
    } else if (ts.isPropertyAssignment(node) && SHOWN.has(name_of(node.name))) check(node.initializer);
    else if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === 'toast') check(node.arguments[0]);
    else if (ts.isJsxExpression(node) && node.parent && (ts.isJsxElement(node.parent) || ts.isJsxFragment(node.parent))) check(node.expression);
    else if ((ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) && PROSE.test(node.text) && !NAME.test(node.text) && !in_log(node) && !KEEP.has(node.text))
      report(node, node.text);
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return found;
}

describe('visible texts', () => {
  it('the scanner sees the forms a literal takes', () => {
    const sample = [
      'const a = <p title="Close">Open a file</p>;',
      "const b = <b aria-label={'Volume'}>{on ? 'Shown' : t('osd.x')}</b>;",
      'toast(`Speed: ${v}×`);',
      "toast(t('osd.speed'), { sub: 'Unavailable' });",
      "const c = <h1>Halvane</h1>; const d = <i>{'{n}'}</i>; toast(t('osd.time'));",
      "const e = with_key('Previous file', 'playlist_prev'); console.warn('Track failed:', e);",
    ].join('\n');
    const hits = visible_literals(path.join(ROOT, 'sample.tsx'), sample).map((h) => h.replace(/^.*?: /, ''));
    expect(hits).toEqual(['Close', 'Open a file', 'Volume', 'Shown', 'Speed:', 'Unavailable', 'Previous file']);
  });

  it('come from the dictionaries', () => {
    const hits = sources(ROOT).flatMap((f) => visible_literals(f, readFileSync(f, 'utf8')));
    expect(hits).toEqual([]);
  });
});
