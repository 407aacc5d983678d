// Property reads that never throw: a failed or unusable read is null.
import { mpv_get_property } from '../player/mpv';

export async function read_number(name: string, format: 'double' | 'int64' = 'double'): Promise<number | null> {
  try {
    const v = await mpv_get_property<unknown>(name, format);
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  } catch {
    return null;
  }
}

export async function read_text(name: string): Promise<string | null> {
  try {
    const v = await mpv_get_property<unknown>(name, 'string');
    return typeof v === 'string' ? v : null;
  } catch {
    return null;
  }
}

export async function read_flag(name: string): Promise<boolean | null> {
  try {
    const v = await mpv_get_property<unknown>(name, 'flag');
    return typeof v === 'boolean' ? v : null;
  } catch {
    return null;
  }
}
