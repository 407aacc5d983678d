// When the right-hand menu buttons no longer fit twice beside the centred
// play group, they fold into one "Playback options" button.
export function should_fold(barWidth: number, centreWidth: number, shownMenus: number, button: number, gap: number): boolean {
  const k = 2 + shownMenus;
  return barWidth - centreWidth < 2 * (k * button - gap);
}
