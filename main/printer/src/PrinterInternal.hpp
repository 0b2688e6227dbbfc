// The printer unit's pure rules, for its own files and tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Printer.hpp"

namespace Printer {

// ESC p m t1 t2: the pulse that opens a drawer on connector pin 2 (m = 0) or 5 (m = 1), on and
// off times in units of 2 ms.
std::string drawerKick(const Settings& s);

// One destination as the page sees it, from CUPS's attributes of the queue.
struct Dest {
  std::string name;
  bool isDefault = false;
  bool raw = false;   // a raw queue: bytes go to the printer as they are
  std::string state;  // "hazır", "yazdırıyor", "durdu"
  bool accepting = true;
  std::string model;
  bool operator==(const Dest&) const = default;
};
Dest describe(const std::string& name, bool isDefault, const std::map<std::string, std::string>& options);
nlohmann::json toJson(const Dest& d);
// Why a queue cannot take a receipt now; none when it can.
std::optional<App::Failure> unusable(const Dest& d);

// The settings from the stored texts (absent or bad ones keep their defaults).
Settings fromStored(const std::map<std::string, std::string>& stored);
// A printer address: "host:port" (port 1..65535) or a path under /dev/usb/.
struct Address {
  std::string host;  // empty for a device
  int port = 0;
  std::string device;
};
std::optional<Address> parseAddress(std::string_view text);

// The bytes straight to a USB printer device (a character device only) or a network printer's
// raw port, each within its time limit.
App::Result<void> toDevice(const std::string& path, const std::string& bytes);
App::Result<void> toSocket(const Address& a, const std::string& bytes);

// What a printer says of itself: from its own answer to the real-time status requests (a
// thermal printer at a direct address) or from its CUPS queue's state reasons.
struct Status {
  std::optional<bool> online;         // none: not known
  std::string paper = "bilinmiyor";   // "var", "azaldı", "yok" or "bilinmiyor"
  std::string cover = "bilinmiyor";   // "kapalı", "açık" or "bilinmiyor"
  std::optional<bool> error;          // a printer error other than paper and cover
  std::vector<std::string> reasons;   // as CUPS names them (media-empty-error, cover-open-error, ...)
  std::string source = "bilinmiyor";  // "yazıcı" (its own answer), "cups" or "bilinmiyor" (no answer)
  std::string where;                  // the address or the queue
  bool operator==(const Status&) const = default;
};
nlohmann::json toJson(const Status& s, bool queue);

// DLE EOT 1, 2, 3 and 4: printer, off-line cause, error cause and roll paper sensor, one byte of
// answer each.
inline constexpr std::string_view statusRequest{"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12};
// A printer that has not answered within this is one that does not tell its state.
constexpr int statusMs = 500;
// The printer's answer to statusRequest, as far as it came (bytes that are no status byte end it).
Status fromEscPos(std::string_view answer, const std::string& where);
// A queue's state: printer-state-reasons as CUPS lists them ("none" or comma-separated).
Status fromReasons(const Dest& d, std::string_view reasons);
// Why the printer cannot take a receipt now (no paper, cover open); none when it can.
std::optional<App::Failure> refusal(const Status& s);

// A direct address's printer: asked for its state, then, when `allowed` lets it, sent `bytes`
// on the same connection (nothing at all when it does not).
using Gate = std::function<std::optional<App::Failure>(const Status&)>;
App::Result<Status> direct(const Address& a, const std::string& where, const std::string& bytes, const Gate& allowed);

// A submitted job's end as CUPS reports it.
enum class JobEnd { completed, waiting, stopped, canceled, aborted };
std::string jobEndName(JobEnd e);
// How long a submitted job is followed before the page is told it is still waiting.
constexpr int followMs = 10000;

}  // namespace Printer
