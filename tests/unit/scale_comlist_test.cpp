// The port list, read from a small device and sysfs tree laid out per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Scale.hpp"
#include "ScaleInternal.hpp"

namespace fs = std::filesystem;

namespace {

class ScaleComList : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    char tmpl[] = "/tmp/rare-scale-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  void device(const std::string& name) {
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev" / name).put('\n');
  }
  // sysfs entry of a tty: its device folder, the driver link (bus/driver) and the port type.
  void sysTty(const std::string& name, const std::string& bus, const std::string& driver,
              std::optional<int> type = std::nullopt) {
    fs::path tty = root / "sys/class/tty" / name;
    fs::create_directories(tty / "device");
    if (!driver.empty()) fs::create_symlink("../../../../bus/" + bus + "/drivers/" + driver, tty / "device/driver");
    if (type) std::ofstream(tty / "type") << *type << "\n";
  }
  std::string list(std::string r = "") { return Scale::comList(r.empty() ? root.string() + "/" : r); }
};

std::string expect(const std::vector<std::pair<std::string, std::string>>& ports) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& [name, desc] : ports) a.push_back({{"name", name}, {"desc", desc}});
  return a.dump();
}

TEST_F(ScaleComList, CalloutNamesFilteredSortedAndHintedByName) {
  for (auto n : {"cu.Bluetooth-Incoming-Port", "cu.debug-console", "cu.usbmodem14101", "cu.wchusbserial1410",
                 "tty.usbserial-1410", "cu.usbserial-A50285BI", "cu.SLAB_USBtoUART", "null", "console"})
    device(n);
  EXPECT_EQ(list(), expect({{"/dev/cu.SLAB_USBtoUART", ""},
                            {"/dev/cu.usbmodem14101", "USB modem/CDC"},
                            {"/dev/cu.usbserial-A50285BI", "USB-seri dönüştürücü"},
                            {"/dev/cu.wchusbserial1410", "CH340 USB-seri"}}));
}

TEST_F(ScaleComList, NoSerialPortsGiveEmptyArray) {
  EXPECT_EQ(list(), "[]");  // no dev folder at all
  device("tty0");
  device("ptmx");
  EXPECT_EQ(list(), "[]");
}

TEST_F(ScaleComList, LinuxPortsHintedByDriver) {
  for (auto n : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyACM0", "tty0", "ttyprintk", "ttyS0"}) device(n);
  sysTty("ttyUSB0", "usb-serial", "ch341-uart");
  sysTty("ttyUSB1", "usb-serial", "ftdi_sio");
  sysTty("ttyUSB2", "usb", "ch341");
  // ttyUSB3 has no sysfs entry: listed, without a hint
  sysTty("ttyACM0", "usb", "cdc_acm");
  sysTty("ttyS0", "serial-base", "port", 4);
  EXPECT_EQ(list(), expect({{"/dev/ttyACM0", "USB modem/CDC"},
                            {"/dev/ttyS0", ""},
                            {"/dev/ttyUSB0", "CH340 USB-seri"},
                            {"/dev/ttyUSB1", "USB-seri dönüştürücü"},
                            {"/dev/ttyUSB2", "CH340 USB-seri"},
                            {"/dev/ttyUSB3", ""}}));
}

TEST_F(ScaleComList, OnlyTtySWithARealPortBehindIt) {
  for (auto n : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS10", "ttyS4"}) device(n);
  sysTty("ttyS0", "pnp", "serial", 4);           // 16550A found on the board
  sysTty("ttyS1", "platform", "serial8250", 0);  // placeholder line, nothing answered
  sysTty("ttyS2", "platform", "serial8250");     // no type file
  // ttyS3: no sysfs entry at all
  sysTty("ttyS10", "platform", "serial8250", 4);  // a legacy port the placeholder driver found
  fs::create_directories(root / "sys/class/tty/ttyS4");
  std::ofstream(root / "sys/class/tty/ttyS4/type") << "4\n";  // type but no device
  EXPECT_EQ(list(), expect({{"/dev/ttyS0", ""}, {"/dev/ttyS10", ""}}));
}

TEST_F(ScaleComList, MixedNamesInByteOrderAndRootWithoutSlash) {
  for (auto n : {"ttyUSB0", "cu.usbmodem1", "ttyACM0", "cu.Z"}) device(n);
  sysTty("ttyUSB0", "usb-serial", "cp210x");
  sysTty("ttyACM0", "usb", "cdc_acm");
  std::string want = expect({{"/dev/cu.Z", ""},
                             {"/dev/cu.usbmodem1", "USB modem/CDC"},
                             {"/dev/ttyACM0", "USB modem/CDC"},
                             {"/dev/ttyUSB0", "USB-seri dönüştürücü"}});
  EXPECT_EQ(list(), want);
  EXPECT_EQ(list(root.string()), want);
}

// A device name that is not well-formed UTF-8 cannot go into the page's JSON: it is left out, and
// the names beside it are listed.
TEST_F(ScaleComList, NamesThatAreNoUtf8AreLeftOut) {
  const std::pair<std::string, bool> names[] = {
      {"ttyUSB0", true},
      {"ttyUSBç", true},                  // two bytes
      {"ttyUSB€", true},                  // three
      {"ttyUSB\xf0\x9f\x98\x80", true},   // four (U+1F600)
      {"ttyUSB\xff", false},              // no lead byte
      {"ttyUSB\xc3", false},              // cut short
      {"ttyUSB\xc3(", false},             // not a continuation
      {"ttyUSB\xc0\xaf", false},          // overlong '/'
      {"ttyUSB\xe0\x80\xaf", false},      // overlong, three bytes
      {"ttyUSB\xed\xa0\x80", false},      // a surrogate
      {"ttyUSB\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  nlohmann::json want = nlohmann::json::array();
  for (const auto& [name, listed] : names) device(name);
  std::vector<std::string> sorted;
  for (const auto& [name, listed] : names)
    if (listed) sorted.push_back("/dev/" + name);
  std::sort(sorted.begin(), sorted.end());
  for (const auto& n : sorted) want.push_back({{"name", n}, {"desc", ""}});
  EXPECT_EQ(list(), want.dump());
}

TEST_F(ScaleComList, UnreadableDeviceFolderGivesEmptyArray) {
  fs::create_directories(root);
  std::ofstream(root / "dev") << "not a folder";
  EXPECT_EQ(list(), "[]");
}

TEST(ScaleComListHost, RealTreeListsOnlyExistingDevicePaths) {
  auto ports = nlohmann::json::parse(Scale::comList());
  ASSERT_TRUE(ports.is_array());
  for (const auto& p : ports) {
    std::string name = p.at("name");
    EXPECT_EQ(name.rfind("/dev/tty", 0) == 0 || name.rfind("/dev/cu.", 0) == 0, true) << name;
    EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_TRUE(p.at("desc").is_string());
  }
}

}  // namespace
