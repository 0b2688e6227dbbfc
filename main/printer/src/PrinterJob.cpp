// Jobs for the printers: CUPS queues through libcups, network printers by their raw port and USB
// printer devices. Every call here blocks; the bridge runs them off the main thread.
#include <cups/cups.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "App.hpp"
#include "GLibPtr.hpp"
#include "PrinterInternal.hpp"

namespace Printer {
namespace {

constexpr int connectMs = 5000;  // a printer or CUPS that does not answer within this is unreachable
constexpr int writeMs = 5000;
// Each wait for CUPS's answer (or for it to take what is sent) ends after this: a CUPS that takes
// the connection and never answers would otherwise hold the worker, which the scale needs too.
constexpr double cupsWaitS = 2;

// One queue out of the list it came in; the list goes with the last holder of the queue.
using DestPtr = std::shared_ptr<cups_dest_t>;
using HttpPtr = std::unique_ptr<http_t, void (*)(http_t*)>;

std::map<std::string, std::string> optionsOf(const cups_dest_t* d) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < d->num_options; ++i) out[d->options[i].name] = d->options[i].value ? d->options[i].value : "";
  return out;
}

// A connection of the till's own to the server it prints through (CUPS_SERVER, the client
// configuration or the local socket), with the time limit on every wait. Every CUPS call goes
// through one: libcups's shared default connection waits for an answer without end.
HttpPtr connectServer() {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connectMs, nullptr);
  if (http)
    httpSetTimeout(
        http, cupsWaitS, [](http_t*, void*) { return 0; }, nullptr);
  return HttpPtr(http, httpClose);
}

App::Failure noService() {
  return App::fail("Yazdırma hizmetine (CUPS) ulaşılamıyor", cupsServer());
}

// The connection was taken but the answer never came (or came broken).
bool noAnswer() {
  return cupsLastError() >= IPP_STATUS_ERROR_INTERNAL;
}
App::Failure silentService() {
  return App::fail("Yazdırma hizmeti (CUPS) yanıt vermiyor", std::string(cupsServer()) + ": " + cupsLastErrorString());
}

// The system's queues, through `http`.
App::Result<DestPtr> allDests(http_t* http, int& count) {
  cups_dest_t* dests = nullptr;
  count = cupsGetDests2(http, &dests);
  DestPtr all(dests, [n = count](cups_dest_t* d) { cupsFreeDests(n, d); });
  if (count == 0 && noAnswer()) return silentService();
  return all;
}

// The queue named (empty: the system's default), through `http`.
App::Result<DestPtr> namedDest(http_t* http, const std::string& name) {
  int count = 0;
  auto all = allDests(http, count);
  if (!all) return all.failure();
  cups_dest_t* found = cupsGetDest(name.empty() ? nullptr : name.c_str(), nullptr, count, all.value().get());
  if (!found)
    return name.empty() ? App::fail("Varsayılan yazıcı yok; ayarlardan bir fiş yazıcısı seçin")
                        : App::fail("Yazıcı bulunamadı: " + name);
  return DestPtr(all.value(), found);
}

// The queue named, through a connection of its own.
App::Result<DestPtr> namedDest(const std::string& name) {
  HttpPtr http = connectServer();
  if (!http) return noService();
  return namedDest(http.get(), name);
}

Status queueStatus(const cups_dest_t* dest) {
  auto options = optionsOf(dest);
  auto reasons = options.find("printer-state-reasons");
  return fromReasons(describe(dest->name, dest->is_default, options),
                     reasons == options.end() ? std::string_view() : std::string_view(reasons->second));
}

// The queue named, ready to take a job; for a receipt also with paper and a shut cover, as far as
// CUPS knows.
App::Result<DestPtr> usableDest(const std::string& name, bool receipt = true) {
  auto dest = namedDest(name);
  if (!dest) return dest.failure();
  if (receipt)
    if (auto why = refusal(queueStatus(dest.value().get()))) return *why;
  if (auto why = unusable(describe(dest.value()->name, dest.value()->is_default, optionsOf(dest.value().get()))))
    return *why;
  return dest;
}

// A submitted job followed until CUPS reports its end, or the time limit: a job still pending on a
// queue that has stopped (a backend that found no paper stops its queue) has stopped too.
JobEnd follow(const std::string& queue, int job) {
  HttpPtr conn = connectServer();
  if (!conn) return JobEnd::waiting;
  http_t* http = conn.get();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(followMs);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", job);
  static const char* const wanted[] = {"job-state", "job-state-reasons"};
  for (;;) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> answer(cupsDoRequest(http, request, "/"), ippDelete);
    int state = 0;
    bool printerStopped = false;
    if (answer) {
      if (ipp_attribute_t* a = ippFindAttribute(answer.get(), "job-state", IPP_TAG_ENUM)) state = ippGetInteger(a, 0);
      if (ipp_attribute_t* r = ippFindAttribute(answer.get(), "job-state-reasons", IPP_TAG_KEYWORD))
        for (int i = 0; i < ippGetCount(r); ++i)
          if (std::string_view(ippGetString(r, i, nullptr)) == "printer-stopped") printerStopped = true;
    }
    switch (state) {
      case IPP_JSTATE_COMPLETED:
        return JobEnd::completed;
      case IPP_JSTATE_STOPPED:
        return JobEnd::stopped;
      case IPP_JSTATE_CANCELED:
        return JobEnd::canceled;
      case IPP_JSTATE_ABORTED:
        return JobEnd::aborted;
      default:
        break;
    }
    if (state == IPP_JSTATE_PENDING || state == IPP_JSTATE_HELD) {
      if (!printerStopped) {
        auto dest = namedDest(http, queue);
        printerStopped = dest && describe(dest.value()->name, false, optionsOf(dest.value().get())).state == "durdu";
      }
      if (printerStopped) return JobEnd::stopped;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return JobEnd::waiting;
    // a receipt is done within moments: asked often at first, then less
    std::this_thread::sleep_for(
        std::chrono::milliseconds(now < end - std::chrono::milliseconds(followMs - 1000) ? 20 : 100));
  }
}

// The job's end for the page: resolved when it completed or still waits; a job that stopped,
// was canceled or aborted is canceled (so that it never prints later, after the page has printed
// it again) and the page is told why.
App::Result<JobEnd> followed(const std::string& queue, int job) {
  JobEnd e = follow(queue, job);
  if (e == JobEnd::completed || e == JobEnd::waiting) return e;
  if (e == JobEnd::stopped) {
    if (HttpPtr http = connectServer()) cupsCancelJob2(http.get(), queue.c_str(), job, 0);
  }
  App::log("yazıcı işi " + std::to_string(job) + " bitmedi: " + queue + " (" + jobEndName(e) + ")");
  std::string why = "Fiş basılamadı: " + queue + " (iş " + std::to_string(job) + ")";
  if (auto dest = namedDest(queue))
    if (auto r = refusal(queueStatus(dest.value().get()))) why = r->message.substr(0, r->message.find(". Fiş"));
  return App::fail(why + ". İş iptal edildi; yeniden yazdırın");
}

// One job of one document on a CUPS queue; its job id once CUPS has taken all of it.
App::Result<int> submit(cups_dest_t* dest, const std::string& title, const char* format, const std::string& data,
                        const std::string& media = "") {
  const std::string name = dest->name;
  HttpPtr conn = connectServer();
  if (!conn) return noService();
  http_t* http = conn.get();
  std::unique_ptr<cups_dinfo_t, void (*)(cups_dinfo_t*)> info(cupsCopyDestInfo(http, dest), cupsFreeDestInfo);
  if (!info) {
    if (noAnswer()) return silentService();
    return App::fail("Yazıcının bilgisi alınamadı: " + name, cupsLastErrorString());
  }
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

namespace {

using FdPtr = std::unique_ptr<int, void (*)(int*)>;

// A character device only, checked before it is opened and again once open. Opened for reading
// too where the device lets it, so that the printer can answer status requests.
App::Result<FdPtr> openDevice(const std::string& path) {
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
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ELOOP ? notPrinter() : failed(errno);
  FdPtr guard(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev) return notPrinter();
  return guard;
}

// The printer gets at most the time limit to take the bytes.
App::Result<void> writeDevice(int fd, const std::string& path, const std::string& bytes) {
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

// What arrives on fd within statusMs, at most the four status bytes.
std::string answerOf(int fd) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(statusMs);
  while (got.size() < 4) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !(p.revents & POLLIN)) break;
    char buf[16];
    ssize_t k = ::read(fd, buf, std::min<std::size_t>(sizeof buf, 4 - got.size()));
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

// A connection to a printer's port, within the connect limit.
App::Result<GLib::Object<GSocketConnection>> connectTo(const Address& a, const std::string& where) {
  GLib::Object<GSocketClient> client = GLib::own(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), (connectMs + 999) / 1000);
  GLib::Error error;
  GLib::Object<GSocketConnection> conn = GLib::own(g_socket_client_connect_to_host(
      client.get(), a.host.c_str(), static_cast<guint16>(a.port), nullptr, error.out()));
  if (!conn) return App::fail("Yazıcıya ulaşılamıyor: " + where, error ? error.message() : "");
  return conn;
}

}  // namespace

App::Result<void> toDevice(const std::string& path, const std::string& bytes) {
  auto fd = openDevice(path);
  if (!fd) return fd.failure();
  return writeDevice(*fd.value(), path, bytes);
}

App::Result<void> toSocket(const Address& a, const std::string& bytes) {
  const std::string where = a.host + ":" + std::to_string(a.port);
  auto connected = connectTo(a, where);
  if (!connected) return connected.failure();
  GSocketConnection* conn = connected.value().get();
  GLib::Error error;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  gsize written = 0;
  if (!g_output_stream_write_all(out, bytes.data(), bytes.size(), &written, nullptr, error.out()) ||
      !g_io_stream_close(G_IO_STREAM(conn), nullptr, error.out()))
    return App::fail("Yazıcıya gönderilemedi: " + where, error ? error.message() : "");
  return {};
}

App::Result<Status> direct(const Address& a, const std::string& where, const std::string& bytes, const Gate& allowed) {
  auto decide = [&](const Status& st) -> std::optional<App::Failure> { return allowed ? allowed(st) : std::nullopt; };
  if (!a.device.empty()) {
    auto fd = openDevice(a.device);
    if (!fd) return fd.failure();
    int f = *fd.value();
    Status st = fromEscPos("", where);
    if ((fcntl(f, F_GETFL) & O_ACCMODE) == O_RDWR && writeDevice(f, a.device, std::string(statusRequest)))
      st = fromEscPos(answerOf(f), where);
    if (auto no = decide(st)) return *no;
    if (!bytes.empty())
      if (auto sent = writeDevice(f, a.device, bytes); !sent) return sent.failure();
    return st;
  }
  auto connected = connectTo(a, where);
  if (!connected) return connected.failure();
  GSocketConnection* conn = connected.value().get();
  GLib::Error error;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  GSocket* sock = g_socket_connection_get_socket(conn);
  gsize written = 0;
  Status st = fromEscPos("", where);
  if (g_output_stream_write_all(out, statusRequest.data(), statusRequest.size(), &written, nullptr, nullptr))
    st = fromEscPos(answerOf(g_socket_get_fd(sock)), where);
  if (auto no = decide(st)) return *no;  // the connection closes with nothing of the receipt sent
  if (!bytes.empty() && !g_output_stream_write_all(out, bytes.data(), bytes.size(), &written, nullptr, error.out()))
    return App::fail("Yazıcıya gönderilemedi: " + where, error ? error.message() : "");
  if (!g_io_stream_close(G_IO_STREAM(conn), nullptr, error.out()))
    return App::fail("Yazıcıya gönderilemedi: " + where, error ? error.message() : "");
  return st;
}

namespace {

std::string jobJson(const std::string& queue, int job, int drawerJob, JobEnd end) {
  nlohmann::json j{{"printer", queue}, {"job", job}, {"state", jobEndName(end)}};
  if (drawerJob) j["drawerJob"] = drawerJob;
  return j.dump();
}

// The receipt is printed; the drawer's kick after it is not: said apart, so that the page does
// not print the receipt again for a drawer that stayed shut.
std::string drawerFailedJson(const std::string& queue, int job, JobEnd end, const App::Failure& why) {
  return nlohmann::json{
      {"printer", queue}, {"job", job}, {"state", jobEndName(end)}, {"drawer", false}, {"drawerError", why.shown()}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Raw bytes to where the settings (or the receipt) say.
// `receipt`: a receipt, which a printer without paper or with its cover open does not get; the
// drawer kick alone goes whatever the paper.
App::Result<std::string> sendRaw(const std::string& queue, const std::string& bytes, const std::string& title,
                                 const Settings& s, bool receipt) {
  if (queue.empty() && !s.address.empty()) {
    auto a = parseAddress(s.address);
    if (!a) return App::fail("Geçersiz yazıcı adresi: " + s.address);
    auto sent = direct(*a, s.address, bytes, receipt ? Gate(refusal) : Gate());
    if (!sent) return sent.failure();
    App::log("yazıcıya gönderildi: " + s.address + " (" + std::to_string(bytes.size()) +
             " bayt; kâğıt: " + sent.value().paper + ")");
    return nlohmann::json{{"address", s.address}, {"state", "sent"}, {"status", toJson(sent.value(), false)}}.dump();
  }
  auto dest = usableDest(queue.empty() ? s.printer : queue, receipt);
  if (!dest) return dest.failure();
  const std::string name = dest.value()->name;
  auto job = submit(dest.value().get(), title, CUPS_FORMAT_RAW, bytes);
  if (!job) return job.failure();
  App::log("yazıcı işi " + std::to_string(job.value()) + ": " + name + " (" + std::to_string(bytes.size()) +
           " bayt, ham)");
  auto end = followed(name, job.value());
  if (!end) return end.failure();
  return jobJson(name, job.value(), 0, end.value());
}

}  // namespace

App::Result<std::string> list() {
  HttpPtr http = connectServer();
  if (!http) return noService();
  int n = 0;
  auto all = allDests(http.get(), n);
  if (!all) return all.failure();
  cups_dest_t* dests = all.value().get();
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
  auto end = followed(queue, job.value());
  if (!end) return end.failure();
  int drawerJob = 0;
  if (receipt.drawer) {
    auto kick = submit(dest.value().get(), "Çekmece", CUPS_FORMAT_RAW, drawerKick(s));
    if (!kick) {
      App::log("çekmece açılamadı: " + queue + " (fiş basıldı, iş " + std::to_string(job.value()) +
               "): " + kick.failure().logged());
      return drawerFailedJson(queue, job.value(), end.value(), kick.failure());
    }
    drawerJob = kick.value();
    App::log("çekmece açıldı: " + queue + " (iş " + std::to_string(drawerJob) + ")");
  }
  return jobJson(queue, job.value(), drawerJob, end.value());
}

App::Result<std::string> printRaw(const Receipt& receipt, const Settings& s) {
  std::string bytes = *receipt.bytes;
  if (receipt.drawer) bytes += drawerKick(s);
  auto sent = sendRaw(receipt.printer, bytes, receipt.title, s, true);
  if (sent && receipt.drawer) App::log("çekmece açıldı (fişle birlikte)");
  return sent;
}

App::Result<std::string> openDrawer(const Settings& s) {
  auto sent = sendRaw("", drawerKick(s), "Çekmece", s, false);
  if (sent) App::log("çekmece açıldı: pin " + std::to_string(s.drawerPin));
  return sent;
}

}  // namespace Printer

namespace Printer {

App::Result<std::string> status(const std::string& printer, const Settings& s) {
  if (printer.empty() && !s.address.empty()) {
    auto a = parseAddress(s.address);
    if (!a) return App::fail("Geçersiz yazıcı adresi: " + s.address);
    auto st = direct(*a, s.address, "", Gate());
    if (!st) return st.failure();
    return toJson(st.value(), false).dump();
  }
  auto dest = namedDest(printer.empty() ? s.printer : printer);
  if (!dest) return dest.failure();
  return toJson(queueStatus(dest.value().get()), true).dump();
}

}  // namespace Printer
