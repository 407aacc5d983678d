// Delays, the second subtitle line and the audio outputs with their offsets.
import { audio_output_start } from './outputs';
import { lift_start } from './lift';
export { history_memory } from './memory';

export * from './delays';
export * from './outputs';
export * from './second_sub';
export { memory as audioMemory, wire_audio_memory } from './links';

export function audio_start(): () => void {
  const stopOutputs = audio_output_start();
  const stopLift = lift_start();
  return () => {
    stopOutputs();
    stopLift();
  };
}
