#include "window_policy.h"

#include <gtest/gtest.h>

namespace dara::desktop {
namespace {

constexpr const char* APP = "http://127.0.0.1:8766";

TEST(WebOrigin, NormalisesSchemeHostAndPort) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8766", "http://127.0.0.1:8766"},
      {"http://127.0.0.1:8766/static/app.js?x=1#top", "http://127.0.0.1:8766"},
      {"HTTP://Example.COM/path", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"http://example.com:80/", "http://example.com:80"},
      {"http://example.com:0080/", "http://example.com:80"},
      {"http://user:secret@example.com:81/", "http://example.com:81"},
      {"http://[::1]:8766/", "http://[::1]:8766"},
      {"http://[::1]/", "http://[::1]:80"},
      {"blob:http://127.0.0.1:8766/5f0c-11", "http://127.0.0.1:8766"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_origin(c.uri), std::optional<std::string>(c.origin)) << c.uri;
  }
}

TEST(WebOrigin, NoneForOtherKindsOfAddress) {
  for (const char* uri : {"file:///home/user/map.zip", "data:text/html,hi", "about:blank",
                          "javascript:alert(1)", "mailto:someone@example.com", "ftp://host/",
                          "http:relative", "http://", "http://host:80x/", "blob:file:///x", ""}) {
    EXPECT_EQ(web_origin(uri), std::nullopt) << uri;
  }
}

TEST(JudgeNavigation, InTheWindowOnlyTheAppsOwnOrigin) {
  struct Case {
    const char* target;
    Navigation expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8766", Navigation::show},
      {"http://127.0.0.1:8766/", Navigation::show},
      {"http://127.0.0.1:8766/static/help.html", Navigation::show},
      {"blob:http://127.0.0.1:8766/5f0c-11", Navigation::show},
      {"about:blank", Navigation::show},
      {"about:srcdoc", Navigation::show},
      // Same host, another port or another name for it: another origin.
      {"http://127.0.0.1:8767/", Navigation::browser},
      {"http://localhost:8766/", Navigation::browser},
      {"https://127.0.0.1:8766/", Navigation::browser},
      {"https://example.com/maps", Navigation::browser},
      // A file dropped on a page that does not take it: the window stays on the page.
      {"file:///home/user/song.zip", Navigation::ignore},
      {"data:text/html,<p>hi", Navigation::ignore},
      {"about:config", Navigation::ignore},
      {"steam://run/620980", Navigation::ignore},
      {"", Navigation::ignore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_navigation(APP, c.target, false), c.expected) << c.target;
  }
}

TEST(JudgeNavigation, NewWindowsOpenInTheBrowser) {
  EXPECT_EQ(judge_navigation(APP, "https://example.com/", true), Navigation::browser);
  EXPECT_EQ(judge_navigation(APP, "http://127.0.0.1:8766/help", true), Navigation::browser);
  EXPECT_EQ(judge_navigation(APP, "file:///etc/passwd", true), Navigation::ignore);
  EXPECT_EQ(judge_navigation(APP, "about:blank", true), Navigation::ignore);
}

}  // namespace
}  // namespace dara::desktop
