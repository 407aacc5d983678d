// The fixed table of the player's actions (their names are the `keys.` texts). Its order decides which action
// keeps a key that two of them share.
export type Capability =
  | 'local'
  | 'volume'
  | 'trackChoice'
  | 'subChoice'
  | 'speed'
  | 'frameStep'
  | 'zoom'
  | 'loop'
  | 'delays'
  | 'screenshot'
  | 'mini'
  | 'picture'
  | 'leveling'
  | 'secondSub'
  | 'trash'
  | 'audioMix';
export type RoomScope = 'shared' | 'personal' | 'solo';
export type Group = 'playback' | 'seek' | 'audio' | 'subs' | 'view' | 'picture' | 'file';

export interface Action {
  id: string;
  group: Group;
  keys: readonly string[];
  noRepeat: boolean;
  quiet: boolean;
  cap: Capability;
  room: RoomScope;
}

type Flags = '' | 'nr' | 'q' | 'nrq';

function A(id: string, group: Group, keys: string[], flags: Flags, cap: Capability, room: RoomScope): Action {
  return { id, group, keys, noRepeat: flags.startsWith('nr'), quiet: flags.endsWith('q'), cap, room };
}

export const ACTIONS: readonly Action[] = [
  A('pause', 'playback', ['Space', 'KeyK'], 'nr', 'local', 'shared'),
  A('speed_down', 'playback', ['BracketLeft'], '', 'speed', 'shared'),
  A('speed_up', 'playback', ['BracketRight'], '', 'speed', 'shared'),
  A('speed_reset', 'playback', ['Equal'], 'nr', 'speed', 'shared'),
  A('loop', 'playback', ['shift+KeyL'], 'nrq', 'loop', 'personal'),
  A('ab_loop', 'playback', ['KeyA'], 'nr', 'loop', 'solo'),
  A('ab_clear', 'playback', ['shift+KeyA'], 'nr', 'loop', 'solo'),
  A('playlist_prev', 'playback', ['PageUp'], 'nr', 'local', 'shared'),
  A('playlist_next', 'playback', ['PageDown'], 'nr', 'local', 'shared'),
  A('seek_back', 'seek', ['ArrowLeft'], 'q', 'local', 'shared'),
  A('seek_fwd', 'seek', ['ArrowRight'], 'q', 'local', 'shared'),
  A('seek_back_precise', 'seek', ['shift+ArrowLeft'], 'q', 'local', 'shared'),
  A('seek_fwd_precise', 'seek', ['shift+ArrowRight'], 'q', 'local', 'shared'),
  A('seek_back_10', 'seek', ['KeyJ'], 'q', 'local', 'shared'),
  A('seek_fwd_10', 'seek', ['KeyL'], 'q', 'local', 'shared'),
  A('seek_start', 'seek', ['Home'], 'q', 'local', 'shared'),
  A('seek_end', 'seek', ['End'], 'q', 'local', 'shared'),
  A('frame_prev', 'seek', ['Comma'], 'q', 'frameStep', 'personal'),
  A('frame_next', 'seek', ['Period'], 'q', 'frameStep', 'personal'),
  A('chapter_prev', 'seek', ['ctrl+ArrowLeft'], 'nrq', 'local', 'shared'),
  A('chapter_next', 'seek', ['ctrl+ArrowRight'], 'nrq', 'local', 'shared'),
  A('volume_up', 'audio', ['ArrowUp'], 'q', 'local', 'personal'),
  A('volume_down', 'audio', ['ArrowDown'], 'q', 'local', 'personal'),
  A('mute', 'audio', ['KeyM'], 'nr', 'local', 'personal'),
  A('normalize', 'audio', ['KeyN'], 'nrq', 'leveling', 'personal'),
  A('audio_delay_down', 'audio', ['ctrl+Minus'], 'q', 'delays', 'personal'),
  A('audio_delay_up', 'audio', ['ctrl+Equal'], 'q', 'delays', 'personal'),
  A('sub_delay_down', 'subs', ['KeyZ'], 'q', 'delays', 'personal'),
  A('sub_delay_up', 'subs', ['shift+KeyZ'], 'q', 'delays', 'personal'),
  A('subs_toggle', 'subs', ['KeyV'], 'nrq', 'local', 'personal'),
  A('subs_next', 'subs', ['shift+KeyV'], 'q', 'local', 'personal'),
  A('subs_prev', 'subs', [], 'q', 'local', 'personal'),
  A('subs2_toggle', 'subs', ['alt+KeyV'], 'nrq', 'secondSub', 'personal'),
  A('sub_scale_up', 'subs', [], 'q', 'delays', 'personal'),
  A('sub_scale_down', 'subs', [], 'q', 'delays', 'personal'),
  A('fullscreen', 'view', ['KeyF'], 'nr', 'local', 'personal'),
  A('mini', 'view', ['KeyP'], 'nr', 'mini', 'personal'),
  A('info', 'view', ['KeyI'], 'nr', 'local', 'personal'),
  A('show_time', 'view', ['KeyT'], 'nrq', 'local', 'personal'),
  A('open_settings', 'view', ['ctrl+Comma'], 'nr', 'local', 'personal'),
  A('reset_zoom', 'view', ['ctrl+Digit0'], 'q', 'zoom', 'personal'),
  A('picture_menu', 'picture', ['KeyC'], 'nr', 'local', 'personal'),
  A('brightness_down', 'picture', [], 'q', 'picture', 'personal'),
  A('brightness_up', 'picture', [], 'q', 'picture', 'personal'),
  A('contrast_down', 'picture', [], 'q', 'picture', 'personal'),
  A('contrast_up', 'picture', [], 'q', 'picture', 'personal'),
  A('saturation_down', 'picture', [], 'q', 'picture', 'personal'),
  A('saturation_up', 'picture', [], 'q', 'picture', 'personal'),
  A('gamma_down', 'picture', [], 'q', 'picture', 'personal'),
  A('gamma_up', 'picture', [], 'q', 'picture', 'personal'),
  A('hue_down', 'picture', [], 'q', 'picture', 'personal'),
  A('hue_up', 'picture', [], 'q', 'picture', 'personal'),
  A('adjust_reset', 'picture', [], 'nrq', 'picture', 'personal'),
  A('upscale_cycle', 'picture', [], 'nrq', 'picture', 'personal'),
  A('open_file', 'file', ['KeyO'], 'nr', 'local', 'personal'),
  A('back_to_start', 'file', ['ctrl+KeyW'], 'nr', 'local', 'personal'),
  A('quit', 'file', ['ctrl+KeyQ'], 'nr', 'local', 'personal'),
  A('open_link', 'file', ['ctrl+KeyL'], 'q', 'local', 'personal'),
  A('screenshot', 'file', ['KeyS'], 'nr', 'screenshot', 'personal'),
  A('screenshot_subs', 'file', ['shift+KeyS'], 'nr', 'screenshot', 'personal'),
  A('copy_frame', 'file', ['ctrl+KeyC'], 'nr', 'screenshot', 'personal'),
  A('trash_file', 'file', [], 'nr', 'trash', 'solo'),
];

const byId = new Map(ACTIONS.map((a) => [a.id, a]));

export function action_by_id(id: string): Action | undefined {
  return byId.get(id);
}
