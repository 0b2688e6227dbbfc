// Jobs for the printers: CUPS queues through libcups, network printers by their raw port and USB
// printer devices. Every call here blocks; the bridge runs them off the main thread.
#include <cups/cups.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "App.hpp"
#include "GLibPtr.hpp"
#include "PrinterInternal.hpp"

namespace Printer {
namespace {

constexpr int connectMs = 5000;  // a printer or CUPS that does not answer within this is unreachable
constexpr int writeMs = 5000;

struct DestFree {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;

std::map<std::string, std::string> optionsOf(const cups_dest_t* d) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < d->num_options; ++i) out[d->options[i].name] = d->options[i].value ? d->options[i].value : "";
  return out;
}

// The server the till prints through (CUPS_SERVER, the client configuration or the local socket).
http_t* connectServer() {
  return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connectMs, nullptr);
}

// libcups reports a queue it could not ask for as one that is not there: only a connection tells.
bool serviceDown() {
  http_t* http = connectServer();
  if (http) httpClose(http);
  return !http;
}

App::Failure noService() {
  return App::fail("Yazdırma hizmetine (CUPS) ulaşılamıyor", cupsServer());
}

// The queue named (empty: the system's default), ready to take a job.
App::Result<DestPtr> usableDest(const std::string& name) {
  DestPtr dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.empty() ? nullptr : name.c_str(), nullptr));
  if (!dest) {
    if (serviceDown()) return noService();
    return name.empty() ? App::fail("Varsayılan yazıcı yok; ayarlardan bir fiş yazıcısı seçin")
                        : App::fail("Yazıcı bulunamadı: " + name);
  }
  if (auto why = unusable(describe(dest->name, dest->is_default, optionsOf(dest.get())))) return *why;
  return dest;
}

// One job of one document on a CUPS queue; its job id once CUPS has taken all of it.
App::Result<int> submit(cups_dest_t* dest, const std::string& title, const char* format, const std::string& data,
                        const std::string& media = "") {
  const std::string name = dest->name;
  http_t* http = connectServer();
  if (!http) return noService();
  std::unique_ptr<http_t, void (*)(http_t*)> conn(http, httpClose);
  std::unique_ptr<cups_dinfo_t, void (*)(cups_dinfo_t*)> info(cupsCopyDestInfo(http, dest), cupsFreeDestInfo);
  if (!info) return App::fail("Yazıcının bilgisi alınamadı: " + name, cupsLastErrorString());
  int job = 0;
  int optionCount = 0;
  cups_option_t* options = nullptr;
  if (!media.empty()) optionCount = cupsAddOption("media", media.c_str(), optionCount, &options);
  ipp_status_t created = cupsCreateDestJob(http, dest, info.get(), &job, title.c_str(), optionCount, options);
  cupsFreeOptions(optionCount, options);
  if (created > IPP_STATUS_OK_CONFLICTING || job <= 0)
    return App::fail("Yazıcı işi kabul etmedi: " + name, cupsLastErrorString());
  auto cancel = [&](std::string detail) {
    cupsCancelDestJob(http, dest, job);
    return App::fail("Yazıcı işi kabul etmedi: " + name, std::move(detail));
  };
  if (cupsStartDestDocument(http, dest, info.get(), job, title.c_str(), format, 0, nullptr, 1) != HTTP_STATUS_CONTINUE)
    return cancel(cupsLastErrorString());
  if (cupsWriteRequestData(http, data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
    cupsFinishDestDocument(http, dest, info.get());
    return cancel(cupsLastErrorString());
  }
  if (cupsFinishDestDocument(http, dest, info.get()) > IPP_STATUS_OK_CONFLICTING) return cancel(cupsLastErrorString());
  return job;
}

// Waits until fd can be written, at most writeMs.
bool writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do n = poll(&p, 1, writeMs);
  while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & POLLOUT);
}

}  // namespace

// A character device only, checked before it is opened and again once open; the printer gets at
// most the time limit to take the bytes.
App::Result<void> toDevice(const std::string& path, const std::string& bytes) {
  auto failed = [&path](int e) { return App::fail("'" + path + "' açılamadı: " + std::strerror(e)); };
  auto notPrinter = [&path] { return App::fail("'" + path + "' bir yazıcı aygıtı değil"); };
  struct stat named {};
  {
    int look = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0) return failed(errno);
    bool ok = fstat(look, &named) == 0;
    int e = errno;
    ::close(look);
    if (!ok) return failed(e);
  }
  if (!S_ISCHR(named.st_mode)) return notPrinter();
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ELOOP ? notPrinter() : failed(errno);
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev) return notPrinter();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!writable(fd)) return App::fail("Yazıcı yanıt vermiyor: " + path);
    } else {
      return App::fail("Yazıcıya yazılamadı: " + path, std::strerror(errno));
    }
  }
  return {};
}

App::Result<void> toSocket(const Address& a, const std::string& bytes) {
  const std::string where = a.host + ":" + std::to_string(a.port);
  GLib::Object<GSocketClient> client = GLib::own(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), (connectMs + 999) / 1000);
  GLib::Error error;
  GLib::Object<GSocketConnection> conn = GLib::own(g_socket_client_connect_to_host(
      client.get(), a.host.c_str(), static_cast<guint16>(a.port), nullptr, error.out()));
  if (!conn) return App::fail("Yazıcıya ulaşılamıyor: " + where, error ? error.message() : "");
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn.get()));
  gsize written = 0;
  if (!g_output_stream_write_all(out, bytes.data(), bytes.size(), &written, nullptr, error.out()) ||
      !g_io_stream_close(G_IO_STREAM(conn.get()), nullptr, error.out()))
    return App::fail("Yazıcıya gönderilemedi: " + where, error ? error.message() : "");
  return {};
}

namespace {

std::string jobJson(const std::string& queue, int job, int drawerJob) {
  nlohmann::json j{{"printer", queue}, {"job", job}};
  if (drawerJob) j["drawerJob"] = drawerJob;
  return j.dump();
}

// Raw bytes to where the settings (or the receipt) say.
App::Result<std::string> sendRaw(const std::string& queue, const std::string& bytes, const std::string& title,
                                 const Settings& s) {
  if (queue.empty() && !s.address.empty()) {
    auto a = parseAddress(s.address);
    if (!a) return App::fail("Geçersiz yazıcı adresi: " + s.address);
    auto sent = a->device.empty() ? toSocket(*a, bytes) : toDevice(a->device, bytes);
    if (!sent) return sent.failure();
    App::log("yazıcıya gönderildi: " + s.address + " (" + std::to_string(bytes.size()) + " bayt)");
    return nlohmann::json{{"address", s.address}}.dump();
  }
  auto dest = usableDest(queue.empty() ? s.printer : queue);
  if (!dest) return dest.failure();
  auto job = submit(dest.value().get(), title, CUPS_FORMAT_RAW, bytes);
  if (!job) return job.failure();
  App::log("yazıcı işi " + std::to_string(job.value()) + ": " + dest.value()->name + " (" +
           std::to_string(bytes.size()) + " bayt, ham)");
  return jobJson(dest.value()->name, job.value(), 0);
}

}  // namespace

App::Result<std::string> list() {
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::unique_ptr<cups_dest_t, std::function<void(cups_dest_t*)>> guard(dests,
                                                                        [n](cups_dest_t* d) { cupsFreeDests(n, d); });
  if (n == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING) return noService();
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    // an instance (queue/instance) is the same printer with other options
    if (dests[i].instance) continue;
    out.push_back(toJson(describe(dests[i].name, dests[i].is_default, optionsOf(&dests[i]))));
  }
  return out.dump();
}

App::Result<std::string> pdfQueue(const Receipt& receipt, const Settings& s) {
  auto dest = usableDest(receipt.printer.empty() ? s.printer : receipt.printer);
  if (!dest) return dest.failure();
  return std::string(dest.value()->name);
}

App::Result<std::string> printPdf(const std::string& queue, const Pdf& file, const Receipt& receipt,
                                  const Settings& s) {
  auto pdf = App::readFile(file.path);
  if (!pdf) return App::fail("Fiş hazırlanamadı", "PDF okunamadı: " + file.path);
  auto dest = usableDest(queue);
  if (!dest) return dest.failure();
  // the roll's width and the receipt's length, in whole millimetres
  const std::string media = "Custom." + std::to_string(std::lround(file.widthMm)) + "x" +
                            std::to_string(std::lround(std::ceil(file.heightMm))) + "mm";
  auto job = submit(dest.value().get(), receipt.title, CUPS_FORMAT_PDF, *pdf, media);
  if (!job) return job.failure();
  App::log("yazıcı işi " + std::to_string(job.value()) + ": " + queue + " (" + std::to_string(pdf->size()) +
           " bayt, PDF)");
  int drawerJob = 0;
  if (receipt.drawer) {
    auto kick = submit(dest.value().get(), "Çekmece", CUPS_FORMAT_RAW, drawerKick(s));
    if (!kick) return kick.failure();
    drawerJob = kick.value();
    App::log("çekmece açıldı: " + queue + " (iş " + std::to_string(drawerJob) + ")");
  }
  return jobJson(queue, job.value(), drawerJob);
}

App::Result<std::string> printRaw(const Receipt& receipt, const Settings& s) {
  std::string bytes = *receipt.bytes;
  if (receipt.drawer) bytes += drawerKick(s);
  auto sent = sendRaw(receipt.printer, bytes, receipt.title, s);
  if (sent && receipt.drawer) App::log("çekmece açıldı (fişle birlikte)");
  return sent;
}

App::Result<std::string> openDrawer(const Settings& s) {
  auto sent = sendRaw("", drawerKick(s), "Çekmece", s);
  if (sent) App::log("çekmece açıldı: pin " + std::to_string(s.drawerPin));
  return sent;
}

}  // namespace Printer
