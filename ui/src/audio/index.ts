// Delays, the second subtitle line and the audio outputs with their offsets.
import { links } from '../page_state/links';
import { restore_delays } from './delays';
import { audio_output_start } from './outputs';

export * from './delays';
export * from './outputs';
export * from './second_sub';
export { memory as audioMemory } from './links';

export function audio_start(): () => void {
  links.restoreDelays = restore_delays;
  return audio_output_start();
}
