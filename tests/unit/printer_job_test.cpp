// A receipt's raw bytes on their way: to a printer's raw network port (unchanged, however long)
// or to a USB printer's character device, never to anything else a path may name.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "App.hpp"
#include "GLibPtr.hpp"
#include "Printer.hpp"
#include "PrinterInternal.hpp"
#include "support.hpp"

using namespace testsupport;

namespace {

// A raw port on the loopback address that keeps what it gets from its first connection.
struct Listener {
  GLib::Object<GSocketListener> listener = GLib::own(g_socket_listener_new());
  GLib::Object<GCancellable> stop = GLib::own(g_cancellable_new());
  int port = 0;
  std::string got;
  std::thread thread;
  Listener() {
    auto loopback = GLib::own(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    auto any = GLib::own(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* bound = nullptr;
    if (!g_socket_listener_add_address(listener.get(), any.get(), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                       &bound, nullptr))
      return;
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    thread = std::thread([this] {
      auto conn = GLib::own(g_socket_listener_accept(listener.get(), nullptr, stop.get(), nullptr));
      if (!conn) return;
      GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn.get()));
      char buf[4096];
      gssize n;
      while ((n = g_input_stream_read(in, buf, sizeof buf, stop.get(), nullptr)) > 0) got.append(buf, n);
    });
  }
  ~Listener() {
    g_cancellable_cancel(stop.get());
    if (thread.joinable()) thread.join();
    g_socket_listener_close(listener.get());
  }
};

}  // namespace

TEST(PrinterJob, rawBytesReachANetworkPrinterUnchanged) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 256);
  Listener l;
  ASSERT_GT(l.port, 0);
  ASSERT_TRUE(Printer::toSocket({"127.0.0.1", l.port, ""}, bytes));
  l.thread.join();
  EXPECT_EQ(l.got, bytes);

  // nobody listens there once the listener is closed
  int closed = l.port;
  g_socket_listener_close(l.listener.get());
  auto down = Printer::toSocket({"127.0.0.1", closed, ""}, bytes);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.failure().message, "Yazıcıya ulaşılamıyor: 127.0.0.1:" + std::to_string(closed));
}

TEST(PrinterJob, aDeviceMustBeACharacterDevice) {
  const std::string dir = tempDir("printer-device");
  writeFile(dir + "/dosya", "");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir + "/baglanti").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/dosya", "'" + dir + "/dosya' bir yazıcı aygıtı değil"},
      {dir + "/fifo", "'" + dir + "/fifo' bir yazıcı aygıtı değil"},
      {dir + "/baglanti", "'" + dir + "/baglanti' bir yazıcı aygıtı değil"},
      {dir + "/yok", "'" + dir + "/yok' açılamadı: No such file or directory"},
  };
  for (const auto& [path, why] : cases) {
    auto r = Printer::toDevice(path, "\x1b@");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.failure().message, why);
  }
  EXPECT_EQ(App::readFile(dir + "/dosya"), "");  // nothing was written to what is not a printer
  EXPECT_TRUE(Printer::toDevice("/dev/null", std::string(100000, 'x')));
}
