// The fixed table of the player's actions. Its order decides which action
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
  label: string;
}

type Flags = '' | 'nr' | 'q' | 'nrq';

function A(id: string, group: Group, keys: string[], flags: Flags, cap: Capability, room: RoomScope, label: string): Action {
  return { id, group, keys, noRepeat: flags.startsWith('nr'), quiet: flags.endsWith('q'), cap, room, label };
}

export const ACTIONS: readonly Action[] = [
  A('pause', 'playback', ['Space', 'KeyK'], 'nr', 'local', 'shared', 'Play/pause'),
  A('speed_down', 'playback', ['BracketLeft'], '', 'speed', 'shared', 'Slower'),
  A('speed_up', 'playback', ['BracketRight'], '', 'speed', 'shared', 'Faster'),
  A('speed_reset', 'playback', ['Equal'], 'nr', 'speed', 'shared', 'Speed 1×'),
  A('loop', 'playback', ['shift+KeyL'], 'nrq', 'loop', 'personal', 'Repeat mode'),
  A('ab_loop', 'playback', ['KeyA'], 'nr', 'loop', 'solo', 'Mark A–B'),
  A('ab_clear', 'playback', ['shift+KeyA'], 'nr', 'loop', 'solo', 'Clear A–B'),
  A('playlist_prev', 'playback', ['PageUp'], 'nr', 'local', 'shared', 'Previous file'),
  A('playlist_next', 'playback', ['PageDown'], 'nr', 'local', 'shared', 'Next file'),
  A('seek_back', 'seek', ['ArrowLeft'], 'q', 'local', 'shared', 'Back {s} s'),
  A('seek_fwd', 'seek', ['ArrowRight'], 'q', 'local', 'shared', 'Forward {s} s'),
  A('seek_back_precise', 'seek', ['shift+ArrowLeft'], 'q', 'local', 'shared', 'Back 1 s, exact'),
  A('seek_fwd_precise', 'seek', ['shift+ArrowRight'], 'q', 'local', 'shared', 'Forward 1 s, exact'),
  A('seek_back_10', 'seek', ['KeyJ'], 'q', 'local', 'shared', 'Back {s} s'),
  A('seek_fwd_10', 'seek', ['KeyL'], 'q', 'local', 'shared', 'Forward {s} s'),
  A('seek_start', 'seek', ['Home'], 'q', 'local', 'shared', 'To the start'),
  A('seek_end', 'seek', ['End'], 'q', 'local', 'shared', 'To the end'),
  A('frame_prev', 'seek', ['Comma'], 'q', 'frameStep', 'personal', 'Previous frame'),
  A('frame_next', 'seek', ['Period'], 'q', 'frameStep', 'personal', 'Next frame'),
  A('chapter_prev', 'seek', ['ctrl+ArrowLeft'], 'nrq', 'local', 'shared', 'Previous chapter'),
  A('chapter_next', 'seek', ['ctrl+ArrowRight'], 'nrq', 'local', 'shared', 'Next chapter'),
  A('volume_up', 'audio', ['ArrowUp'], 'q', 'local', 'personal', 'Louder'),
  A('volume_down', 'audio', ['ArrowDown'], 'q', 'local', 'personal', 'Quieter'),
  A('mute', 'audio', ['KeyM'], 'nr', 'local', 'personal', 'Mute'),
  A('normalize', 'audio', ['KeyN'], 'nrq', 'leveling', 'personal', 'Volume leveling'),
  A('audio_delay_down', 'audio', ['ctrl+Minus'], 'q', 'delays', 'personal', 'Audio earlier'),
  A('audio_delay_up', 'audio', ['ctrl+Equal'], 'q', 'delays', 'personal', 'Audio later'),
  A('sub_delay_down', 'subs', ['KeyZ'], 'q', 'delays', 'personal', 'Subtitles earlier'),
  A('sub_delay_up', 'subs', ['shift+KeyZ'], 'q', 'delays', 'personal', 'Subtitles later'),
  A('subs_toggle', 'subs', ['KeyV'], 'nrq', 'local', 'personal', 'Subtitles on/off'),
  A('subs_next', 'subs', ['shift+KeyV'], 'q', 'local', 'personal', 'Next subtitles'),
  A('subs_prev', 'subs', [], 'q', 'local', 'personal', 'Previous subtitles'),
  A('subs2_toggle', 'subs', ['alt+KeyV'], 'nrq', 'secondSub', 'personal', 'Second subtitles: show/hide'),
  A('sub_scale_up', 'subs', [], 'q', 'delays', 'personal', 'Larger subtitles'),
  A('sub_scale_down', 'subs', [], 'q', 'delays', 'personal', 'Smaller subtitles'),
  A('fullscreen', 'view', ['KeyF'], 'nr', 'local', 'personal', 'Fullscreen'),
  A('mini', 'view', ['KeyP'], 'nr', 'mini', 'personal', 'Mini player'),
  A('info', 'view', ['KeyI'], 'nr', 'local', 'personal', 'Media info'),
  A('show_time', 'view', ['KeyT'], 'nrq', 'local', 'personal', 'Show time'),
  A('open_settings', 'view', ['ctrl+Comma'], 'nr', 'local', 'personal', 'Open settings'),
  A('reset_zoom', 'view', ['ctrl+Digit0'], 'q', 'zoom', 'personal', 'Reset zoom'),
  A('picture_menu', 'picture', ['KeyC'], 'nr', 'local', 'personal', 'Picture settings'),
  A('brightness_down', 'picture', [], 'q', 'picture', 'personal', 'Brightness −'),
  A('brightness_up', 'picture', [], 'q', 'picture', 'personal', 'Brightness +'),
  A('contrast_down', 'picture', [], 'q', 'picture', 'personal', 'Contrast −'),
  A('contrast_up', 'picture', [], 'q', 'picture', 'personal', 'Contrast +'),
  A('saturation_down', 'picture', [], 'q', 'picture', 'personal', 'Saturation −'),
  A('saturation_up', 'picture', [], 'q', 'picture', 'personal', 'Saturation +'),
  A('gamma_down', 'picture', [], 'q', 'picture', 'personal', 'Gamma −'),
  A('gamma_up', 'picture', [], 'q', 'picture', 'personal', 'Gamma +'),
  A('hue_down', 'picture', [], 'q', 'picture', 'personal', 'Hue −'),
  A('hue_up', 'picture', [], 'q', 'picture', 'personal', 'Hue +'),
  A('adjust_reset', 'picture', [], 'nrq', 'picture', 'personal', 'Reset brightness and color'),
  A('upscale_cycle', 'picture', [], 'nrq', 'picture', 'personal', 'Upscaling: next mode'),
  A('open_file', 'file', ['KeyO'], 'nr', 'local', 'personal', 'Open file'),
  A('back_to_start', 'file', ['ctrl+KeyW'], 'nr', 'local', 'personal', 'Close the file'),
  A('quit', 'file', ['ctrl+KeyQ'], 'nr', 'local', 'personal', 'Quit Halvane'),
  A('open_link', 'file', ['ctrl+KeyL'], 'q', 'local', 'personal', 'Open link'),
  A('screenshot', 'file', ['KeyS'], 'nr', 'screenshot', 'personal', 'Save frame'),
  A('screenshot_subs', 'file', ['shift+KeyS'], 'nr', 'screenshot', 'personal', 'Save frame with subtitles'),
  A('copy_frame', 'file', ['ctrl+KeyC'], 'nr', 'screenshot', 'personal', 'Copy frame'),
  A('trash_file', 'file', [], 'nr', 'trash', 'solo', 'Move file to Recycle Bin'),
];

const byId = new Map(ACTIONS.map((a) => [a.id, a]));

export function action_by_id(id: string): Action | undefined {
  return byId.get(id);
}
