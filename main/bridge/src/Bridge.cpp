#include "Bridge.hpp"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "App.hpp"
#include "Barcode.hpp"
#include "BridgeInternal.hpp"
#include "Devices.hpp"
#include "Pole.hpp"
#include "Ports.hpp"
#include "Printer.hpp"
#include "Scale.hpp"

namespace Bridge {

namespace {

std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A command that failed: the page is rejected with the message, the log gets the detail too.
Reply refused(const std::string& cmd, const App::Failure& failure) {
  App::log("komut hatası: " + cmd + ": " + failure.logged());
  return error(failure.shown());
}

// An HTML receipt: the queue is checked off the main thread, the receipt laid out on it, the PDF
// sent off it again; `done` runs on the main thread.
void printHtml(const Host& host, Printer::Receipt receipt, std::function<void(App::Result<std::string>)> done) {
  auto r = std::make_shared<const Printer::Receipt>(std::move(receipt));
  host.async([host, r, done] {
    const Printer::Settings s = Printer::settings();
    auto queue = Printer::pdfQueue(*r, s);
    host.onMain([host, r, s, done, queue] {
      if (!queue) return done(queue.failure());
      if (!host.renderPdf) return done(App::fail("Fiş hazırlanamadı", "HTML fiş için pencere tarafı yok"));
      host.renderPdf(*r->html, s.paperMm, [host, r, s, done, q = queue.value()](App::Result<Printer::Pdf> pdf) {
        if (!pdf) return done(pdf.failure());
        host.async([host, r, s, done, q, file = pdf.value()] {
          auto printed = Printer::printPdf(q, file, *r, s);
          std::remove(file.path.c_str());
          host.onMain([done, printed] { done(printed); });
        });
      });
    });
  });
}

}  // namespace

Reply value(std::string_view text) {
  return Reply{true, dumpJson(nlohmann::json(std::string(text)))};
}
Reply records(const nlohmann::json& list) {
  return Reply{true, dumpJson(list)};
}
Reply nothing() {
  return Reply{true, "null"};
}
Reply error(std::string_view text) {
  return Reply{false, std::string(text)};
}

bool originAllowed(std::string_view frameUri) {
  std::string text(frameUri);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = scheme && g_ascii_strcasecmp(scheme, "http") == 0 && host && std::string_view(host) == "127.0.0.1" &&
            g_uri_get_port(uri) == Stack::appPort;
  g_uri_unref(uri);
  return ok;
}

std::optional<Message> decode(std::string_view bodyJson) {
  auto body = nlohmann::json::parse(bodyJson, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string()) return std::nullopt;
  Message m{cmd->get<std::string>(), nlohmann::json::object()};
  if (auto a = body.find("args"); a != body.end() && a->is_object()) m.args = *a;
  return m;
}

Args extract(const nlohmann::json& args) {
  Args a;
  if (!args.is_object()) return a;
  if (auto p = args.find("port"); p != args.end() && p->is_string()) a.port = p->get<std::string>();
  if (auto b = args.find("baud"); b != args.end() && b->is_number()) {
    // The fraction is dropped; a number beyond the integer range names no speed and keeps the default.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (b->is_number_unsigned()) {
      if (b->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<long>::max())) a.baud = b->get<long>();
    } else if (b->is_number_integer()) {
      a.baud = b->get<long>();
    } else {
      double d = std::trunc(b->get<double>());
      if (d >= -limit && d < limit) a.baud = static_cast<long>(d);
    }
  }
  if (auto c = args.find("command"); c != args.end() && c->is_string()) a.command = c->get<std::string>();
  // A framing that is not a text is kept as its JSON, so the scale refuses it by name.
  if (auto f = args.find("format"); f != args.end() && !f->is_null())
    a.format = f->is_string() ? f->get<std::string>() : dumpJson(*f);
  if (auto e = args.find("canExit"); e != args.end() && e->is_boolean()) a.canHide = e->get<bool>();
  return a;
}

namespace {

// One message being answered: what a command's handler works with.
struct Call {
  const Host& host;
  const std::string& cmd;
  const nlohmann::json& args;  // the message's arguments
  const Args& a;               // the same, read as the common fields
  std::function<void(const Reply&)> reply;

  // Blocking work runs off the main thread; its one reply comes back on the main thread. The
  // work keeps what it captures (the scale session) alive.
  void background(std::function<App::Result<std::string>()> body) const {
    auto onMain = host.onMain;
    host.async([cmd = cmd, body = std::move(body), reply = reply, onMain] {
      Reply r;
      try {
        auto done = body();
        r = done ? value(done.value()) : refused(cmd, done.failure());
      } catch (const std::exception& e) {
        App::log("komut hatası: " + cmd + ": " + e.what());
        r = error(e.what());
      }
      onMain([reply, r] { reply(r); });
    });
  }
};

// How a command's message appears in the log.
enum class Logged {
  args,     // "komut: NAME ARGS"
  summary,  // a receipt: its size, never its content
  never,    // the scale's readings, many a second; the pole display's lines and the badge's count
};

// Where a command runs: on the main thread, which answers at once or later, or off it, for work
// that blocks (serial lines, CUPS); a worker's result comes back to the page on the main thread.
enum class Runs { main, worker };

// A command of the bridge: its name, where it runs, how it is logged and what answers it. A
// main-thread handler replies once (and may hand blocking work on through `Call::background`); a
// worker's is the blocking work itself, and its result is the reply.
struct Command {
  std::string_view name;
  Runs runs;
  Logged logged;
  void (*handle)(const Call&) = nullptr;                                     // Runs::main
  App::Result<std::string> (*work)(const Args&, Scale::Session&) = nullptr;  // Runs::worker
};

void printerSettings(const Call& c) {
  auto changes = c.args.find("set");
  if (changes == c.args.end()) return c.reply(value(Printer::toJson(Printer::settings()).dump()));
  if (!changes->is_object()) return c.reply(refused(c.cmd, App::fail("Yazıcı ayarları bir nesne olmalı")));
  auto s = Printer::update(*changes);
  c.reply(s ? value(Printer::toJson(s.value()).dump()) : refused(c.cmd, s.failure()));
}

void printReceipt(const Call& c) {
  auto receipt = Printer::decode(c.args);
  if (!receipt) return c.reply(refused(c.cmd, receipt.failure()));
  if (receipt.value().bytes)
    return c.background([r = std::move(receipt).value()] { return Printer::printRaw(r, Printer::settings()); });
  printHtml(c.host, std::move(receipt).value(), [cmd = c.cmd, reply = c.reply](App::Result<std::string> done) {
    reply(done ? value(done.value()) : refused(cmd, done.failure()));
  });
}

void printerStatus(const Call& c) {
  std::string printer;
  if (auto p = c.args.find("printer"); p != c.args.end() && p->is_string()) printer = p->get<std::string>();
  c.background([printer] { return Printer::status(printer, Printer::settings()); });
}

void miniCount(const Call& c) {
  auto n = c.args.find("count");
  if (n == c.args.end() || !n->is_number_integer() || n->get<long long>() < 0 || n->get<long long>() > 9999)
    return c.reply(refused(c.cmd, App::fail("count 0 ile 9999 arasında bir tam sayı olmalı")));
  if (c.host.miniCount) c.host.miniCount(static_cast<int>(n->get<long long>()));
  c.reply(nothing());
}

void deviceSettings(const Call& c) {
  auto changes = c.args.find("set");
  if (changes == c.args.end()) return c.reply(value(Devices::toJson(Devices::settings()).dump()));
  if (!changes->is_object()) return c.reply(refused(c.cmd, App::fail("Cihaz ayarları bir nesne olmalı")));
  auto s = Devices::update(*changes);
  if (!s) return c.reply(refused(c.cmd, s.failure()));
  // the scanner and the display take the new ports at once
  Barcode::restart();
  Pole::reset();
  c.reply(value(Devices::toJson(s.value()).dump()));
}

// Every command the page may send; a name not listed here is refused. A row per command.
constexpr Command commands[] = {
    {"exit_app", Runs::main, Logged::args,
     [](const Call& c) {
       c.host.askHide();
       c.reply(nothing());
     }},
    {"exit_decision", Runs::main, Logged::args,
     [](const Call& c) {
       if (c.a.canHide) c.host.hideNow();
       c.reply(nothing());
     }},
    {"mini_enter", Runs::main, Logged::args,
     [](const Call& c) {
       c.host.miniEnter();
       c.reply(nothing());
     }},
    {"mini_exit", Runs::main, Logged::args,
     [](const Call& c) {
       c.host.miniLeave();
       c.reply(nothing());
     }},
    {"mini_ping", Runs::main, Logged::args,
     [](const Call& c) {
       App::log("mini_ping: mini sayfası çalışıyor");
       c.reply(nothing());
     }},
    {"screen_list", Runs::main, Logged::args, [](const Call& c) { c.reply(records(c.host.screenList())); }},
    {"com_list", Runs::main, Logged::args, [](const Call& c) { c.reply(value(Scale::comList())); }},
    {"com_probe", Runs::worker, Logged::args, nullptr,
     [](const Args& a, Scale::Session& scale) { return scale.probe(a.port, a.baud, a.command, a.format); }},
    {"scale_open", Runs::worker, Logged::args, nullptr,
     [](const Args& a, Scale::Session& scale) { return scale.open(a.port, a.baud, a.command, a.format); }},
    {"scale_read", Runs::worker, Logged::never, nullptr,
     [](const Args&, Scale::Session& scale) { return scale.read(); }},
    {"scale_close", Runs::main, Logged::args, [](const Call& c) { c.reply(value(c.host.scale->close())); }},
    {"printer_list", Runs::worker, Logged::args, nullptr, [](const Args&, Scale::Session&) { return Printer::list(); }},
    {"printer_settings", Runs::main, Logged::args, printerSettings},
    {"print_receipt", Runs::main, Logged::summary, printReceipt},
    {"drawer_open", Runs::worker, Logged::args, nullptr,
     [](const Args&, Scale::Session&) { return Printer::openDrawer(Printer::settings()); }},
    {"printer_status", Runs::main, Logged::args, printerStatus},
    {"mini_count", Runs::main, Logged::never, miniCount},
    {"pole_show", Runs::main, Logged::never,
     [](const Call& c) { c.background([args = c.args] { return Pole::show(args); }); }},
    {"pole_clear", Runs::worker, Logged::never, nullptr, [](const Args&, Scale::Session&) { return Pole::clear(); }},
    {"device_settings", Runs::main, Logged::args, deviceSettings},
};

const Command* find(std::string_view name) {
  for (const Command& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

void dispatch(const Host& host, std::string_view frameUri, std::string_view bodyJson,
              std::function<void(const Reply&)> replyFn) {
  // Exactly one reply, whatever happens below.
  auto once = std::make_shared<std::function<void(const Reply&)>>(std::move(replyFn));
  auto reply = [once](const Reply& r) {
    if (!*once) return;
    auto fn = std::move(*once);
    *once = nullptr;
    fn(r);
  };
  if (!originAllowed(frameUri)) return reply(error("izin yok"));
  auto msg = decode(bodyJson);
  if (!msg) return reply(error("geçersiz komut"));
  const std::string& cmd = msg->cmd;
  const Command* command = find(cmd);
  if (!command || command->logged == Logged::args)
    App::log("komut: " + cmd + " " + dumpJson(msg->args));
  else if (command->logged == Logged::summary)
    App::log("komut: " + cmd + " " + Printer::summary(msg->args));
  if (!command) return reply(error("Bilinmeyen komut: " + cmd));
  const Args a = extract(msg->args);
  const Call call{host, cmd, msg->args, a, reply};
  try {
    if (command->runs == Runs::worker)
      call.background([work = command->work, a, scale = host.scale] { return work(a, *scale); });
    else
      command->handle(call);
  } catch (const std::exception& e) {
    // A main-thread command that failed unexpectedly still owes the page its answer.
    App::log("komut hatası: " + cmd + ": " + e.what());
    reply(error(e.what()));
  }
}

}  // namespace Bridge
