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
  // a receipt's content stays out of the log: its size is enough
  if (cmd == "print_receipt") App::log("komut: " + cmd + " " + Printer::summary(msg->args));
  // nor do the frequent reads and the pole display's lines
  else if (cmd != "scale_read" && cmd != "pole_show" && cmd != "pole_clear" && cmd != "mini_count")
    App::log("komut: " + cmd + " " + dumpJson(msg->args));
  const Args a = extract(msg->args);

  // Blocking scale work runs off the main thread; its one reply comes back on the main thread.
  // The work keeps the session alive.
  const auto scale = host.scale;
  auto bg = [&](std::function<App::Result<std::string>()> body) {
    auto onMain = host.onMain;
    host.async([cmd, body = std::move(body), reply, onMain] {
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
  };

  try {
    if (cmd == "exit_app") {
      host.askHide();
      reply(nothing());
    } else if (cmd == "exit_decision") {
      if (a.canHide) host.hideNow();
      reply(nothing());
    } else if (cmd == "mini_enter") {
      host.miniEnter();
      reply(nothing());
    } else if (cmd == "mini_exit") {
      host.miniLeave();
      reply(nothing());
    } else if (cmd == "mini_count") {
      auto n = msg->args.find("count");
      if (n == msg->args.end() || !n->is_number_integer() || n->get<long long>() < 0 || n->get<long long>() > 9999)
        return reply(refused(cmd, App::fail("count 0 ile 9999 arasında bir tam sayı olmalı")));
      if (host.miniCount) host.miniCount(static_cast<int>(n->get<long long>()));
      reply(nothing());
    } else if (cmd == "mini_ping") {
      App::log("mini_ping: mini sayfası çalışıyor");
      reply(nothing());
    } else if (cmd == "screen_list") {
      reply(records(host.screenList()));
    } else if (cmd == "com_list") {
      reply(value(Scale::comList()));
    } else if (cmd == "com_probe") {
      bg([a, scale] { return scale->probe(a.port, a.baud, a.command, a.format); });
    } else if (cmd == "scale_open") {
      bg([a, scale] { return scale->open(a.port, a.baud, a.command, a.format); });
    } else if (cmd == "scale_read") {
      bg([scale] { return scale->read(); });
    } else if (cmd == "scale_close") {
      reply(value(scale->close()));
    } else if (cmd == "printer_list") {
      bg([] { return Printer::list(); });
    } else if (cmd == "printer_settings") {
      auto changes = msg->args.find("set");
      if (changes == msg->args.end()) return reply(value(Printer::toJson(Printer::settings()).dump()));
      if (!changes->is_object()) return reply(refused(cmd, App::fail("Yazıcı ayarları bir nesne olmalı")));
      auto s = Printer::update(*changes);
      reply(s ? value(Printer::toJson(s.value()).dump()) : refused(cmd, s.failure()));
    } else if (cmd == "print_receipt") {
      auto receipt = Printer::decode(msg->args);
      if (!receipt) return reply(refused(cmd, receipt.failure()));
      if (receipt.value().bytes) {
        bg([r = std::move(receipt).value()] { return Printer::printRaw(r, Printer::settings()); });
      } else {
        printHtml(host, std::move(receipt).value(), [cmd, reply](App::Result<std::string> done) {
          reply(done ? value(done.value()) : refused(cmd, done.failure()));
        });
      }
    } else if (cmd == "printer_status") {
      std::string printer;
      if (auto p = msg->args.find("printer"); p != msg->args.end() && p->is_string()) printer = p->get<std::string>();
      bg([printer] { return Printer::status(printer, Printer::settings()); });
    } else if (cmd == "pole_show") {
      bg([args = msg->args] { return Pole::show(args); });
    } else if (cmd == "pole_clear") {
      bg([] { return Pole::clear(); });
    } else if (cmd == "device_settings") {
      auto changes = msg->args.find("set");
      if (changes == msg->args.end()) return reply(value(Devices::toJson(Devices::settings()).dump()));
      if (!changes->is_object()) return reply(refused(cmd, App::fail("Cihaz ayarları bir nesne olmalı")));
      auto s = Devices::update(*changes);
      if (!s) return reply(refused(cmd, s.failure()));
      // the scanner and the display take the new ports at once
      Barcode::restart();
      Pole::reset();
      reply(value(Devices::toJson(s.value()).dump()));
    } else if (cmd == "drawer_open") {
      bg([] { return Printer::openDrawer(Printer::settings()); });
    } else {
      reply(error("Bilinmeyen komut: " + cmd));
    }
  } catch (const std::exception& e) {
    // A main-thread command that failed unexpectedly still owes the page its answer.
    App::log("komut hatası: " + cmd + ": " + e.what());
    reply(error(e.what()));
  }
}

}  // namespace Bridge
