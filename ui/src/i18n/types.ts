// The languages and the shape of a prefix module, shared by the modules and
// the dictionaries they are assembled into.
export type Language = 'ru' | 'en' | 'zh';
export type Texts = Record<Language, Record<string, string>>;
