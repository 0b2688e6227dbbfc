// What a printer says of itself, read from a thermal printer's real-time status bytes or from a
// CUPS queue's state reasons, and whether a receipt may go to it.
#include <algorithm>

#include "PrinterInternal.hpp"

namespace Printer {
namespace {

// Every status byte has bits 1 and 4 set and bits 0 and 7 clear.
bool statusByte(unsigned char b) {
  return (b & 0x93) == 0x12;
}

bool has(const std::vector<std::string>& reasons, std::string_view prefix) {
  return std::any_of(reasons.begin(), reasons.end(), [&](const std::string& r) {
    // a "-report" reason only informs; "-warning", "-error" and the bare name count
    return r.starts_with(prefix) && !r.ends_with("-report");
  });
}

}  // namespace

Status fromEscPos(std::string_view answer, const std::string& where) {
  Status s;
  s.where = where;
  std::size_t known = 0;
  while (known < answer.size() && known < 4 && statusByte(static_cast<unsigned char>(answer[known]))) ++known;
  if (known == 0) return s;
  s.source = "yazıcı";
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(answer[i]); };
  s.online = !(byte(0) & 0x08);
  if (!*s.online) s.reasons.push_back("offline-report");
  if (known >= 2) {
    bool cover = byte(1) & 0x04;
    s.cover = cover ? "açık" : "kapalı";
    if (cover) s.reasons.push_back("cover-open-error");
    if (byte(1) & 0x20) s.paper = "yok";
    s.error = (byte(1) & 0x40) != 0;
  }
  if (known >= 3 && (byte(2) & 0x6C)) s.error = true;  // cutter, unrecoverable or auto-recoverable error
  if (known >= 4) {
    if (byte(3) & 0x60)
      s.paper = "yok";
    else if (byte(3) & 0x0C)
      s.paper = "azaldı";
    else if (s.paper != "yok")
      s.paper = "var";
  }
  if (s.paper == "yok") s.reasons.push_back("media-empty-error");
  if (s.paper == "azaldı") s.reasons.push_back("media-low-warning");
  if (s.error.value_or(false)) s.reasons.push_back("other-error");
  return s;
}

Status fromReasons(const Dest& d, std::string_view reasons) {
  Status s;
  s.source = "cups";
  s.where = d.name;
  while (!reasons.empty()) {
    auto comma = reasons.find(',');
    std::string_view one = reasons.substr(0, comma);
    if (!one.empty() && one != "none") s.reasons.emplace_back(one);
    reasons = comma == std::string_view::npos ? std::string_view() : reasons.substr(comma + 1);
  }
  // CUPS tells what went wrong: a queue without a paper or cover reason has paper and a shut cover.
  s.paper = has(s.reasons, "media-empty") || has(s.reasons, "media-needed") ? "yok"
            : has(s.reasons, "media-low")                                   ? "azaldı"
                                                                            : "var";
  s.cover = has(s.reasons, "cover-open") || has(s.reasons, "door-open") ? "açık" : "kapalı";
  s.online = !has(s.reasons, "offline") && !has(s.reasons, "shutdown") && d.state != "durdu";
  s.error = std::any_of(s.reasons.begin(), s.reasons.end(), [](const std::string& r) { return r.ends_with("-error"); });
  return s;
}

nlohmann::json toJson(const Status& s, bool queue) {
  auto maybe = [](const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"online", maybe(s.online)},
          {"paper", s.paper},
          {"cover", s.cover},
          {"error", maybe(s.error)},
          {"reasons", s.reasons},
          {"source", s.source},
          {queue ? "printer" : "address", s.where}};
}

std::optional<App::Failure> refusal(const Status& s) {
  if (s.paper == "yok")
    return App::fail("Yazıcıda kâğıt yok: " + s.where + ". Fiş gönderilmedi; kâğıdı takıp yeniden yazdırın");
  if (s.cover == "açık")
    return App::fail("Yazıcının kapağı açık: " + s.where + ". Fiş gönderilmedi; kapağı kapatıp yeniden yazdırın");
  return std::nullopt;
}

std::string jobEndName(JobEnd e) {
  switch (e) {
    case JobEnd::completed:
      return "completed";
    case JobEnd::waiting:
      return "waiting";
    case JobEnd::stopped:
      return "stopped";
    case JobEnd::canceled:
      return "canceled";
    case JobEnd::aborted:
      return "aborted";
  }
  return "waiting";
}

}  // namespace Printer
