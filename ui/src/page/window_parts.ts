// The window's share of the page's start and stop: the curtain as the
// facade's local operation.
import { provide_local_ops } from '../facade/facade';
import { before_switch, reset_curtain } from '../window/curtain';
import { WindowModes } from '../window/modes';

export function window_parts_start(): () => void {
  provide_local_ops({ close_curtain: before_switch });
  return () => {
    reset_curtain();
    WindowModes.gliding.value = false;
  };
}
