#include "KWNet/UPnPGateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KWFile/XMLParser.h"
#include "testing/BoundedCall.h"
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
      // Codes at and past int32's edges: positive stays a positive code, others -1.
      {"<errorCode>2147483647</errorCode>", INT32_MAX},
      {"<errorCode>2147483648</errorCode>", INT32_MAX},
      {"<errorCode>4294967297</errorCode>", INT32_MAX},
      {"<errorCode>99999999999999999999999</errorCode>", INT32_MAX},
      {"<errorCode>-2147483649</errorCode>", -1},
      {"<errorCode>0</errorCode>", -1},
      {"<errorCode>-</errorCode>", -1},
      {"<errorCode> 12x</errorCode>", 12},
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

// An http server on 127.0.0.1 that answers its first `good` requests with the test
// gateway's description and every later one with a description that never ends:
// endless (as fast as the client takes it) or slow (a byte a second).
class HostileDescriptionServer {
 public:
  enum Mode { ENDLESS, SLOW };
  HostileDescriptionServer(Mode mode, int good) : What(mode), Good(good) {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(Listener, 8) != 0 || getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(Stop) != 0) {
      return;
    }
    Port = ntohs(address.sin_port);
    Thread = std::thread([this] { Run(); });
  }
  ~HostileDescriptionServer() {
    if (Thread.joinable()) {
      [[maybe_unused]] const ssize_t written = write(Stop[1], "x", 1);
      Thread.join();
    }
    if (Listener >= 0) close(Listener);
    if (Stop[0] >= 0) close(Stop[0]);
    if (Stop[1] >= 0) close(Stop[1]);
  }
  HostileDescriptionServer(const HostileDescriptionServer&) = delete;
  HostileDescriptionServer& operator=(const HostileDescriptionServer&) = delete;
  bool Started() const { return Port != 0 && Thread.joinable(); }
  // Ends the answer being sent (the client reads its end) and the serving.
  void Stop_Serving() { [[maybe_unused]] const ssize_t written = write(Stop[1], "x", 1); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/rootDesc.xml"; }
  int Requests() const { return Served.load(); }

 private:
  // Waits for the socket or the stop pipe; false once stopped.
  bool Wait(int fd, short events, int timeout_ms) {
    pollfd entries[2] = {{fd, events, 0}, {Stop[0], POLLIN, 0}};
    if (poll(entries, 2, timeout_ms) < 0) return true;
    return entries[1].revents == 0;
  }
  void Run() {
    for (;;) {
      if (!Wait(Listener, POLLIN, -1)) return;
      const int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const bool go_on = Serve(fd);
      close(fd);
      if (!go_on) return;
    }
  }
  // One connection: the request head, then the answer. False once stopped.
  bool Serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!Wait(fd, POLLIN, -1)) return false;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      head.append(buffer, size_t(n));
    }
    const int nth = Served.fetch_add(1);
    if (nth < Good) {
      const std::string body = upnp_test::Gateway_Description();
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] const ssize_t sent = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      return true;
    }
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<root>";
    if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return true;
    const std::string piece = What == ENDLESS ? "<x>" + std::string(65536, 'e') + "</x>" : std::string("e");
    // Until the client gives up (the send fails) or the test ends.
    for (;;) {
      if (What == SLOW && !Wait(fd, POLLRDHUP, 1000)) return false;
      if (What == ENDLESS && !Wait(fd, POLLOUT, -1)) return false;
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return true;
    }
  }

  Mode What;
  int Good;
  int Listener = -1;
  int Stop[2] = {-1, -1};
  uint16_t Port = 0;
  std::thread Thread;
  std::atomic<int> Served{0};
};

// The gateway's URL in the setting for the length of a test.
class GatewayURLSetting {
 public:
  explicit GatewayURLSetting(const std::string& url) { setenv(UPNP_GATEWAY_URL_SETTING, url.c_str(), 1); }
  ~GatewayURLSetting() { unsetenv(UPNP_GATEWAY_URL_SETTING); }
  GatewayURLSetting(const GatewayURLSetting&) = delete;
  GatewayURLSetting& operator=(const GatewayURLSetting&) = delete;
};

// A description that never ends, fast or slow, fails within the stated time, whether it
// comes to Connect's first fetch or to Fetch_Description's own, and a good one still reads.
// The slow one takes the whole time limit (5 s of a timer, later on a loaded machine);
// the bound is three times that. Without the limit it would go on a byte a second until
// the test stops serving it.
TEST(UPnPDescriptionFetch, EndlessAndSlowDescriptionsFailWithinTheTimeLimit) {
  {
    HostileDescriptionServer server(HostileDescriptionServer::ENDLESS, 2);
    ASSERT_TRUE(server.Started());
    GatewayURLSetting setting(server.URL());
    UPnPGatewayClass gateway;
    std::string text, url;
    ASSERT_EQ(gateway.Fetch_Description(text, url), UPNP_S_OK);
    EXPECT_EQ(text, upnp_test::Gateway_Description());
    EXPECT_EQ(url, server.URL());
  }
  struct Case {
    HostileDescriptionServer::Mode Mode;
    int Good;  // 0: Connect meets it; 1: Fetch_Description's own request does
  };
  for (const Case c : {Case{HostileDescriptionServer::ENDLESS, 0}, Case{HostileDescriptionServer::ENDLESS, 1},
                       Case{HostileDescriptionServer::SLOW, 0}, Case{HostileDescriptionServer::SLOW, 1}}) {
    SCOPED_TRACE(std::to_string(int(c.Mode)) + "/" + std::to_string(c.Good));
    HostileDescriptionServer server(c.Mode, c.Good);
    ASSERT_TRUE(server.Started());
    GatewayURLSetting setting(server.URL());
    UPnPGatewayClass gateway;
    std::string text, url;
    int32_t fetched = UPNP_S_OK;
    EXPECT_TRUE(kw_test::Returns_Within(
        3 * std::chrono::milliseconds(UPNP_DESCRIPTION_TIME_LIMIT_MS),
        [&] { fetched = gateway.Fetch_Description(text, url); }, [&] { server.Stop_Serving(); }));
    EXPECT_EQ(fetched, UPNP_E_OBJ_NOT_CONNECTED);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(server.Requests(), c.Good + 1);
  }
}

#if !defined(KW_SYSTEM_ALLOCATOR)
TEST(UPnPDescriptionFetch, AnEndlessDescriptionCostsAboutTheCap) {
  HostileDescriptionServer server(HostileDescriptionServer::ENDLESS, 1);
  ASSERT_TRUE(server.Started());
  GatewayURLSetting setting(server.URL());
  UPnPGatewayClass gateway;
  ASSERT_EQ(gateway.Connect(), UPNP_S_OK);
  const double growth = peak_memory::Child_Peak_Growth([&] {
    std::string text, url;
    if (gateway.Fetch_Description(text, url) != UPNP_E_OBJ_NOT_CONNECTED) _exit(2);
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 4.0 * UPNP_MAX_DESCRIPTION_BYTES) << growth / 1048576 << " MiB";
}
#endif

}  // namespace
