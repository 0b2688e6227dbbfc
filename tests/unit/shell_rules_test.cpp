// The pop-up and mini-mode rules of the web shell: navigation decisions, the customer display's
// page name, and the mini page, whose script is run in a real JavaScript engine (Node).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ShellRules.hpp"
#include "node_run.hpp"

using nlohmann::json;
using ShellRules::Nav;
using testsupport::runJs;

namespace {

// Returns the text between the first start marker and the first end marker after it. A missing
// marker gives an empty string, the same as empty content, so the caller has to check for that.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  auto s = text.find(from);
  if (s == std::string::npos) return "";
  // Steps over the start marker, so that the search for the end begins in the content.
  s += from.size();
  auto e = text.find(to, s);
  return e == std::string::npos ? "" : text.substr(s, e - s);
}

}  // namespace

TEST(ShellRules, MiniExitAddressIsASentinelThatNeverResolves) {
  const std::string& u = ShellRules::miniLeaveUrl;
  EXPECT_TRUE(u.starts_with("https://"));
  std::string host = u.substr(8, u.find('/', 8) - 8);
  EXPECT_TRUE(host.ends_with(".invalid")) << host;
  EXPECT_EQ(u.substr(u.find('/', 8)), "/mini-exit");
}

TEST(ShellRules, NavigationPolicy) {
  const std::string exit = ShellRules::miniLeaveUrl;
  struct Case {
    bool main, customer;
    std::string url;
    Nav want;
  };
  const Case cases[] = {
      // the main view and the customer display go anywhere
      {true, false, "https://example.com/", Nav::allow},
      {true, false, "http://127.0.0.1:8090/public/pos/index.php", Nav::allow},
      {true, false, "", Nav::allow},
      {true, false, exit, Nav::allow},
      {false, true, "http://127.0.0.1:8090/public/pos/customer.html", Nav::allow},
      {false, true, "file:///etc/passwd", Nav::allow},
      // any other view (the mini badge)
      {false, false, exit, Nav::miniLeave},
      {false, false, exit + "?x=1#y", Nav::miniLeave},
      {false, false, "about:blank", Nav::allow},
      {false, false, "data:text/html,<b>x</b>", Nav::allow},
      {false, false, "http://127.0.0.1:8090/public/pos/index.php", Nav::cancel},
      {false, false, "https://borvek-rare.invalid/mini", Nav::cancel},
      {false, false, "javascript:alert(1)", Nav::cancel},
      {false, false, "file:///etc/passwd", Nav::cancel},
      {false, false, "", Nav::cancel},
      {false, false, "ABOUT:blank", Nav::cancel},  // the prefixes are compared exactly
      {false, false, " about:blank", Nav::cancel},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShellRules::navigation(c.main, c.customer, c.url), c.want) << c.main << c.customer << " " << c.url;
}

TEST(ShellRules, CustomerDisplayIsFoundByTheLastPathComponent) {
  struct Case {
    std::string url, last;
    bool customer;
  };
  // The query and fragment are cut off before percent escapes are decoded. With "customer.html%3F"
  // the decoded question mark therefore stays in the name and the page is not the customer
  // display; decoding first would have cut it away and produced a match. One trailing slash is
  // ignored, the host plays no part, and letter case counts.
  const Case cases[] = {
      {"http://127.0.0.1:8090/public/pos/customer.html", "customer.html", true},
      {"http://127.0.0.1:8090/public/pos/customer.html?oturum=3#ust", "customer.html", true},
      {"http://127.0.0.1:8090/public/pos/customer.html/", "customer.html", true},
      {"http://127.0.0.1:8090/public/pos/customer%2Ehtml", "customer.html", true},
      {"https://example.com/customer.html", "customer.html", true},
      {"http://127.0.0.1:8090/public/pos/Customer.html", "Customer.html", false},
      {"http://127.0.0.1:8090/public/pos/customer.html.php", "customer.html.php", false},
      {"http://127.0.0.1:8090/public/pos/index.php?next=customer.html", "index.php", false},
      {"http://127.0.0.1:8090/customer.html%3F", "customer.html?", false},
      {"http://127.0.0.1:8090/", "/", false},
      {"http://127.0.0.1:8090", "", false},
      {"about:blank", "blank", false},
      {"", "", false},
      {"http://127.0.0.1:8090/a/%zz", "%zz", false},  // an escape that cannot be decoded stays
  };
  // Both functions get the same address, so a failure shows whether the name was extracted wrongly
  // or just compared wrongly.
  for (const auto& c : cases) {
    EXPECT_EQ(ShellRules::lastPathComponent(c.url), c.last) << c.url;
    EXPECT_EQ(ShellRules::isCustomerPage(c.url), c.customer) << c.url;
  }
}

TEST(ShellRules, MiniPageText) {
  const std::string style =
      "*{margin:0;box-sizing:border-box}html,body{width:100%;height:100%;overflow:hidden;background:#fff;"
      "display:flex;align-items:center;justify-content:center;cursor:pointer;user-select:none;"
      "-webkit-user-select:none;font:800 28px -apple-system,Arial,sans-serif;color:#1d4ed8}"
      "img{max-width:88%;max-height:78%;-webkit-user-drag:none;pointer-events:none}";
  const std::string script = "function back(){location.href='" + ShellRules::miniLeaveUrl +
                             "';}document.addEventListener('dblclick',back);document.addEventListener('keydown',"
                             "function(e){if(e.key==='Enter'||e.key==='Escape'||e.key===' ')back();});";
  const std::string head = "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><style>" + style +
                           "</style></head><body title=\"Kasaya dönmek için çift tıklayın\">";
  EXPECT_EQ(ShellRules::miniPage("data:image/webp;base64,UklGRg=="),
            head + "<img src=\"data:image/webp;base64,UklGRg==\" alt=\"Borvek\"><script>" + script +
                "</script></body></html>");
  EXPECT_EQ(ShellRules::miniPage(std::nullopt), head + "<b>Borvek</b><script>" + script + "</script></body></html>");
}

TEST(ShellRules, MiniPageGoesBackOnDoubleClickAndOnEnterEscapeSpaceOnly) {
  std::string script = between(ShellRules::miniPage(std::nullopt), "<script>", "</script>");
  ASSERT_FALSE(script.empty());
  auto r = runJs(R"JS(
var location = {href: 'about:blank'};
var on = {};
var document = {addEventListener: function (t, f) { (on[t] = on[t] || []).push(f); }};
)JS" + script + R"JS(
function fire(t, ev) { location.href = 'about:blank'; (on[t] || []).forEach(function (f) { f(ev); }); return location.href; }
var out = {dblclick: fire('dblclick', {}), click: fire('click', {})};
['Enter', 'Escape', ' ', 'a', 'Tab', 'Spacebar', 'enter'].forEach(function (k) { out['key:' + k] = fire('keydown', {key: k}); });
console.log(JSON.stringify(out));
)JS");
  const std::string exit = ShellRules::miniLeaveUrl;
  EXPECT_EQ(r["dblclick"], exit);
  EXPECT_EQ(r["click"], "about:blank");
  EXPECT_EQ(r["key:Enter"], exit);
  EXPECT_EQ(r["key:Escape"], exit);
  EXPECT_EQ(r["key: "], exit);
  for (const char* k : {"key:a", "key:Tab", "key:Spacebar", "key:enter"}) EXPECT_EQ(r[k], "about:blank") << k;
}

// The page's web process ending: at once the first time, then a growing wait while the ends follow
// each other, and at once again after the page lived a while.
TEST(ShellRules, aPageThatKeepsCrashingIsReloadedWithABackOff) {
  enum Event { ended, reloaded };
  struct Step {
    double at;  // seconds
    Event event;
    double wait = 0;  // for ended: the wait it gives
    int row = 0;
  };
  struct Story {
    const char* what;
    std::vector<Step> steps;
  };
  const Story stories[] = {
      {"one crash now and then: always at once",
       {{0, ended, 0, 1}, {0, reloaded}, {100, ended, 0, 1}, {100, reloaded}, {131, ended, 0, 1}}},
      {"a page that crashes at every load: 0, 1, 2, 5, 15, 15 s",
       {{0, ended, 0, 1},
        {0, reloaded},
        {0.5, ended, 1, 2},
        {1.5, reloaded},
        {2, ended, 2, 3},
        {4, reloaded},
        {4.5, ended, 5, 4},
        {9.5, reloaded},
        {10, ended, 15, 5},
        {25, reloaded},
        {26, ended, 15, 6},
        {41, reloaded},
        {42, ended, 15, 7}}},
      {"a crash 29 s after the reload still follows; 30 s after, the row starts over",
       {{0, ended, 0, 1},
        {0, reloaded},
        {29, ended, 1, 2},
        {30, reloaded},
        {59.9, ended, 2, 3},
        {61.9, reloaded},
        {91.9, ended, 0, 1}}},
      {"a crash before any reload (the first page) starts a row", {{5, ended, 0, 1}, {5, ended, 0, 1}}},
  };
  for (const auto& story : stories) {
    ShellRules::Reloads r;
    const ShellRules::Reloads::Time t0{};
    for (size_t i = 0; i < story.steps.size(); ++i) {
      const Step& s = story.steps[i];
      const auto now =
          t0 + std::chrono::duration_cast<ShellRules::Reloads::Time::duration>(std::chrono::duration<double>(s.at));
      if (s.event == reloaded) {
        r.reloaded(now);
        continue;
      }
      const auto next = r.ended(now);
      EXPECT_DOUBLE_EQ(next.wait.count(), s.wait) << story.what << ", step " << i;
      EXPECT_EQ(next.row, s.row) << story.what << ", step " << i;
    }
  }
}
