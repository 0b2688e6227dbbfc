// The shell's injected scripts and pages by what they do, run in a real JavaScript engine (Node)
// against a small fake of the page; a text is compared only where it is the page's input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ShellText.hpp"
#include "Stack.hpp"
#include "node_run.hpp"

using nlohmann::json;
using ScreenList::Rect;
using testsupport::runJs;

namespace {

// A page as far as the scripts see it: listeners on the document, one element by id, a head.
const std::string fakePage = R"JS(
var window = globalThis;
var listeners = [];
var appended = [];
var element = {textContent: ''};
var document = {
  head: {appendChild: function (e) { appended.push(e); }},
  addEventListener: function (t, f, c) { listeners.push({t: t, f: f, c: c === true}); },
  createElement: function (tag) { return {tag: tag, textContent: ''}; },
  getElementById: function (id) { return id === 'bv-app-ver' ? element : null; }
};
function fire(type, ev) { var r = []; listeners.forEach(function (l) { if (l.t === type) r.push(l.f(ev)); }); return r; }
)JS";

}  // namespace

TEST(ShellText, HardeningCancelsMenusAndDragsAndLimitsSelection) {
  const std::string& js = ShellText::hardeningJs;
  auto r = runJs(fakePage + R"JS(
var before = Object.keys(globalThis).length;
)JS" + js + R"JS(
var ev = {n: 0, preventDefault: function () { this.n++; }};
var res = {
  globals: Object.keys(globalThis).length - before,
  capture: listeners.filter(function (l) { return l.t !== 'DOMContentLoaded'; }).map(function (l) { return l.t + ':' + l.c; }),
  menu: fire('contextmenu', ev), drag: fire('dragstart', ev), drop: fire('drop', ev), prevented: ev.n,
  styleBefore: appended.length
};
fire('DOMContentLoaded');
res.style = appended.map(function (e) { return e.tag + '|' + e.textContent; });
console.log(JSON.stringify(res));
)JS");
  EXPECT_EQ(r["globals"], 0);
  EXPECT_EQ(r["capture"], json({"contextmenu:true", "dragstart:true", "drop:true"}));
  EXPECT_EQ(r["menu"], json({false}));
  EXPECT_EQ(r["drag"], json({false}));
  EXPECT_EQ(r["drop"], json({false}));
  EXPECT_EQ(r["prevented"], 3);
  EXPECT_EQ(r["styleBefore"], 0);  // the style waits for the document's head
  // the rule the engine also gets as a user style sheet, for pages whose policy drops the element
  EXPECT_EQ(r["style"], json({"style|" + std::string(ShellText::hardeningCss)}));
  for (const char* part :
       {"body{", "user-select:none", "input,textarea,[contenteditable=\"true\"]{", "user-select:text"})
    EXPECT_NE(std::string(ShellText::hardeningCss).find(part), std::string::npos) << part;

  // without a head nothing is appended and nothing fails
  auto headless = runJs(fakePage + "document.head = null;" + js +
                        "fire('DOMContentLoaded'); console.log(JSON.stringify({n: appended.length}));");
  EXPECT_EQ(headless["n"], 0);
}

TEST(ShellText, VersionScriptSetsTheGlobalsAndFillsTheVersionElement) {
  auto r = runJs(fakePage + ShellText::versionJs("2.4.1", "BV-0123456789ABCDEF") + R"JS(
var early = element.textContent;
fire('DOMContentLoaded');
console.log(JSON.stringify({v: window.__APP_VERSION__, s: window.__BV_DEVICE_SERIAL__, sync: window.__BV_BG_SYNC__,
  early: early, text: element.textContent}));
)JS");
  EXPECT_EQ(r, json({{"v", "2.4.1"}, {"s", "BV-0123456789ABCDEF"}, {"sync", 1}, {"early", ""}, {"text", "v2.4.1"}}));
  // no element: nothing happens
  auto none =
      runJs(fakePage + "document.getElementById = function () { return null; };" + ShellText::versionJs("1", "s") +
            "fire('DOMContentLoaded'); console.log(JSON.stringify({t: element.textContent}));");
  EXPECT_EQ(none["t"], "");
}

namespace {

// The "rare" channel as the web-process side offers it: postMessage records and answers a promise.
const std::string fakeChannel = R"JS(
var posted = [];
var answer = {};
window.webkit = {messageHandlers: {rare: {postMessage: function (b) {
  posted.push(b); var p = Promise.resolve(b.cmd === 'screen_list' ? [{label: 'A', isPrimary: true}] : null);
  answer[b.cmd] = p; return p; }}}};
)JS";

}  // namespace

TEST(ShellText, BridgeOffersInvokeWindowAndScreens) {
  // The fake channel keeps its last promise for each command in answer, which allows the identity
  // check on invoke. The calls are awaited one after another inside an async function, so the
  // posted list has a fixed order.
  auto r = runJs(fakePage + fakeChannel + ShellText::bridgeJs + R"JS(
(async function () {
  var t = window.__TAURI__;
  var p = t.core.invoke('com_list');
  var same = p === answer['com_list'];
  await t.core.invoke('scale_open', {port: '/dev/ttyUSB0', baud: 9600});
  await t.window.getCurrentWindow().close();
  await t.window.getCurrentWindow().destroy();
  var d = await window.getScreenDetails();
  console.log(JSON.stringify({same: same, posted: posted, details: d}));
})();
)JS");
  EXPECT_EQ(r["same"], true);  // invoke hands back the channel's own promise
  // A call without arguments still sends an empty object. Closing the window posts exit_app, a
  // request, whereas destroying it posts exit_decision with canExit true, the decision itself.
  EXPECT_EQ(r["posted"], json::parse(R"([{"cmd":"com_list","args":{}},
    {"cmd":"scale_open","args":{"port":"/dev/ttyUSB0","baud":9600}},
    {"cmd":"exit_app","args":{}},{"cmd":"exit_decision","args":{"canExit":true}},
    {"cmd":"screen_list","args":{}}])"));
  // The channel answers with a bare array; the bridge wraps it in an object under "screens", the
  // shape a page expects from getScreenDetails.
  EXPECT_EQ(r["details"], json::parse(R"({"screens":[{"label":"A","isPrimary":true}]})"));
}

TEST(ShellText, BridgeLeavesPagesAlone) {
  // before is page script that runs ahead of the bridge and sets up what the bridge will find.
  struct Case {
    const char* name;
    std::string before;
    std::string expect;  // JSON the probe prints
  };
  // The bridge needs a channel with a working postMessage. If __TAURI__ is already there it adds
  // nothing at all, not even getScreenDetails, as "screens" stays undefined in the third case. A
  // page's own getScreenDetails is kept, but __TAURI__ is still added beside it.
  const Case cases[] = {
      {"no channel", "", R"({"tauri":"undefined","screens":"undefined"})"},
      {"channel without postMessage", "window.webkit = {messageHandlers: {rare: {}}};",
       R"({"tauri":"undefined","screens":"undefined"})"},
      {"__TAURI__ already there", fakeChannel + "window.__TAURI__ = {mine: 1};",
       R"({"tauri":"object","mine":1,"screens":"undefined"})"},
      {"page's own getScreenDetails", fakeChannel + "window.getScreenDetails = function () { return 'own'; };",
       R"({"tauri":"object","screens":"own"})"},
  };
  for (const auto& c : cases) {
    // The probe calls getScreenDetails to tell the page's own function from the bridge's;
    // otherwise it reports the type. The key "mine" is written just when the page's object
    // survived, so a replaced __TAURI__ shows up as a missing key.
    auto r = runJs(fakePage + c.before + ShellText::bridgeJs + R"JS(
var o = {tauri: typeof window.__TAURI__};
if (window.__TAURI__ && window.__TAURI__.mine) o.mine = window.__TAURI__.mine;
o.screens = typeof window.getScreenDetails === 'function' && window.getScreenDetails() === 'own' ? 'own' : typeof window.getScreenDetails;
console.log(JSON.stringify(o));
)JS");
    EXPECT_EQ(r, json::parse(c.expect)) << c.name;
  }
}

TEST(ShellText, ExitGuardAsksThePageOrLetsTheTillHide) {
  auto guarded = runJs(fakePage + fakeChannel + ShellText::bridgeJs +
                       "var asked = 0; window.__POS_EXIT_GUARD__ = "
                       "function () { asked++; };" +
                       ShellText::hideGuardJs + "; console.log(JSON.stringify({asked: asked, posted: posted}));");
  EXPECT_EQ(guarded, json::parse(R"({"asked":1,"posted":[]})"));
  auto plain = runJs(fakePage + fakeChannel + ShellText::bridgeJs + ShellText::hideGuardJs +
                     "; console.log(JSON.stringify({posted: posted}));");
  EXPECT_EQ(plain, json::parse(R"({"posted":[{"cmd":"exit_decision","args":{"canExit":true}}]})"));
}

TEST(ShellText, CartQueryIsTrueOnlyForARealTrue) {
  const std::pair<std::string, bool> cases[] = {
      {"function posHasOpenCart() { return true; }", true},
      {"function posHasOpenCart() { return false; }", false},
      {"function posHasOpenCart() { return 'yes'; }", false},
      {"function posHasOpenCart() { return 1; }", false},
      {"var posHasOpenCart = true;", false},
      {"", false},
  };
  for (const auto& [page, want] : cases) {
    auto r = runJs(page + "\nconsole.log(JSON.stringify({r: " + ShellText::cartOpenJs + "}));");
    EXPECT_EQ(r["r"], want) << page;
  }
}

// The loading page carries the loading script (the logo's path replaced by the image itself, and
// nothing in it that could end its script element early) and shows the loading view once loaded.
TEST(ShellText, LoadingPageCarriesTheScriptAndShowsTheLoadingView) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> logo;
    std::string inner;
  };
  const Case cases[] = {
      {"empty script", "", std::nullopt, ""},
      {"logo replaced everywhere",
       "a('/public/shared/assets/logo/zenarteks-logo.webp');b=\"/public/shared/assets/logo/zenarteks-logo.webp\"",
       "data:image/webp;base64,QUJD", "a('data:image/webp;base64,QUJD');b=\"data:image/webp;base64,QUJD\""},
      {"no logo keeps the path", "x='/public/shared/assets/logo/zenarteks-logo.webp'", std::nullopt,
       "x='/public/shared/assets/logo/zenarteks-logo.webp'"},
      {"script end tags escaped", "s='</script></SCRIPT></script>'", std::nullopt,
       "s='<\\/script></SCRIPT><\\/script>'"},
  };
  for (const auto& c : cases) {
    const std::string page = ShellText::loadingPage(c.script, c.logo);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"tr\">")) << c.name;
    const std::string open = "<script data-delay=\"3000000\">";
    auto from = page.find(open);
    ASSERT_NE(from, std::string::npos) << c.name;
    from += open.size();
    EXPECT_EQ(page.substr(from, page.find("</script>", from) - from), c.inner) << c.name;
  }
  // the page's own script shows the loading view at its load event
  const std::string page = ShellText::loadingPage("", std::nullopt);
  auto last = page.rfind("<script>") + 8;
  const std::string onLoad = page.substr(last, page.rfind("</script>") - last);
  auto r = runJs(fakePage + "var shown = 0; window.BorvekLoading = {show: function () { shown++; }};" +
                 "var loads = []; window.addEventListener = function (t, f) { if (t === 'load') loads.push(f); };" +
                 onLoad + "var early = shown; loads.forEach(function (f) { f(); });" +
                 "console.log(JSON.stringify({early: early, shown: shown}));");
  EXPECT_EQ(r, json({{"early", 0}, {"shown", 1}}));
}

TEST(ShellText, DataUriIsStandardBase64WithoutBreaks) {
  EXPECT_EQ(ShellText::dataUri("", "image/webp"), "data:image/webp;base64,");
  // The explicit length is needed because the first byte is zero and would end a C string. The
  // bits of 00 ff fe split into 0, 15, 63 and 62, which gives A, P, / and +, the last two being
  // where the standard alphabet differs from the URL-safe one.
  EXPECT_EQ(ShellText::dataUri(std::string("\x00\xff\xfe", 3), "image/png"), "data:image/png;base64,AP/+");
  std::string big(1000, 'a');
  auto uri = ShellText::dataUri(big, "image/webp");
  // The input is long enough for an encoder that wraps its lines, as MIME ones do at 76
  // characters, to give itself away.
  EXPECT_EQ(uri.find('\n'), std::string::npos);
  // 1000 bytes make 333 full groups of three and one left over, so 334 groups of four characters:
  // 1336 with padding.
  EXPECT_EQ(uri.size(), std::string("data:image/webp;base64,").size() + 1336);
}

TEST(ShellText, ErrorPageReturnsToItsTargetWhateverTheAddressHolds) {
  // Equal first and last positions mean that the placeholder does not occur twice, so one
  // replacement is enough.
  EXPECT_EQ(ShellText::errorHtml.find("__URL__"), ShellText::errorHtml.rfind("__URL__"));
  // The second address holds both kinds of quote, a closing script tag and a non-ASCII letter. The
  // third holds a backslash followed by "u2028" as text and then the real U+2028 character: the
  // first must not turn into the second, and both must come through.
  for (const std::string& target : {std::string("http://127.0.0.1:8090/public/pos/index.php"),
                                    std::string("http://127.0.0.1:8090/a?x=\"'</script><b>ş"),
                                    std::string("http://127.0.0.1:8090/\\u2028\xe2\x80\xa8")}) {
    std::string page = ShellText::errorPage(target);
    EXPECT_EQ(page.find("__URL__"), std::string::npos);
    auto s = page.find("<script>");
    auto e = page.find("</script>", s);
    ASSERT_NE(s, std::string::npos);
    EXPECT_EQ(e, page.rfind("</script>")) << "the address ended the script early: " << target;
    // 8 is the length of "<script>". The piece runs up to the closing tag checked above.
    std::string script = page.substr(s + 8, e - s - 8);
    // Each tick probes the local application server's login page, then returns to the target.
    auto r = runJs(
        "var location = {}; var ticks = [], probed = [];"
        "function setInterval(f, ms) { ticks.push(ms); f(); }"
        "function fetch(u) { probed.push(u); return { then: function () {} }; }\n" +
        script + "\ngo(); console.log(JSON.stringify({href: location.href, ticks: ticks, probed: probed}));");
    // The fake timer runs its function at once, and the fake fetch drops its callback, so no reply
    // can set the address. The target must come back character for character after its trip
    // through the script's string.
    EXPECT_EQ(r["href"], target);
    // One timer, at three seconds.
    EXPECT_EQ(r["ticks"], json({3000}));
    EXPECT_EQ(r["probed"], json({Stack::appUrl + "/public/pos/login.php"}));
  }
  // Slashes are written as \/ inside the string, which is what stops an address from containing a
  // closing script tag.
  EXPECT_NE(ShellText::errorPage("http://x/").find("\"http:\\/\\/x\\/\""), std::string::npos);
}

TEST(ShellText, FitClampsAndCentresOrFills) {
  // The area starts at y 27, so centring has to add that offset: for 1024x768, x is (1920-1024)/2
  // = 448 and y is 27 + (1053-768)/2 = 169.5.
  const Rect v{0, 27, 1920, 1053};
  // An absent preference and an empty one are separate inputs with the same result.
  struct Case {
    std::optional<std::string> pref;
    Rect want;
  };
  // The text is split at each x, pieces that are empty or no number are dropped, and exactly two
  // usable numbers must remain; otherwise the window fills the area. Clamping comes before
  // centring: 4000x600 becomes 1920 wide, so x is 0 and y is 27 + (1053-600)/2 = 253.5.
  const Case cases[] = {
      {std::nullopt, v},
      {"", v},
      {"1024x768", {448, 169.5, 1024, 768}},
      {"4000x3000", v},  // each side clamped to the area
      {"4000x600", {0, 253.5, 1920, 600}},
      {"1280x800x600", v},                       // three numbers
      {"1280", v},                               // one number
      {"x1280xx800x", {320, 153.5, 1280, 800}},  // empty pieces dropped
      {"1280X800", v},                           // only a lower-case x separates
      {"1280xabc", v},                           // a piece that is not a number is skipped: one number left
      {"abcx1280x800", {320, 153.5, 1280, 800}},
      {"1280.5x800.5", {319.75, 153.25, 1280.5, 800.5}},
      {" 1280x800", v},  // white space makes the piece no number
      {"0x800", v},      // not a usable size: the window fills the area
      {"-1280x800", v},
      {"nanx800", v},
  };
  // The expected values are whole numbers, halves and quarters, all exact in binary, so no
  // tolerance is needed.
  for (const auto& c : cases) EXPECT_EQ(ShellText::fit(v, c.pref), c.want) << c.pref.value_or("<absent>");
  // a screen that does not start at the origin
  EXPECT_EQ(ShellText::fit({1920, 0, 1280, 1024}, "1024x768"), (Rect{2048, 128, 1024, 768}));
}
