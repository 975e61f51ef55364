#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KWNet/NATUtils.h"
#include "KWNet/UPnPGateway.h"
#include "platform/FirewallModel.h"
#include "platform/Notice.h"
#include "platform/Resolver.h"
#include "testing/KWNet/UPnPTestTexts.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"
#include "testing/TestDeadlines.h"

namespace upnp_test {

// What the responder does with one SOAP call.
struct Reply {
  // TRICKLE: a header line every 200 ms until Release_Trickle (or the responder ends),
  // then the connection closes.
  enum Kind { OK, FAULT, DROP, SILENT, TRICKLE } What = OK;
  std::string Body;  // the response element's inside (OK)
  int32_t Code = 0;  // FAULT
};

struct SoapCall {
  std::string Action;
  std::string Body;
};

// A scriptable Internet gateway on 127.0.0.1: serves its root description (a gateway
// with WANIPConnection:1 and WANCommonInterfaceConfig:1 and one child device) and
// answers SOAP calls as the script says, recording each.
class IGDResponder {
 public:
  using Script = std::function<Reply(const SoapCall& call, int32_t nth)>;

  IGDResponder() {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(Listener, 16) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    Port = ntohs(address.sin_port);
    if (pipe(StopPipe) != 0) return;
    Thread = std::thread([this] { Run(); });
  }
  ~IGDResponder() {
    if (Thread.joinable()) {
      [[maybe_unused]] const ssize_t written = write(StopPipe[1], "x", 1);
      Thread.join();
    }
    for (int fd : Held) close(fd);
    close(Listener);
    close(StopPipe[0]);
    close(StopPipe[1]);
  }
  bool Started() const { return Port != 0 && Thread.joinable(); }
  std::string Root_URL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/rootDesc.xml"; }
  void Set_Script(Script script) {
    std::lock_guard<std::mutex> lock(Lock);
    Current = std::move(script);
  }
  std::vector<SoapCall> Calls() {
    std::lock_guard<std::mutex> lock(Lock);
    return Recorded;
  }
  int32_t Count(const std::string& action) {
    std::lock_guard<std::mutex> lock(Lock);
    int32_t n = 0;
    for (const SoapCall& call : Recorded) n += call.Action == action ? 1 : 0;
    return n;
  }
  int32_t Description_Fetches() const { return Fetches.load(); }
  void Release_Trickle() { TrickleReleased.store(true); }

 private:
  void Run() {
    for (;;) {
      pollfd entries[2] = {{Listener, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
      if (poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return;
      const int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Serve(fd);
    }
  }

  // Reads one request; false when the peer went away first.
  static bool Read_Request(int fd, std::string& head, std::string& body) {
    std::string data;
    char buffer[4096];
    size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, size_t(n));
    }
    head = data.substr(0, header_end);
    body = data.substr(header_end + 4);
    size_t length = 0;
    const size_t at = head.find("Content-Length:");
    if (at != std::string::npos) length = size_t(std::atoi(head.c_str() + at + 15));
    while (body.size() < length) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      body.append(buffer, size_t(n));
    }
    return true;
  }

  static void Respond(int fd, const char* status, const std::string& body) {
    const std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd) {
    std::string head;
    std::string body;
    if (!Read_Request(fd, head, body)) {
      close(fd);
      return;
    }
    if (head.rfind("GET ", 0) == 0) {
      Fetches.fetch_add(1);
      Respond(fd, "200 OK", Gateway_Description());
      close(fd);
      return;
    }
    SoapCall call;
    const size_t at = head.find('#');
    if (at != std::string::npos) {
      const size_t end = head.find_first_of("\"\r", at);
      call.Action = head.substr(at + 1, end - at - 1);
    }
    call.Body = body;
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(Lock);
      Recorded.push_back(call);
      int32_t nth = 0;
      for (const SoapCall& seen : Recorded) nth += seen.Action == call.Action ? 1 : 0;
      if (Current) reply = Current(call, nth);
    }
    switch (reply.What) {
      case Reply::OK:
        Respond(fd, "200 OK", Soap_Answer(call.Action, reply.Body));
        break;
      case Reply::FAULT:
        Respond(fd, "500 Internal Server Error", Soap_Fault(reply.Code));
        break;
      case Reply::DROP:
        break;
      case Reply::SILENT:
        Held.push_back(fd);  // never answered; closed with the responder
        return;
      case Reply::TRICKLE:
        Trickle(fd);
        break;
    }
    close(fd);
  }

  // Each line comes well within the socket library's silence time-out.
  void Trickle(int fd) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    [[maybe_unused]] ssize_t sent = send(fd, status.data(), status.size(), MSG_NOSIGNAL);
    while (!TrickleReleased.load()) {
      pollfd stop{StopPipe[0], POLLIN, 0};
      if (poll(&stop, 1, 200) > 0) return;  // the responder ends; Run sees the pipe too
      sent = send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    }
  }

  int Listener = -1;
  int StopPipe[2] = {-1, -1};
  uint16_t Port = 0;
  std::thread Thread;
  std::mutex Lock;
  Script Current;
  std::vector<SoapCall> Recorded;
  std::vector<int> Held;
  std::atomic<int32_t> Fetches{0};
  std::atomic<bool> TrickleReleased{false};
};

// The own host name and the interfaces are the test's: each address given is an up,
// non-loopback interface. The name resolves to 127.0.1.1, as on a stock Debian, which
// is no interface's address. Nothing goes to the system.
class HostResolver : public ResolverInterface {
 public:
  explicit HostResolver(std::vector<uint32_t> addresses) : Addresses(std::move(addresses)) {
    Previous = Set_Resolver(this);
  }
  ~HostResolver() override { Set_Resolver(Previous); }
  bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& out) override {
    if (host != "kw-test-host") return false;
    out = {htonl(0x7F000101)};
    return true;
  }
  bool Get_Host_Name(std::string& name) override {
    name = "kw-test-host";
    return true;
  }
  bool Get_Interface_Addresses(std::vector<InterfaceAddressStruct>& out) override {
    out.clear();
    for (uint32_t address : Addresses) out.push_back({"eth" + std::to_string(out.size()), address, true, false});
    return true;
  }

 private:
  std::vector<uint32_t> Addresses;
  ResolverInterface* Previous = nullptr;
};

uint32_t Net(const char* text) {
  in_addr value{};
  inet_pton(AF_INET, text, &value);
  return value.s_addr;
}

// The IPv4 addresses of the machine's up interfaces, from getifaddrs itself: loopback
// ones only when there is no other.
std::set<std::string> Up_Interface_Addresses() {
  std::set<std::string> others;
  std::set<std::string> loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    ((entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : others).insert(text);
  }
  freeifaddrs(list);
  return others.empty() ? loopback : others;
}

// What getaddrinfo says of the machine's own name, for the failure message.
std::string Host_Name_Answer() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "(no host name)";
  std::string answer = std::string(host) + " ->";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return answer + " (no answer)";
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
    answer += std::string(" ") + text;
  }
  freeaddrinfo(list);
  return answer;
}

std::string Field(const std::string& body, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t at = body.find(open);
  if (at == std::string::npos) return std::string();
  const size_t end = body.find("</" + name + ">", at);
  return end == std::string::npos ? std::string() : body.substr(at + open.size(), end - at - open.size());
}

// The test gateway and its settings; names and interfaces are the system's.
class UPnPGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Gateway.Started()) << "the test gateway could not start";
    setenv(UPNP_GATEWAY_URL_SETTING, Gateway.Root_URL().c_str(), 1);
    unsetenv(UPNP_UNAVAILABLE_SETTING);
    Set_Firewall_Unavailable_Override(0);
  }
  void TearDown() override {
    unsetenv(UPNP_GATEWAY_URL_SETTING);
    unsetenv(UPNP_UNAVAILABLE_SETTING);
    Set_Firewall_Unavailable_Override(-1);
  }
  bool Wait_Idle(NATUtilsClass& nat) {
    return test_wait::Until([&] { return !nat.Is_UPnP_Busy(); }, test_wait::PROCESS_EVENT);
  }
  ScopedRegistryRoot Root;
  IGDResponder Gateway;
};

// The same with the host name and interfaces replaced.
class UPnPTest : public UPnPGatewayTest {
 protected:
  HostResolver Host{{Net("127.0.0.1")}};
};

// The gateway must forward to an address the machine answers on: each up interface's
// (loopback only when there is no other), never the resolver's answer for the host
// name, which on many systems is 127.0.0.1 or 127.0.1.1 while the machine has others.
TEST_F(UPnPGatewayTest, MappingsGoToTheUpInterfacesNotToTheResolversAnswerForTheHostName) {
  ResolverInterface* installed = Set_Resolver(nullptr);
  Set_Resolver(installed);
  ASSERT_EQ(installed, nullptr) << "the system resolver must answer";
  const std::set<std::string> expected = Up_Interface_Addresses();
  ASSERT_FALSE(expected.empty()) << "getifaddrs lists no up IPv4 interface";
  NATUtilsClass nat;
  EXPECT_TRUE(nat.Open_UPnP_Port(2308, u"UDP", false));
  std::set<std::string> mapped;
  for (const SoapCall& call : Gateway.Calls()) {
    if (call.Action == "AddPortMapping") mapped.insert(Field(call.Body, "NewInternalClient"));
  }
  EXPECT_EQ(mapped, expected) << "resolver: " << Host_Name_Answer();
  EXPECT_EQ(Gateway.Count("AddPortMapping"), int32_t(expected.size()));
}

TEST_F(UPnPTest, OpeningTheSamePortTwiceMakesOneMapping) {
  NATUtilsClass nat;
  EXPECT_TRUE(nat.Open_UPnP_Port(2300, u"UDP", false));
  EXPECT_TRUE(nat.Open_UPnP_Port(2300, u"UDP", false));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 1);
  EXPECT_EQ(nat.Get_Mapped_Port_Count(), 1);
  const std::vector<SoapCall> calls = Gateway.Calls();
  ASSERT_EQ(calls.size(), 1u);
  for (const char* field : {"<NewExternalPort>2300</NewExternalPort>", "<NewInternalPort>2300</NewInternalPort>",
                            "<NewProtocol>UDP</NewProtocol>", "<NewInternalClient>127.0.0.1</NewInternalClient>",
                            "<NewPortMappingDescription>Kettlewick</NewPortMappingDescription>",
                            "<NewLeaseDuration>0</NewLeaseDuration>"}) {
    EXPECT_NE(calls[0].Body.find(field), std::string::npos) << field;
  }
  // Another protocol text is another mapping.
  EXPECT_TRUE(nat.Open_UPnP_Port(2300, u"TCP", false));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 2);
}

// Each request follows the moment the previous one's worker reports idle, as that worker
// runs to its end: none may wait in the queue without a worker.
TEST_F(UPnPTest, RequestsIssuedAsTheWorkerEndsAreEachCarriedOut) {
  NATUtilsClass nat;
  constexpr int COUNT = 150;
  for (int i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    nat.Request_Open_Port(uint16_t(3000 + i), u"UDP");
    // Polled without pause, so the next request lands while the worker thread ends.
    const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
    while (nat.Is_UPnP_Busy() && std::chrono::steady_clock::now() < end) {
    }
    ASSERT_FALSE(nat.Is_UPnP_Busy());
    // Idle means done: a request queued with no worker would leave the gateway short.
    ASSERT_EQ(Gateway.Count("AddPortMapping"), i + 1);
  }
}

TEST_F(UPnPTest, TwoHostAddressesOneRefusedStillSucceeds) {
  HostResolver two({Net("127.0.0.1"), Net("127.0.0.2")});
  Gateway.Set_Script([](const SoapCall& call, int32_t) {
    Reply reply;
    if (call.Body.find("<NewInternalClient>127.0.0.1<") != std::string::npos) {
      reply.What = Reply::FAULT;
      reply.Code = 718;
    }
    return reply;
  });
  NATUtilsClass nat;
  EXPECT_TRUE(nat.Open_UPnP_Port(2301, u"UDP", false));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 2);
  EXPECT_EQ(nat.Get_Mapped_Port_Count(), 1);
}

TEST_F(UPnPTest, ADroppedFirstAddIsRetriedOnceOnAFreshGateway) {
  Gateway.Set_Script([](const SoapCall& call, int32_t nth) {
    Reply reply;
    if (call.Action == "AddPortMapping" && nth == 1) reply.What = Reply::DROP;
    return reply;
  });
  NATUtilsClass nat;
  EXPECT_TRUE(nat.Open_UPnP_Port(2302, u"UDP", false));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 2);
  EXPECT_EQ(Gateway.Description_Fetches(), 2);
  // Dropped every time: one retry only, then failure.
  NATUtilsClass other;
  Gateway.Set_Script([](const SoapCall&, int32_t) { return Reply{Reply::DROP, "", 0}; });
  EXPECT_FALSE(other.Open_UPnP_Port(2303, u"UDP", false));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 4);
}

TEST_F(UPnPTest, UnavailableUPnPSendsNothingAndFindsNoDevices) {
  setenv(UPNP_UNAVAILABLE_SETTING, "1", 1);
  NATUtilsClass nat;
  EXPECT_FALSE(nat.Open_UPnP_Port(2304, u"UDP", false));
  nat.Find_Internet_Gateway_Devices();
  EXPECT_TRUE(nat.Get_Gateway_Devices().empty());
  EXPECT_FALSE(nat.Is_Gateway_Found());
  EXPECT_TRUE(Gateway.Calls().empty());
  EXPECT_EQ(Gateway.Description_Fetches(), 0);
}

TEST_F(UPnPTest, WithOneInitTheEndingWorkerRemovesTheMappingAndReleasesTheFirewall) {
  NATUtilsClass nat;
  nat.Init();
  nat.Get_Firewall_Profile();
  ASSERT_TRUE(nat.Is_Firewall_Held());
  nat.Request_Open_Port(2305, u"UDP");
  ASSERT_TRUE(Wait_Idle(nat));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 1);
  EXPECT_EQ(Gateway.Count("DeletePortMapping"), 1);
  EXPECT_EQ(nat.Get_Mapped_Port_Count(), 0);
  EXPECT_EQ(nat.Get_Init_Count(), 0);
  EXPECT_FALSE(nat.Is_Firewall_Held());
}

TEST_F(UPnPTest, WithTwoInitsTheMappingStaysUntilTheSecondShutdown) {
  NATUtilsClass nat;
  nat.Init();
  nat.Init();
  nat.Request_Open_Port(2306, u"TCP");
  ASSERT_TRUE(Wait_Idle(nat));
  EXPECT_EQ(Gateway.Count("AddPortMapping"), 1);
  EXPECT_EQ(Gateway.Count("DeletePortMapping"), 0);
  EXPECT_EQ(nat.Get_Mapped_Port_Count(), 1);
  nat.Shutdown();
  EXPECT_EQ(Gateway.Count("DeletePortMapping"), 1);
  const std::vector<SoapCall> calls = Gateway.Calls();
  EXPECT_NE(calls.back().Body.find("<NewProtocol>TCP</NewProtocol>"), std::string::npos);
  // A removal request for a mapping that is gone does nothing.
  nat.Remove_UPnP_Mapping(2306, u"TCP");
  EXPECT_EQ(Gateway.Count("DeletePortMapping"), 1);
}

TEST_F(UPnPTest, TheSearchKeepsTheGatewaysTextsAndQueriesItsServices) {
  Gateway.Set_Script([](const SoapCall& call, int32_t) {
    Reply reply;
    if (call.Action == "QueryStateVariable") reply.Body = "<return>42</return>";
    return reply;
  });
  NATUtilsClass nat;
  nat.Find_Internet_Gateway_Devices();
  ASSERT_TRUE(nat.Is_Gateway_Found());
  const std::vector<UPnPDeviceClass> devices = nat.Get_Gateway_Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Texts[UPnPDeviceClass::FRIENDLY_NAME], KW_wstring(u"Test Gateway"));
  EXPECT_EQ(devices[0].Texts[UPnPDeviceClass::MANUFACTURER], KW_wstring(u"Tarrow Labs"));
  EXPECT_EQ(devices[0].Texts[UPnPDeviceClass::MODEL_NAME], KW_wstring(u"TG-1"));
  EXPECT_EQ(devices[0].Texts[UPnPDeviceClass::SERIAL_NUMBER], KW_wstring(u"SN42"));
  EXPECT_EQ(devices[0].Texts[UPnPDeviceClass::UDN], KW_wstring(u"uuid:gateway-1"));
  EXPECT_EQ(devices[0].Service_Count, 2);
  EXPECT_EQ(devices[0].Child_Count, 1);
  // Four variables of the interface service, six of the connection service.
  EXPECT_EQ(Gateway.Count("QueryStateVariable"), 10);
  const std::vector<SoapCall> calls = Gateway.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].Body.find("WANAccessType"), std::string::npos);
}

TEST_F(UPnPTest, QueryRetriesOnlyWhileTheValueIsMissing) {
  Gateway.Set_Script([](const SoapCall& call, int32_t nth) {
    Reply reply;
    if (call.Body.find("ConnectionStatus") != std::string::npos && nth > 2) reply.Body = "<return>Connected</return>";
    if (call.Body.find("RemoteHost") != std::string::npos) {
      reply.What = Reply::FAULT;
      reply.Code = 404;
    }
    return reply;
  });
  NATUtilsClass nat;
  const std::string control = Gateway.Root_URL().substr(0, Gateway.Root_URL().rfind('/'));
  KW_wstring value;
  EXPECT_TRUE(nat.Query_State_Variable(control + "/ctl/IPConn", "ConnectionStatus", value));
  EXPECT_EQ(value, KW_wstring(u"Connected"));
  EXPECT_EQ(Gateway.Count("QueryStateVariable"), 3);
  EXPECT_FALSE(nat.Query_State_Variable(control + "/ctl/IPConn", "RemoteHost", value));
  EXPECT_EQ(Gateway.Count("QueryStateVariable"), 4);
}

TEST_F(UPnPTest, ASilentGatewayFailsTheCallByTimeOutWhileShutdownReturnsAtOnce) {
  Gateway.Set_Script([](const SoapCall&, int32_t) { return Reply{Reply::SILENT, "", 0}; });
  NATUtilsClass nat;
  nat.Init();
  nat.Request_Open_Port(2307, u"UDP");
  ASSERT_TRUE(test_wait::Until([&] { return Gateway.Count("AddPortMapping") == 1; }, test_wait::PROCESS_EVENT));
  const auto start = std::chrono::steady_clock::now();
  nat.Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  // The worker is still in its call: Shutdown did not wait for it. A Shutdown that
  // waited would return with the socket library's time-out (about 10 s, a fixed
  // figure load does not shorten); this one returns in milliseconds. The bound stands
  // between them, the same in every build.
  EXPECT_TRUE(nat.Is_UPnP_Busy());
  EXPECT_LT(took, std::chrono::seconds(4));
  ASSERT_TRUE(Wait_Idle(nat));  // the library's time-out ends the call
  EXPECT_EQ(nat.Get_Mapped_Port_Count(), 0);
}

// Counts the reports of a NATUtils worker that outlived its stop time-out.
std::atomic<int32_t> Worker_Stop_Reports{0};
void Count_Worker_Stop_Report(const char* text) {
  if (std::strstr(text, "(NATUtilsThread) failed to exit within") != nullptr) Worker_Stop_Reports.fetch_add(1);
}

// A gateway that trickles its answer holds the worker in its call, past any time-out
// of the socket library and past the stop's bound: destroying the object reports the
// worker once the bound has passed and waits on, freeing nothing the worker uses (the
// object's lock and state) before the worker has ended.
TEST_F(UPnPTest, DestroyingTheObjectWaitsPastTheStopBoundForAWorkerStillInACall) {
  Gateway.Set_Script([](const SoapCall&, int32_t nth) {
    return nth == 1 ? Reply{Reply::TRICKLE, "", 0} : Reply{Reply::FAULT, "", 501};
  });
  auto nat = std::make_unique<NATUtilsClass>();
  nat->Init();
  nat->Request_Open_Port(2307, u"UDP");
  ASSERT_TRUE(test_wait::Until([&] { return Gateway.Count("AddPortMapping") == 1; }, test_wait::PROCESS_EVENT));
  Worker_Stop_Reports.store(0);
  const PlatformNoticeHook previous = Set_Platform_Notice_Hook(&Count_Worker_Stop_Report);
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    nat.reset();
    destroyed.store(true);
  });
  EXPECT_TRUE(test_wait::Until([] { return Worker_Stop_Reports.load() == 1; }, test_wait::PROCESS_EVENT));
  EXPECT_FALSE(destroyed.load());
  Gateway.Release_Trickle();
  owner.join();
  Set_Platform_Notice_Hook(previous);
  EXPECT_TRUE(destroyed.load());
}

// The owner watches the init count fall while the ending worker runs the closing
// Shutdown (which lowers it under the object's lock): the count is read under that lock
// too. (Fails on purpose under ThreadSanitizer while Get_Init_Count reads it unlocked:
// a data race with the worker's Shutdown.)
TEST_F(UPnPTest, TheInitCountReadsSoundlyWhileTheEndingWorkerShutsDown) {
  NATUtilsClass nat;
  nat.Init();
  nat.Request_Open_Port(2306, u"UDP");
  EXPECT_TRUE(test_wait::Until([&] { return nat.Get_Init_Count() == 0; }, test_wait::THREAD_EVENT));
  ASSERT_TRUE(Wait_Idle(nat));
  EXPECT_EQ(Gateway.Count("DeletePortMapping"), 1);
}

}  // namespace upnp_test
