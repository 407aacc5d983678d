// The options the user's mpv.conf set and mpv took, for the report.
export let userOptionNames = new Set<string>();

export function set_user_option_names(names: Iterable<string>): void {
  userOptionNames = new Set(names);
}
