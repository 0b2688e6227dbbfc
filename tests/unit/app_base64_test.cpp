// The one strict Base64 reader: the update signature and a page's raw receipt both go through it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "App.hpp"

namespace {

std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(AppBase64, strictStandardAlphabetWithPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
      {"QQ", std::nullopt},  // padding is required
      {"QUI", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding only at the end
      {"Q=Q=", std::nullopt},
      {"QUJD\n", std::nullopt},  // no line breaks, no spaces, nothing else
      {"QU\nJD", std::nullopt},
      {"QU JD", std::nullopt},
      {" QUJD", std::nullopt},
      {"QUJD\r\n", std::nullopt},
      {"-_-_", std::nullopt},  // not the URL alphabet
      {std::string("QU\0D", 4), std::nullopt},
      {"QUJDé=", std::nullopt},
      // bits below the last byte are not looked at: the text need not be the canonical one
      {"QR==", std::string("A")},
      {"QUJ=", std::string("AB")},
      {"//8=", std::string("\xff\xff", 2)},
      {"QUJDQQ==", std::string("ABCA")},
      // one or two '=' close the last group, and nothing else does
      {"=", std::nullopt},
      {"==", std::nullopt},
      {"QUJD=", std::nullopt},
      {"QUJD====", std::nullopt},
      {"QUJDQ===", std::nullopt},
      {"QQ=A", std::nullopt},
      {"QUJD=QQ=", std::nullopt},
      {"QUJD.", std::nullopt},
      // no white space anywhere, nor a NUL byte where a reader of C strings would stop
      {"QU\tJD", std::nullopt},
      {"\tQUJD", std::nullopt},
      {"QUJD ", std::nullopt},
      {"QQ== ", std::nullopt},
      {"QQ=\n", std::nullopt},
      {"\vQUJ", std::nullopt},
      {std::string("QUJD\0", 5), std::nullopt},
      {std::string("QQ=\0", 4), std::nullopt},
      {std::string("\0QUJ", 4), std::nullopt},
      {std::string("QUJD\0QUJD", 9), std::nullopt},
      // characters outside the alphabet, also where a lenient reader skips them
      {"QU*D", std::nullopt},
      {"QUJ-", std::nullopt},
      {"QU_D", std::nullopt},
      {"\xff\xff\xff\xff", std::nullopt},
      {"QUJD\x80\x80\x80\x80", std::nullopt},
      {"QQ==\xff\xff\xff\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(App::base64(c.text), c.bytes) << c.text;
}

// Whatever a standard encoder writes is read back to the same bytes, at every length of the last group.
TEST(AppBase64, readsBackWhatAnEncoderWrote) {
  std::string bytes;
  for (int n = 0; n < 200; ++n) {
    std::string text = b64(bytes);
    EXPECT_EQ(App::base64(text), bytes) << text;
    bytes.push_back(static_cast<char>((n * 151 + 7) & 0xFF));
  }
}

TEST(AppBase64, aReceiptsRawBytes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"G0A=", std::string("\x1b@")},
      {"G0AK", std::string("\x1b@\n")},
      {"AA==", std::string(1, '\0')},
      {"G0A", std::nullopt},    // no padding
      {"G0A==", std::nullopt},  // wrong length
      {"G=AK", std::nullopt},   // padding inside
      {"G0A\n", std::nullopt},  // white space
      {"G0-_", std::nullopt},   // the URL alphabet
      {"=AAA", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(App::base64(text), want) << text;
}
