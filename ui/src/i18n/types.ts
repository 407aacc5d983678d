export type Language = 'ru' | 'en' | 'zh';
// One prefix module: the same keys, in the same order, in each language.
export type Texts = Record<Language, Record<string, string>>;
