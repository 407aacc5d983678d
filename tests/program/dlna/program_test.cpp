// The real program started with HV_DLNA_PROBE and HV_DLNA_PLAY inside a
// network namespace, beside gmediarender in the other one: the probe report
// and the play test's status and [diag] lines on its standard error.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"

using namespace hv::test;

TEST(DlnaProgram, ProbeAndPlayTestPrintTheirLines) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  Namespace ns({1}, {2}, "hvdlnap", "10.80.0");
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.enter());  // the program starts in here
  TempDir t;
  const fs::path clip = t.path() / "long.webm";
  // Long enough for the test's seeks to 10:00 and 15:00.
  ASSERT_EQ(run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=1000:size=64x48:rate=2 "
                        "-c:v libvpx -b:v 20k -deadline realtime -cpu-used 8 -g 20 " + clip.string())
                .status,
            0);
  const fs::path renderer_log = t.path() / "renderer.log";
  Child renderer(ns.name,
                 {"gmediarender", "-I", "hv1", "-p", "49494", "-u", "5c1e7a0e-0000-4000-8000-00000000b0b0", "-f",
                  "Halvane Program Renderer", "--gstout-audiopipe=fakesink sync=true",
                  "--gstout-videopipe=fakesink sync=true", "--logfile", "stdout"},
                 renderer_log.string());
  ASSERT_TRUE(file_shows(renderer_log, "Ready for rendering", std::chrono::seconds(20)))
      << read_bytes(renderer_log);

  const fs::path report = t.path() / "report.jsonl";
  const fs::path log = t.path() / "program.log";
  Env env = home_env(t.path(), report);
  env["HV_DLNA_PROBE"] = "1";
  env["HV_DLNA_PLAY"] = clip.string();
  env["HV_DLNA_TARGET"] = "10.80.0.2";
  Proc program({hv::test::program().string()}, env, log);
  ASSERT_TRUE(file_shows(log, "[dlna] disconnected at", std::chrono::seconds(150)))
      << read_bytes(log);

  const std::string out = read_bytes(log);
  // Kept in the test's output: what the run printed.
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("[diag]") || l.starts_with("[dlna]")) std::cout << l << "\n";
  for (const char* line : {
           "[dlna] searching for UPnP devices…",
           "[dlna] Halvane Program Renderer — ",
           "[dlna]     AVTransport: http://10.80.0.2:49494/",
           "[dlna]     accepts ",
           "[dlna] done: 1 renderer(s) that accept a pushed URL",
           "[dlna] selftest on Halvane Program Renderer (10.80.0.2)",
           "[dlna] seek to 10:00 sent",
           "[dlna] pause sent",
           "[dlna] seek-while-paused ok",
           "[dlna] play sent",
           "[diag] subnet             ok       10.80.0.1",
           "[diag] cast_port          fail     10.80.0.2:8009 \u00B7 ",
           "[diag] cast_handshake     fail     ",
           "[diag] dlna_renderer      ok       Halvane Program Renderer \u00B7 ",
           "[diag] avtransport        ok       http://10.80.0.2:49494/",
           "[diag] formats            ok       ",
           "[diag] seeking            ok       ",
           "[diag] volume             ok       ",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The status lines show the renderer playing and fetching from us.
  EXPECT_NE(out.find("[dlna] state=playing t="), std::string::npos) << out;
  EXPECT_NE(out.find("[dlna] state=paused t=900.0/"), std::string::npos) << out;
  EXPECT_EQ(out.find("fetches=0\n[dlna] state=playing"), std::string::npos);
}
