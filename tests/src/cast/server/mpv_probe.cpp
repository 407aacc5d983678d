// Plays a URL with libmpv for a few seconds and prints what it saw:
// "duration=<s>" once the file is loaded, then "played=<s>" with the
// position reached. Exit status 0 only when playback moved.
#include <mpv/client.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::setlocale(LC_NUMERIC, "C");
  mpv_handle* h = mpv_create();
  if (!h) return 3;
  for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"ytdl", "no"}, {"config", "no"},
                      {"load-scripts", "no"}, {"terminal", "no"}})
    mpv_set_option_string(h, k, v);
  if (mpv_initialize(h) < 0) return 4;
  const char* cmd[] = {"loadfile", argv[1], nullptr};
  mpv_command(h, cmd);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool loaded = false;
  double pos = 0;
  int rc = 1;
  while (std::chrono::steady_clock::now() < end) {
    mpv_event* e = mpv_wait_event(h, 0.2);
    if (e->event_id == MPV_EVENT_FILE_LOADED) {
      loaded = true;
      double d = 0;
      mpv_get_property(h, "duration", MPV_FORMAT_DOUBLE, &d);
      std::printf("duration=%.3f\n", d);
      std::fflush(stdout);
    } else if (e->event_id == MPV_EVENT_END_FILE) {
      auto* ef = static_cast<mpv_event_end_file*>(e->data);
      if (ef->reason == MPV_END_FILE_REASON_ERROR) {
        std::printf("error=%s\n", mpv_error_string(ef->error));
        break;
      }
      if (loaded) rc = pos > 0.5 ? 0 : 1;
      break;
    }
    if (loaded && mpv_get_property(h, "time-pos", MPV_FORMAT_DOUBLE, &pos) >= 0 && pos > 1.5) {
      rc = 0;
      break;
    }
  }
  std::printf("played=%.3f\n", pos);
  mpv_terminate_destroy(h);
  return rc;
}
