#include "KWNet/UPnPGateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "KWFile/XMLParser.h"

namespace {

constexpr int UPNP_DISCOVERY_MS = 2000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const XMLNodeClass* Child(const XMLNodeClass* node, const char* name) {
  if (node == nullptr) return nullptr;
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) {
    const XMLNodeClass* child = node->Get_Child(i);
    if (child->Get_Name() != nullptr && std::strcmp(child->Get_Name(), name) == 0) return child;
  }
  return nullptr;
}

std::string Text(const XMLNodeClass* node, const char* name) {
  const XMLNodeClass* child = Child(node, name);
  return child != nullptr && child->Get_Value() != nullptr ? child->Get_Value() : "";
}

// scheme://host[:port] of a URL.
std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

std::string Resolve(const std::string& base, const std::string& url) {
  if (url.empty() || url.find("://") != std::string::npos) return url;
  const std::string origin = Origin(base);
  return url.front() == '/' ? origin + url : origin + "/" + url;
}

void Read_Device(const XMLNodeClass* node, const std::string& base, int32_t depth, UPnPDeviceDescription& device) {
  device.DeviceType = Text(node, "deviceType");
  device.FriendlyName = Text(node, "friendlyName");
  device.Manufacturer = Text(node, "manufacturer");
  device.ManufacturerURL = Text(node, "manufacturerURL");
  device.ModelName = Text(node, "modelName");
  device.ModelNumber = Text(node, "modelNumber");
  device.ModelDescription = Text(node, "modelDescription");
  device.ModelURL = Text(node, "modelURL");
  device.SerialNumber = Text(node, "serialNumber");
  device.UDN = Text(node, "UDN");
  device.UPC = Text(node, "UPC");
  device.PresentationURL = Text(node, "presentationURL");
  if (const XMLNodeClass* services = Child(node, "serviceList")) {
    for (int32_t i = 0; i < services->Get_Child_Count(); ++i) {
      const XMLNodeClass* service = services->Get_Child(i);
      if (service->Get_Name() == nullptr || std::strcmp(service->Get_Name(), "service") != 0) continue;
      device.Services.push_back({Text(service, "serviceType"), Resolve(base, Text(service, "controlURL"))});
    }
  }
  if (depth >= UPNP_MAX_DEVICE_DEPTH) return;
  if (const XMLNodeClass* children = Child(node, "deviceList")) {
    for (int32_t i = 0; i < children->Get_Child_Count(); ++i) {
      const XMLNodeClass* child = children->Get_Child(i);
      if (child->Get_Name() == nullptr || std::strcmp(child->Get_Name(), "device") != 0) continue;
      device.Children.emplace_back();
      Read_Device(child, base, depth + 1, device.Children.back());
    }
  }
}

// Past this length a description gets the cap's room at once (Take_Description_Bytes).
constexpr size_t DESCRIPTION_DIRECT_BYTES = 64 * 1024;

// Description bytes gathered under the size cap.
struct DescriptionSink {
  std::string* Text = nullptr;
};

size_t Take_Description_Bytes(char* data, size_t size, size_t count, void* user) {
  std::string& text = *static_cast<DescriptionSink*>(user)->Text;
  const size_t length = size * count;
  // Past the cap the transfer stops at once: nothing beyond it is kept or waited for.
  if (length > UPNP_MAX_DESCRIPTION_BYTES - text.size()) return 0;
  // Past 64 KiB (many times a gateway's description) the text gets the cap's room at
  // once: grown by doubling up to the cap, the blocks it left behind, which the
  // allocator keeps, would come to about the cap again.
  if (text.size() + length > DESCRIPTION_DIRECT_BYTES && text.capacity() < UPNP_MAX_DESCRIPTION_BYTES) {
    text.reserve(UPNP_MAX_DESCRIPTION_BYTES);
  }
  text.append(data, length);
  return length;
}

// The body at an http URL (no redirect, no proxy), whatever the status, as the socket
// client before it gave: at most UPNP_MAX_DESCRIPTION_BYTES, and the whole transfer,
// connection included, within UPNP_DESCRIPTION_TIME_LIMIT_MS. False, with the text
// empty, when it fails, passes a bound or is empty.
bool Fetch_Bounded(const std::string& url, std::string& text) {
  text.clear();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return false;
  DescriptionSink sink{&text};
  const bool set = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(UPNP_DESCRIPTION_TIME_LIMIT_MS)) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                                    curl_off_t(UPNP_MAX_DESCRIPTION_BYTES)) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Take_Description_Bytes) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  // wait: row Fetch_Bounded
  const bool fetched = set && curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  if (!fetched) text.clear();
  return !text.empty();
}

}  // namespace

bool Is_UPnP_Unavailable() { return Env(UPNP_UNAVAILABLE_SETTING) == "1"; }

bool Parse_UPnP_Description(const char* text, size_t length, const std::string& base_url,
                            std::vector<UPnPDeviceDescription>& devices) {
  devices.clear();
  if (text == nullptr || length == 0 || length > UPNP_MAX_DESCRIPTION_BYTES) return false;
  std::string_view body(text, length);
  // The reader takes no declaration from a text: skip it.
  const size_t start = body.find('<');
  if (start == std::string_view::npos) return false;
  body.remove_prefix(start);
  if (body.substr(0, 5) == "<?xml") {
    const size_t end = body.find("?>");
    if (end == std::string_view::npos) return false;
    body.remove_prefix(end + 2);
  }
  // The gateway's text must not name local files for the reader to splice in.
  XMLParserClass parser(true, XML_INCLUDES_IGNORED);
  if (parser.Load_From_Text(body.data(), body.size(), "description") != 0) return false;
  const XMLNodeClass* root = parser.Get_Root_Node();
  if (root == nullptr || root->Get_Name() == nullptr || std::strcmp(root->Get_Name(), "root") != 0) return false;
  std::string base = Text(root, "URLBase");
  if (base.empty()) base = base_url;
  for (int32_t i = 0; i < root->Get_Child_Count(); ++i) {
    const XMLNodeClass* node = root->Get_Child(i);
    if (node->Get_Name() == nullptr || std::strcmp(node->Get_Name(), "device") != 0) continue;
    devices.emplace_back();
    Read_Device(node, base, 0, devices.back());
  }
  return !devices.empty();
}

int32_t Parse_UPnP_Query_Answer(const char* text, size_t length, std::string& value) {
  value.clear();
  if (text == nullptr || length == 0 || length > UPNP_MAX_DESCRIPTION_BYTES) return UPNP_E_NO_VALUE;
  NameValueParserData data{};
  // The name-value parser reads one byte past a text that ends inside a tag name: it
  // gets a copy with its terminator.
  const std::string terminated(text, length);
  ParseNameValue(terminated.c_str(), int(length), &data);
  int32_t result = UPNP_E_NO_VALUE;
  if (const char* code = GetValueFromNameValueList(&data, "errorCode")) {
    // atoi's text (white space, a sign, digits), read wide: a code past int32 stays a
    // positive error code (INT32_MAX) instead of wrapping to another code or a success.
    const long long number = std::strtoll(code, nullptr, 10);
    result = number <= 0 ? -1 : number > INT32_MAX ? INT32_MAX : int32_t(number);
  } else if (const char* found = GetValueFromNameValueList(&data, "return")) {
    if (*found != '\0') {
      value = found;
      result = UPNP_S_OK;
    }
  }
  ClearNameValueList(&data);
  return result;
}

struct UPnPGatewayClass::State {
  UPNPUrls Urls{};
  IGDdatas Data{};
  bool Connected = false;
  std::string RootURL;
};

UPnPGatewayClass::UPnPGatewayClass() : Data(std::make_unique<State>()) {}

UPnPGatewayClass::~UPnPGatewayClass() {
  if (Data->Connected) FreeUPNPUrls(&Data->Urls);
}

int32_t UPnPGatewayClass::Connect() {
  if (Is_UPnP_Unavailable()) return UPNP_E_UNAVAILABLE;
  if (Data->Connected) return UPNP_S_OK;
  char lan[64] = {};
  const std::string url = Env(UPNP_GATEWAY_URL_SETTING);
  int found = 0;
  if (!url.empty()) {
    // The description read under the same bounds as Fetch_Description, then taken as
    // the socket client's own URL form takes it.
    std::string description;
    if (Fetch_Bounded(url, description)) {
      Data->Data = IGDdatas{};
      Data->Urls = UPNPUrls{};
      parserootdesc(description.data(), int(description.size()), &Data->Data);
      GetUPNPUrls(&Data->Urls, &Data->Data, url.c_str(), 0);
      found = 1;
    }
    Data->RootURL = url;
  } else {
    int error = 0;
    // wait: row UPnPGatewayClass::Connect
    UPNPDev* devices = upnpDiscover(UPNP_DISCOVERY_MS, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices != nullptr) {
      // wait: row UPnPGatewayClass::Connect
      found = UPNP_GetValidIGD(devices, &Data->Urls, &Data->Data, lan, sizeof lan);
      freeUPNPDevlist(devices);
      if (found != 0 && Data->Urls.rootdescURL != nullptr) Data->RootURL = Data->Urls.rootdescURL;
    }
  }
  if (found == 0) return UPNP_E_OBJ_NOT_CONNECTED;
  Data->Connected = true;
  return UPNP_S_OK;
}

namespace {

int32_t Command_Result(int code) {
  if (code == UPNPCOMMAND_SUCCESS) return UPNP_S_OK;
  if (code == UPNPCOMMAND_HTTP_ERROR) return UPNP_E_OBJ_NOT_CONNECTED;
  return code;
}

}  // namespace

int32_t UPnPGatewayClass::Add_Port_Mapping(uint16_t port, const std::string& protocol, const std::string& client,
                                           const std::string& description) {
  if (!Data->Connected) return UPNP_E_OBJ_NOT_CONNECTED;
  const std::string text = std::to_string(port);
  // wait: row UPnPGatewayClass::Add_Port_Mapping
  return Command_Result(UPNP_AddPortMapping(Data->Urls.controlURL, Data->Data.first.servicetype, text.c_str(),
                                            text.c_str(), client.c_str(), description.c_str(), protocol.c_str(),
                                            nullptr, "0"));
}

int32_t UPnPGatewayClass::Delete_Port_Mapping(uint16_t port, const std::string& protocol) {
  if (!Data->Connected) return UPNP_E_OBJ_NOT_CONNECTED;
  const std::string text = std::to_string(port);
  // wait: row UPnPGatewayClass::Delete_Port_Mapping
  return Command_Result(UPNP_DeletePortMapping(Data->Urls.controlURL, Data->Data.first.servicetype, text.c_str(),
                                               protocol.c_str(), nullptr));
}

int32_t UPnPGatewayClass::Fetch_Description(std::string& text, std::string& url) {
  text.clear();
  url = Data->RootURL;
  if (Is_UPnP_Unavailable()) return UPNP_E_UNAVAILABLE;
  if (url.empty()) {
    const int32_t connected = Connect();
    if (connected != UPNP_S_OK) return connected;
    url = Data->RootURL;
  }
  return Fetch_Bounded(url, text) ? UPNP_S_OK : UPNP_E_OBJ_NOT_CONNECTED;
}

int32_t UPnPGatewayClass::Query_State_Variable(const std::string& control_url, const std::string& name,
                                               std::string& value) {
  value.clear();
  if (Is_UPnP_Unavailable()) return UPNP_E_UNAVAILABLE;
  UPNParg args[2] = {{"varName", name.c_str()}, {nullptr, nullptr}};
  int size = 0;
  // wait: row UPnPGatewayClass::Query_State_Variable
  char* answer = simpleUPnPcommand(-1, control_url.c_str(), UPNP_CONTROL_NAMESPACE, "QueryStateVariable", args, &size);
  if (answer == nullptr) return UPNP_E_OBJ_NOT_CONNECTED;
  const int32_t result = Parse_UPnP_Query_Answer(answer, size_t(std::max(size, 0)), value);
  std::free(answer);
  return result;
}
