// Property reads that never throw: a failed or unusable read is null.
import { mpv_get_property, type MpvFormat } from './mpv';

async function read<T>(name: string, format: MpvFormat, usable: (v: unknown) => v is T): Promise<T | null> {
  try {
    const v = await mpv_get_property<unknown>(name, format);
    return usable(v) ? v : null;
  } catch {
    return null;
  }
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const text = (v: unknown): v is string => typeof v === 'string';
const bool = (v: unknown): v is boolean => typeof v === 'boolean';

export const read_number = (name: string, format: 'double' | 'int64' = 'double') => read(name, format, finite);
export const read_text = (name: string) => read(name, 'string', text);
export const read_flag = (name: string) => read(name, 'flag', bool);
