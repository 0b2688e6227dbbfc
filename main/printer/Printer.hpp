// Receipts and the cash drawer: the shop's printers through CUPS, the receipt printer's settings,
// raw ESC/POS jobs (through a CUPS queue, a network printer's port or a USB printer device) and
// PDF jobs laid out by the window side. Everything here runs without GTK; the calls that talk to
// CUPS or a device block and run off the main thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Result.hpp"

namespace Printer {

// A receipt is a few kilobytes: anything larger is refused before a byte is sent.
constexpr std::size_t receiptLimit = 256 * 1024;

// The receipt printer's settings, kept in the user's defaults.
struct Settings {
  std::string printer;  // CUPS queue; empty: the system's default printer
  int paperMm = 80;     // 80 or 58
  std::string address;  // raw receipts straight to "host:port" or "/dev/usb/lpN"; empty: through CUPS
  int drawerPin = 2;    // the drawer's connector pin: 2 or 5
  int drawerOnMs = 50;  // kick pulse, 0..510 ms in 2 ms steps
  int drawerOffMs = 500;
  bool autoPrint = false;  // the sales page prints every sale by itself
  bool operator==(const Settings&) const = default;
};
Settings settings();
// Changes the settings named in `changes` (an object with the keys of `toJson`); a bad value
// changes nothing and fails with its reason.
App::Result<Settings> update(const nlohmann::json& changes);
nlohmann::json toJson(const Settings& s);

// What the page asked to print.
struct Receipt {
  std::optional<std::string> html;   // laid out and printed as a PDF
  std::optional<std::string> bytes;  // raw ESC/POS, already decoded
  std::string printer;               // a queue named for this receipt only; empty: the settings'
  std::string title = "Fiş";
  bool drawer = false;  // open the drawer after the receipt
};
App::Result<Receipt> decode(const nlohmann::json& args);

// A receipt laid out as a PDF file of one page.
struct Pdf {
  std::string path;
  double widthMm = 0, heightMm = 0;
};

// The printers set up in the system, as a JSON array text.
App::Result<std::string> list();

// A PDF job needs a queue that is there and takes jobs: the name of the queue to print to
// (`receipt.printer`, the settings' or the default printer's).
App::Result<std::string> pdfQueue(const Receipt& receipt, const Settings& s);
// Sends the PDF to `queue` on paper of its size (and the drawer kick after it when asked), after a
// look at the queue's state, and follows the job until CUPS reports it done (or the time limit);
// resolves with a JSON object text naming the job and its state ("completed" or "waiting"). A job
// that stopped is canceled and fails with its reason.
App::Result<std::string> printPdf(const std::string& queue, const Pdf& pdf, const Receipt& receipt, const Settings& s);
// Sends the receipt's raw bytes (with the drawer kick after them when asked). A printer at a direct
// address is asked for its state first, and one without paper or with its cover open gets nothing.
App::Result<std::string> printRaw(const Receipt& receipt, const Settings& s);
// The printer's state as a JSON object text: the queue named, or (`printer` empty) the settings'
// printer, by its direct address when it has one. A printer that does not answer is "bilinmiyor".
App::Result<std::string> status(const std::string& printer, const Settings& s);
// The drawer kick alone, to the receipt printer.
App::Result<std::string> openDrawer(const Settings& s);

// A line for the diagnostics log about a print request, without its content.
std::string summary(const nlohmann::json& args);

}  // namespace Printer
