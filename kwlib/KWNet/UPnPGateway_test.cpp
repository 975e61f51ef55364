#include "KWNet/UPnPGateway.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "KWFile/XMLParser.h"
#include "testing/KWNet/UPnPTestTexts.h"
#include "testing/LooseFileTestFolder.h"
#if !defined(KW_SYSTEM_ALLOCATOR)
#include "testing/PeakMemory.h"
#endif

namespace {

// A text placed at the very end of a readable page, with an unreadable page after it:
// a parser that reads one byte past the text's end faults.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    Page = size_t(sysconf(_SC_PAGESIZE));
    Base = mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Base == MAP_FAILED) return;
    char* second = static_cast<char*>(Base) + Page;
    if (mprotect(second, Page, PROT_NONE) != 0 || text.size() > Page) return;
    Data = second - text.size();
    std::memcpy(Data, text.data(), text.size());
  }
  ~GuardedText() {
    if (Base != MAP_FAILED) munmap(Base, 2 * Page);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  const char* Data_Or_Null() const { return Data; }

 private:
  size_t Page = 0;
  void* Base = MAP_FAILED;
  char* Data = nullptr;
};

TEST(UPnPQueryAnswer, TextEndingInsideATagNameIsReadOnlyWithinItsLength) {
  struct Case {
    const char* Text;
    int32_t Result;
  };
  const Case cases[] = {
      {"=return><return:", UPNP_E_NO_VALUE},
      {"<a:", UPNP_E_NO_VALUE},
      {"<s:Envelope><s:Body><u:QueryStateVariableResponse><return>7</return><u:", UPNP_S_OK},
      {"<errorCode>718</errorCode><x:", 718},
  };
  for (const Case& c : cases) {
    GuardedText text(c.Text);
    ASSERT_NE(text.Data_Or_Null(), nullptr);
    std::string value;
    EXPECT_EQ(Parse_UPnP_Query_Answer(text.Data_Or_Null(), std::strlen(c.Text), value), c.Result) << c.Text;
    EXPECT_EQ(value.empty(), c.Result != UPNP_S_OK) << c.Text;
  }
}

// Whether anything opened a file since the watch was set (inotify, read without blocking).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
    Descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Descriptor >= 0) Watch = inotify_add_watch(Descriptor, path.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (Descriptor >= 0) close(Descriptor);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool Ready() const { return Descriptor >= 0 && Watch >= 0; }
  bool Touched() const {
    alignas(inotify_event) char events[4096];
    return read(Descriptor, events, sizeof events) > 0;
  }

 private:
  int Descriptor = -1;
  int Watch = -1;
};

using UPnPDescriptionFiles = LooseFileTestFolder;

// A gateway's description is text from the network: an include comment in it must not
// make the process open a local file and splice it into what the gateway claims.
TEST_F(UPnPDescriptionFiles, IncludesInADescriptionOpenNothing) {
  const std::string local = "<device><friendlyName>LOCAL SECRET</friendlyName></device>";
  Write("local.xml", local);
  OpenWatch watch(Disk_Path("local.xml").string());
  ASSERT_TRUE(watch.Ready());
  std::string description = upnp_test::Gateway_Description();
  const std::string name_tag = "<friendlyName>Test Gateway</friendlyName>";
  const size_t name = description.find(name_tag);
  ASSERT_NE(name, std::string::npos);
  std::string with_include = description;
  with_include.replace(name, name_tag.size(), "<friendlyName><!--INCLUDE \"local.xml\"--></friendlyName>");
  with_include.insert(with_include.find("<deviceList>"), "<deviceList><!--INCLUDE \"local.xml\"--></deviceList>");

  std::vector<UPnPDeviceDescription> devices;
  Parse_UPnP_Description(with_include.data(), with_include.size(), "http://127.0.0.1:1/root.xml", devices);
  EXPECT_FALSE(watch.Touched()) << "local.xml was opened";
  for (const UPnPDeviceDescription& device : devices) {
    EXPECT_EQ(device.FriendlyName.find("LOCAL"), std::string::npos);
    for (const UPnPDeviceDescription& child : device.Children)
      EXPECT_EQ(child.FriendlyName.find("LOCAL"), std::string::npos);
  }

  // A description without includes still reads.
  ASSERT_TRUE(Parse_UPnP_Description(description.data(), description.size(), "http://127.0.0.1:1/root.xml", devices));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].FriendlyName, "Test Gateway");
  EXPECT_EQ(devices[0].Services.size(), 2u);
  EXPECT_FALSE(watch.Touched());
}

#if !defined(KW_SYSTEM_ALLOCATOR)
// As many includes as a data file may hold, each naming a 64 KiB file: spliced, they
// would cost hundreds of MiB.
TEST_F(UPnPDescriptionFiles, ManyIncludesCostNoMemory) {
  Write("big.xml", "<x>" + std::string(65536, 'b') + "</x>");
  std::string description = "<root><device><friendlyName>";
  for (int32_t i = 0; i < XML_MAX_INCLUDES_PER_LOAD; ++i) description += "<!--INCLUDE \"big.xml\"-->";
  description += "</friendlyName></device></root>";
  ASSERT_LE(description.size(), UPNP_MAX_DESCRIPTION_BYTES);
  const double growth = peak_memory::Child_Peak_Growth([&] {
    std::vector<UPnPDeviceDescription> devices;
    Parse_UPnP_Description(description.data(), description.size(), "http://127.0.0.1:1/", devices);
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 64.0 * 1048576) << growth / 1048576 << " MiB";
}
#endif

}  // namespace
