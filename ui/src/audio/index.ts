// Delays, the second subtitle line and the audio outputs with their offsets.
import { links } from '../page_state/links';
import { restore_delays } from './delays';
import { audio_output_start } from './outputs';
import { lift_start } from './lift';
import { plug_memory } from './memory';

export * from './delays';
export * from './outputs';
export * from './second_sub';
export { memory as audioMemory } from './links';

export function audio_start(): () => void {
  links.restoreDelays = restore_delays;
  plug_memory();
  const stopOutputs = audio_output_start();
  const stopLift = lift_start();
  return () => {
    stopOutputs();
    stopLift();
  };
}
