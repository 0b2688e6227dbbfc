// Request escapes, weight extraction, preview, speed mapping and JSON text of the scale link.
#include <gtest/gtest.h>
#include <termios.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Scale.hpp"
#include "ScaleInternal.hpp"

namespace {

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

struct CmdCase {
  std::string text;
  std::vector<uint8_t> bytes;
};

TEST(ScaleCmdBytes, EscapesTable) {
  const std::vector<CmdCase> cases = {
      {"", {}},
      {"P", {0x50}},
      {"W\\r\\n", {0x57, 0x0D, 0x0A}},
      {"\\t", {0x09}},
      {"\\x05", {0x05}},
      {"\\x41", {0x41}},
      {"\\xff\\xFf\\x0A", {0xFF, 0xFF, 0x0A}},
      {"\\\\", {0x5C}},             // two backslashes: one
      {"\\\\n", {0x5C, 'n'}},       // the second backslash is eaten, the n stays
      {"\\q", {0x5C}},              // unknown escape: backslash, letter consumed
      {"\\xZZ", {0x5C, 'Z', 'Z'}},  // not hexadecimal
      {"\\x4G", {0x5C, '4', 'G'}},  // half hexadecimal
      {"\\x4", {0x5C, '4'}},        // x with one byte after it
      {"\\x", {0x5C}},              // x at the end
      {"\\", {0x5C}},               // lone backslash at the end
      {"a\\", {'a', 0x5C}},
      {" P ", {' ', 'P', ' '}},  // spaces are sent as they are
      {"ğ", {0xC4, 0x9F}},       // UTF-8 bytes
      {std::string("\\x00z", 5), {0x00, 'z'}},
      {std::string("a\0b", 3), {'a', 0x00, 'b'}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scale::cmdBytes(c.text), c.bytes) << "text: " << c.text;
}

struct WeightCase {
  std::string received;
  std::optional<std::string> weight;
};

TEST(ScaleParseWeight, ReceivedBytesTable) {
  const std::vector<WeightCase> cases = {
      {"ST,GS,  12.345kg\r\n", "12.345"},
      {"+001.250 kg", "001.250"},
      {"1,250", "1.250"},
      {"750 g", std::nullopt},
      {"1.234,5", std::nullopt},
      {"1.200 kg\r\n1.205 kg\r\n", "1.205"},
      {"1.200\r\n1.205\r\n", std::nullopt},
      {"ST,GS,+001.250kg", std::nullopt},
      {"", std::nullopt},
      {".5", ".5"},
      {"5.", "5."},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2+3", std::nullopt},
      {"\x02"
       "1.250\x03",
       "1.250"},  // start and end of text dropped
      {"1.2\xC3\xA7"
       "5",
       "1.25"},  // high bytes dropped, the rest joins
      {"\t3.5\t", "3.5"},
      {"\x01\x02\x1b\r\n", std::nullopt},
      {"1.500 kg 7 g", "1.500"},  // a later whole number is no reading
      {"1.500 kg x.y", "1.500"},
      {"+  12.34 g", "12.34"},  // a plus sign is dropped
  };
  for (const auto& c : cases)
    EXPECT_EQ(Scale::parseWeight(bytesOf(c.received)), c.weight) << "received: " << c.received;
}

// A negative reading (pan lifted after tare) must never reach the page as a weight.
TEST(ScaleParseWeight, NegativeReadingsTable) {
  const std::vector<WeightCase> cases = {
      // minus at the start of the number's token
      {"-0.500", std::nullopt},
      {"S S      -2.57 g", std::nullopt},
      {"-001,250 kg", std::nullopt},
      {"+-1.5", std::nullopt},
      {"-+1.5", std::nullopt},
      {"-\r\n12.34", std::nullopt},  // line ends dropped: "-12.34"
      // minus in a sign column of its own, apart only by spaces or tabs
      {"-    12.34 g", std::nullopt},
      {"S    -      8.5 g", std::nullopt},
      {"-\t\t8.5", std::nullopt},
      {"- \t 8.5", std::nullopt},
      {"+-  8.5", std::nullopt},
      {"--  8.5", std::nullopt},
      // a minus after a field separator, glued to it or apart by blanks and commas
      {"ST,GS,-  1.250kg", std::nullopt},
      {"ST,GS,-1.250kg", std::nullopt},  // one token ".-1.250": no number at all
      {"ST,-,1.250 kg", std::nullopt},
      {"N  , - ,\t1.250 kg", std::nullopt},
      {"ST,GS,+ -1.250kg", std::nullopt},
      {"-.5", std::nullopt},
      // an earlier positive reading of the same window is not reported either
      {"1.200 kg\r\n-1.205 kg\r\n", std::nullopt},
      {"1.200 kg\r\n-    1.205 kg\r\n", std::nullopt},
      // a later positive reading is the last reading and wins
      {"-1.200 kg\r\n1.205 kg\r\n", "1.205"},
      {"-    1.200 kg\r\n+    1.205 kg\r\n", "1.205"},
      // a minus that does not stand right before the number
      {"- x 12.34", "12.34"},
      {"-0 1.250 kg", "1.250"},  // a digit ends the run of signs and blanks
      {"ST,GS,+  1.250kg", "1.250"},
      {"-kg 12.34", "12.34"},
      {"12.34 -", "12.34"},
      // a negative token that is no reading changes nothing
      {"1.500 kg -750 g", "1.500"},
      {"1.500 kg -1.2.3", "1.500"},
      {"1.500 kg -", "1.500"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Scale::parseWeight(bytesOf(c.received)), c.weight) << "received: " << c.received;
}

// The collect window may end inside a frame: a number the bytes end in gives
// way to an earlier reading of the same window.
TEST(ScaleParseWeight, ReadingCutByTheWindowTable) {
  const std::vector<WeightCase> cases = {
      {"ST,GS,  12.345kg\r\nST,GS,  12.3", "12.345"},
      {"ST,GS,  12.345kg\r\nST,GS,  12.", "12.345"},
      {"ST,GS,  12.345kg\r\nST,GS,  12.34", "12.345"},
      {"ST,GS,  12.345kg\r\nST,GS,  12", "12.345"},
      {"ST,GS,  12.345kg\r\nST,GS,  ", "12.345"},
      {"345kg\r\nST,GS,  12.345kg\r\nST,GS,  1", "12.345"},
      {"1.200 kg\r\n1.205", "1.200"},
      // something came after the number: its frame is whole
      {"1.200 kg\r\n1.205 ", "1.205"},
      {"1.200 kg\r\n1.205\r", "1.205"},
      {"1.200 kg\r\n\x02"
       "1.205\x03",
       "1.205"},
      // the only reading of the window stands even when it ends the bytes
      {"1.250", "1.250"},
      {"ST,GS,  12.3", "12.3"},
      {"750 g 1,5", "1.5"},
      // a cut reading neither hides nor turns an earlier negative one
      {"ST,GS,-  1.250kg\r\nST,GS,  1.2", std::nullopt},
      {"ST,GS,  1.250kg\r\nST,GS,-  1.2", "1.250"},
      {"-1.250", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Scale::parseWeight(bytesOf(c.received)), c.weight) << "received: " << c.received;
}

TEST(ScaleLineFormat, AcceptedAndRefusedForms) {
  using F = Scale::LineFormat;
  const std::vector<std::pair<std::optional<std::string>, std::optional<F>>> accepted = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {" \t", std::nullopt},   {"8N1", F{8, 'N', 1}},
      {"7E1", F{7, 'E', 1}},        {"7O1", F{7, 'O', 1}}, {"8E1", F{8, 'E', 1}},   {"8O1", F{8, 'O', 1}},
      {"8N2", F{8, 'N', 2}},        {"7E2", F{7, 'E', 2}}, {"7O2", F{7, 'O', 2}},   {"8E2", F{8, 'E', 2}},
      {"8O2", F{8, 'O', 2}},        {"7e1", F{7, 'E', 1}}, {" 7E1 ", F{7, 'E', 1}}, {"8n1", F{8, 'N', 1}},
  };
  for (const auto& [text, format] : accepted) {
    auto got = Scale::lineFormat(text);
    ASSERT_TRUE(got) << text.value_or("(none)");
    EXPECT_EQ(got.value(), format) << text.value_or("(none)");
  }

  for (std::string text : {"7N1", "9N1", "5N1", "8X1", "8N3", "8N0", "8N", "8N1 x", "8-N-1", "N81", "8N1\n", "81"}) {
    auto got = Scale::lineFormat(text);
    ASSERT_FALSE(got) << "accepted: " << text;
    EXPECT_EQ(got.failure(), App::fail("Hat biçimi tanınmadı: '" + text +
                                       "'. Kullanılabilenler: 8N1, 7E1, 7O1, 8E1, 8O1; 2 dur bitiyle 8N2, 7E2, 7O2, "
                                       "8E2, 8O2"));
  }
}

// The framing bits of the attribute record; flow control is off in every case,
// and without a framing the data bits, parity and stop bits stay as they were.
TEST(ScaleLineFormat, AppliedToTheAttributeRecord) {
  struct Case {
    std::optional<std::string> format;
    tcflag_t before, after;
  };
  const tcflag_t mask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
  const std::vector<Case> cases = {
      {std::nullopt, CS8, CS8},
      {std::nullopt, CS7 | PARENB | CSTOPB | CRTSCTS, CS7 | PARENB | CSTOPB},
      {"8N1", CS7 | PARENB | PARODD | CSTOPB | CRTSCTS, CS8},
      {"7E1", CS8 | CRTSCTS, CS7 | PARENB},
      {"7O1", CS8, CS7 | PARENB | PARODD},
      {"8E1", CS8 | PARODD, CS8 | PARENB},
      {"8O1", CS8, CS8 | PARENB | PARODD},
      {"7E2", CS8, CS7 | PARENB | CSTOPB},
      {"8N2", CS7 | PARENB, CS8 | CSTOPB},
  };
  for (const auto& c : cases) {
    termios t{};
    t.c_cflag = c.before | CREAD | CLOCAL;
    t.c_iflag = IXON | IXOFF | IXANY | IGNBRK;
    Scale::applyFormat(t, Scale::lineFormat(c.format).value());
    EXPECT_EQ(t.c_cflag & mask, c.after) << c.format.value_or("(none)");
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK)) << c.format.value_or("(none)");
  }
}

TEST(ScaleSample, PreviewTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ST,GS,  12.345kg\r\n", "ST,GS,  12.345kg~~"},
      {std::string("\x02\x03\t\x7f\x80\xff\0", 7), "......."},
      {"\r\n\r", "~~~"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'b') + "\r\n", std::string(47, 'b') + "~"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Scale::sample(bytesOf(in)), out) << "input: " << in;
}

TEST(ScaleSpeed, BaudToConstantTable) {
  const std::vector<std::pair<long, std::optional<unsigned>>> cases = {
      {std::numeric_limits<long>::min(), B300},
      {-9600, B300},
      {0, B300},
      {110, B300},
      {300, B300},
      {301, std::nullopt},
      {1200, B1200},
      {2400, B2400},
      {4800, B4800},
      {9600, B9600},
      {14400, std::nullopt},
      {19200, B19200},
      {38400, B38400},
      {57600, B57600},
      {115200, B115200},
      {4000000, B4000000},
      {4000001, std::nullopt},
      {std::numeric_limits<long>::max(), std::nullopt},
  };
  for (const auto& [baud, speed] : cases) EXPECT_EQ(Scale::speedConst(baud), speed) << "baud " << baud;
}

TEST(ScaleWeightValue, TextToThousandths) {
  struct Case {
    std::string text;
    std::optional<int64_t> mg;
  };
  const std::vector<Case> cases = {
      {"001.250", 1250},
      {"1.2504", 1250},
      {"1.2496", 1250},
      {"0.0005", 1},  // half a thousandth goes away from zero
      {"0.0004", 0},
      {".5", 500},
      {"5.", 5000},
      {"9000000000000.5", 9000000000000500},
      {"9300000000000000.0", std::nullopt},  // thousandths above 2^63
      {"99999999999999999999.5", std::nullopt},
      {"1" + std::string(400, '0') + ".0", std::nullopt},  // beyond double
  };
  for (const auto& c : cases) {
    auto g = Scale::weightValue(c.text);
    std::optional<int64_t> mg = g ? Scale::thousandths(*g) : std::nullopt;
    EXPECT_EQ(mg, c.mg) << "text: " << c.text;
  }
  EXPECT_EQ(Scale::thousandths(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(Scale::thousandths(std::nan("")), std::nullopt);
  EXPECT_EQ(Scale::thousandths(-0.0005), -1);
  EXPECT_EQ(Scale::thousandths(-9223372036854775.808), INT64_MIN);    // exactly -2^63 thousandths
  EXPECT_EQ(Scale::thousandths(9223372036854775.808), std::nullopt);  // exactly 2^63: one too many
  EXPECT_EQ(Scale::weightValue("12.345"), 12.345);
}

TEST(ScaleJson, CompactUtf8AndFailure) {
  EXPECT_EQ(Scale::json({{"ok", true}}), "{\"ok\":true}");
  EXPECT_EQ(Scale::json(nlohmann::json::array()), "[]");
  EXPECT_EQ(Scale::json(nlohmann::json::array({{{"desc", "USB-seri dönüştürücü"}}})),
            "[{\"desc\":\"USB-seri dönüştürücü\"}]");
  EXPECT_EQ(Scale::json({{"weight", nullptr}, {"w", 1.25}}), "{\"w\":1.25,\"weight\":null}");
  EXPECT_EQ(Scale::json({{"bad", std::string("\xff\xfe")}}), "{}");
}

}  // namespace
