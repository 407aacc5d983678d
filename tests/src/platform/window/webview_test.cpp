/*
 * Checks, without opening a window, which addresses count as the program's own, which file a
 * request path maps to, and how event text is put into a script.
 */
#include <gtest/gtest.h>

#include "src/platform/transport/transport.h"
#include "src/platform/webview/webview.h"

TEST(Webview, OwnPagesOnly) {
  EXPECT_EQ(hv::webview::page_uri("index.html"), "halvane-ui://app/index.html");
  EXPECT_TRUE(hv::webview::is_own_uri("halvane-ui://app/veil"));
  // Another host, another scheme, a single slash and an empty string.
  for (const char* uri : {"halvane-ui://other/index.html", "https://app/index.html", "halvane-ui:/app/x", ""})
    EXPECT_FALSE(hv::webview::is_own_uri(uri)) << uri;
}

TEST(Webview, ResourcePaths) {
  const std::string p = "/app/halvane/ui";
  // An empty want means the request is refused.
  struct Case {
    const char* request;
    std::string want;
  } cases[] = {
      {"/", p + "/index.html"},
      {"/veil", p + "/index.html"},  // page routes are the start page
      {"/index.html", p + "/index.html"},
      {"/assets/index-1.js", p + "/assets/index-1.js"},
      {"/assets/app.css?v=2#x", p + "/assets/app.css"},
      {"/assets/../../etc/passwd", ""},
      {"/./index.html", ""},
      {"/assets//x.js", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::webview::resource_path(p, c.request), c.want) << c.request;
}

TEST(Transport, EventScriptCarriesTextAsLiteralsOnly) {
  // U+2028 is escaped because older JavaScript engines end a line there, even inside a string.
  EXPECT_EQ(hv::transport::js_string("a\"b\\c\n\x01\xE2\x80\xA8z"), "\"a\\\"b\\\\c\\n\\u0001\\u2028z\"");
  EXPECT_EQ(hv::transport::event_script("halvane://open-file", "null"),
            "window.__hv_event&&window.__hv_event(\"halvane://open-file\",\"null\");");
  // The quote must come out escaped, so the alert stays text inside the literal.
  std::string hostile = hv::transport::event_script("x", "\");alert(1);//");
  EXPECT_NE(hostile.find("\\\");alert(1);//\""), std::string::npos);
}
