// The mpv scripts that loaded; the zoom and the second subtitle line read it.
export const scripts = {
  zoompan: false,
  sublines: false,
};
