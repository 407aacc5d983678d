// The association table shared with the shell registration, and the lists
// the page sorts opened files by.
export interface Association {
  name: string;
  description: string;
  role: string;
  rank?: string;
  extensions: string[];
  macContentTypes: string[];
}

export const ASSOCIATIONS: Association[] = [
  {
    name: 'Video',
    description: 'Video file',
    role: 'Viewer',
    extensions: ['mp4', 'm4v', 'mkv', 'mk3d', 'webm', 'avi', 'divx', 'mov', 'wmv', 'asf', 'flv', 'f4v', 'ts', 'm2ts',
      'mts', 'm2t', 'mpg', 'mpeg', 'm2v', 'vob', 'evo', 'ogv', 'ogm', '3gp', '3g2', 'rm', 'rmvb', 'mxf', 'dv', 'wtv', 'y4m'],
    macContentTypes: ['public.movie', 'public.video', 'public.mpeg-4', 'com.apple.quicktime-movie'],
  },
  {
    name: 'Audio',
    description: 'Audio file',
    role: 'Viewer',
    rank: 'Alternate',
    extensions: ['mp3', 'm4a', 'm4b', 'aac', 'flac', 'wav', 'w64', 'ogg', 'oga', 'opus', 'wma', 'aif', 'aiff', 'mka',
      'ac3', 'eac3', 'dts', 'wv', 'ape', 'mp2', 'mpc', 'tta', 'tak', 'amr', 'au', 'caf', 'dsf', 'dff', 'ra', 'weba'],
    macContentTypes: ['public.audio', 'public.mp3', 'public.mpeg-4-audio'],
  },
];

function listNamed(name: string): string[] {
  return ASSOCIATIONS.find((a) => a.name === name)?.extensions ?? [];
}

export const VIDEO_EXTENSIONS = listNamed('Video');
export const AUDIO_EXTENSIONS = listNamed('Audio');
export const SUBTITLE_EXTENSIONS = ['srt', 'ass', 'ssa', 'sub', 'idx', 'vtt', 'sup', 'smi', 'mks'];
export const TORRENT_EXTENSION = 'torrent';
