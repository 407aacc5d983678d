/*
 * Drives the running program as a user would: a script evaluated in the page reports which entries
 * are drawn and where, and xdotool supplies the pointer and keys. Person::find polls that report
 * for a label and returns page coordinates; hover and press pass them to move, which adds the
 * window's place on the screen. The program must therefore be started with page_watch, or a script
 * that keeps its rows at the top level, as its watch, or no label is found.
 */
#include "tests/program/player_tools/pointer.h"

namespace hv::test {

// The click point lies at most 60 px from an entry's left edge: a row 300 px wide at x 10 gives
// 70, a button 40 px wide gives 30. A menu entry's own label element is preferred, which keeps
// text from its other children out of the match. The cover is drawn down to 4×4 and one pixel is
// read, null until the image has loaded.
const char* const page_watch = R"js((() => {
  const vis = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + Math.min(r.width / 2, 60)), Math.round(r.y + r.height / 2)]; };
  const rows = [...document.querySelectorAll('.ctx-item, .menu-row, button')].filter(vis).map((e) => {
    const l = e.querySelector(':scope > .ctx-label, :scope > .menu-label');
    const text = (l ? l.textContent : (e.getAttribute('aria-label') || e.textContent)) || '';
    return [text.trim(), ...at(e), e.classList.contains('disabled') || e.disabled === true];
  });
  const info = [...document.querySelectorAll('.info-row')].map((r) => [r.querySelector('dt')?.textContent, r.querySelector('dd')?.textContent]);
  const audio = document.querySelector('[data-audio-view]');
  const pixel = (img) => {
    if (!img || !img.naturalWidth) return null;
    const c = document.createElement('canvas');
    c.width = c.height = 4;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0, 4, 4);
    return [...g.getImageData(1, 1, 1, 1).data].slice(0, 3);
  };
  return { rows, info, readAt: document.querySelector('.info-panel')?.getAttribute('data-read-at') ?? null,
    toast: document.querySelector('.osd-toast')?.textContent ?? null,
    notes: [...document.querySelectorAll('.ctx-note')].filter(vis).map((e) => e.textContent),
    loading: document.querySelector('.loading-title')?.textContent ?? null,
    layers: [...document.querySelectorAll('main > *')].map((e) => e.className).join(' '),
    audio: audio ? { text: audio.textContent, cover: pixel(audio.querySelector('img.audio-cover')) } : null };
})())js";


// The session is kept by reference and must outlive this object; the window is only a starting
// value that refresh replaces.
Person::Person(const XSession& x, pid_t pid, const XWin& w, fs::path report, fs::path shots)
    : x_(x), pid_(pid), w_(w), report_(std::move(report)), shots_(std::move(shots)) {}

// When the window is not found or not viewable, the last known place and size stay in use.
void Person::refresh() {
  if (std::optional<XWin> w = find_x_window(x_.dpy(), pid_, "Halvane"); w && w->viewable) w_ = *w;
}

void Person::run(const std::string& args) { xdotool(x_.name(), args); }
// Takes coordinates from the window's top left corner: with the window at 100,50, a move to
// 300,300 puts the pointer at 400,350.
void Person::move(int x, int y) {
  refresh();
  run("mousemove " + std::to_string(w_.x + x) + " " + std::to_string(w_.y + y)); }
void Person::click(int x, int y, int button) {
  move(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  run("click " + std::to_string(button));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}
// Modifiers already held down are lifted for the keystroke, so only those named in keys take part.
void Person::key(const std::string& keys) {
  run("key --clearmodifiers " + keys);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
void Person::shot(const std::string& name) {
  refresh();
  grab(x_.name(), w_.x, w_.y, w_.width, w_.height, shots_ / (name + ".png"));
}

// Matches by prefix and skips disabled entries. Each match overwrites the one before, so among
// several the last in document order wins.
std::optional<std::pair<int, int>> Person::find(const std::string& label, std::chrono::seconds limit) {
  std::optional<std::pair<int, int>> got;
  eventually([&] {
    json w = watched(report_);
    if (w.is_object() && w["rows"].is_array())
      for (const json& r : w["rows"])
        if (r.is_array() && r.size() == 4 && r[0].is_string() && r[0].get<std::string>().rfind(label, 0) == 0 &&
            r[3] == false)
          got = std::pair{r[1].get<int>(), r[2].get<int>()};
    return got.has_value();
  }, limit, every(std::chrono::milliseconds(100)));
  return got;
}

bool Person::hover(const std::string& label) {
  auto p = find(label);
  if (!p) return false;
  move(p->first, p->second);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return true;
}

bool Person::press(const std::string& label) {
  auto p = find(label);
  if (!p) return false;
  click(p->first, p->second);
  return true;
}

// Escape comes first so that the right click does not land on a menu left open. An empty head
// skips the hover and presses an entry of the top level.
bool Person::menu(const std::string& head, const std::string& label) {
  key("Escape");
  refresh();
  click(w_.width / 2, w_.height / 3, 3);
  if (!head.empty() && !hover(head)) return false;
  return press(label);
}

json Person::state() const { return watched(report_); }

// The file name is awaited before the window, so nothing is returned if the file does not come up
// within 60 seconds.
std::optional<XWin> playing_window(const XSession& x, pid_t pid, const fs::path& report, const std::string& file) {
  if (!wait_change_to(report, "filename", [&](const json& v) { return v == file; }, std::chrono::seconds(60)))
    return std::nullopt;
  return viewable_window(x.dpy(), pid);
}

}  // namespace hv::test
