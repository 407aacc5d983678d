#pragma once
// gmediarender on the peers' side of a network namespace pair, asked over
// UPnP what it does as a control point would, and the clips it is given.
// Its GStreamer sees only the core, -base and -good plugins, whatever else
// the machine has: those decode WebM and neither H.264 nor AC-3.
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cast_receiver.h"
#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/temp_dir.h"

namespace hv::test {

using namespace std::chrono_literals;

constexpr int kRendererPort = 49494;

// A folder of links to the GStreamer plugins of those packages, and the
// environment that gives a process them alone (with a registry of its own).
std::vector<std::string> plugins_of(const TempDir& t, const std::vector<std::string>& packages) {
  const fs::path dir = t.path() / "gst-plugins";
  fs::create_directories(dir);
  std::string list = "dpkg -L";
  for (const std::string& p : packages) list += " " + p;
  std::istringstream files(command_output(list));
  for (std::string f; std::getline(files, f);)
    if (f.find("/gstreamer-1.0/") != std::string::npos && f.ends_with(".so"))
      fs::create_symlink(f, dir / fs::path(f).filename());
  return {"env", "GST_PLUGIN_SYSTEM_PATH_1_0=" + dir.string(), "GST_PLUGIN_PATH_1_0=",
          "GST_REGISTRY_1_0=" + (t.path() / "gst-registry.bin").string()};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// gmediarender on the first address of the peers' side, its sinks keeping time.
struct Renderer {
  Renderer(const Namespace& ns, const TempDir& t, const std::string& name)
      : log(t.file("renderer.log")),
        control(ns.net + ".2"),
        child(ns.name,
              joined(plugins_of(t, {"libgstreamer1.0-0", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good"}),
              {"gmediarender", "-I", "hv1", "-p", std::to_string(kRendererPort), "-u",
               "5c1e7a0e-0000-4000-8000-0000000cd1a0", "-f", name, "--gstout-audiopipe=fakesink sync=true",
               "--gstout-videopipe=fakesink sync=true", "--logfile", "stdout"}),
              log) {}
  bool ready() const {
    return eventually([&] { return read_bytes(log).find("Ready for rendering") != std::string::npos; }, 20s,
                      every(100ms));
  }
  // One SOAP action, its answer's elements (or "error").
  json ask(const std::string& ours, const char* service, const char* action, const std::string& args = "") const {
    const std::string url = "http://" + control + ":" + std::to_string(kRendererPort) + "/upnp/control/" +
                            (std::string(service) == "AVTransport" ? "rendertransport1" : "rendercontrol1");
    const std::string out = command_output("ip netns exec " + ours + " /usr/bin/python3 " + support_script("upnp_ask.py") +
                                           " " + url + " " + service + " " + action + " " + args);
    return json::parse(out, nullptr, false);
  }
  std::string state(const std::string& ours) const {
    return ask(ours, "AVTransport", "GetTransportInfo").value("CurrentTransportState", "");
  }
  // RelTime in seconds, -1 when unreadable.
  double position(const std::string& ours) const {
    std::smatch m;
    const std::string rel = ask(ours, "AVTransport", "GetPositionInfo").value("RelTime", "");
    if (!std::regex_match(rel, m, std::regex(R"((\d+):(\d\d):(\d\d)(\.\d+)?)"))) return -1;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
  }
  int volume(const std::string& ours) const {
    const std::string v = ask(ours, "RenderingControl", "GetVolume", "Channel=Master").value("CurrentVolume", "");
    return v.empty() ? -1 : std::atoi(v.c_str());
  }

  const std::string log, control;
  Child child;
};

// 120 s of test picture and tone, coded as `codecs` says; with `picture`
// false the tone alone.
fs::path make_clip(const TempDir& t, const std::string& name, const std::string& codecs, bool picture = true) {
  const fs::path clip = t.path() / name;
  const std::string cmd = std::string("ffmpeg -v error -y ") +
                          (picture ? "-f lavfi -i testsrc2=size=320x180:rate=10 " : "") +
                          "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 120 -g 20 " + codecs + " '" +
                          clip.string() + "'";
  return std::system(cmd.c_str()) == 0 ? clip : fs::path();
}

}  // namespace hv::test
