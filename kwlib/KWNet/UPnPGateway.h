// UPnPGatewayClass: one Internet gateway device reached through libminiupnpc, the
// stand-in for the platform's UPnP NAT objects.
//
// Connect finds the gateway: the root description at the URL in KW_UPNP_GATEWAY_URL
// when set, else SSDP discovery; KW_UPNP_UNAVAILABLE=1 makes UPnP unavailable (every
// call fails at once). Results are the platform's codes: S_OK (0), UPNP_E_OBJ_NOT
// _CONNECTED when the gateway did not answer (HTTP failure; the caller makes a fresh
// gateway object), UPNP_E_NO_VALUE for a state-variable answer without a value, and
// the UPnP error code of a SOAP fault otherwise. Calls block. The root description
// (Fetch_Description, and Connect with KW_UPNP_GATEWAY_URL) is read over http with no
// redirect: at most UPNP_MAX_DESCRIPTION_BYTES, kept while reading, and within
// UPNP_DESCRIPTION_TIME_LIMIT_MS for the whole transfer; past either it fails
// (UPNP_E_OBJ_NOT_CONNECTED). Discovery, the descriptions of discovered devices and the
// SOAP calls are bounded only by the socket library's own time-outs.
//
// The parsers of outside text (Parse_UPnP_Description, Parse_UPnP_Query_Answer) take
// any bytes: they only report what is well formed.
//
// Thread safety: one object is used by one thread at a time; the parsers are free.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr int32_t UPNP_S_OK = 0;
inline constexpr int32_t UPNP_E_OBJ_NOT_CONNECTED = int32_t(0x800401FDu);
inline constexpr int32_t UPNP_E_NO_VALUE = int32_t(0x80040212u);
inline constexpr int32_t UPNP_E_UNAVAILABLE = int32_t(0x80040154u);
inline constexpr char UPNP_GATEWAY_URL_SETTING[] = "KW_UPNP_GATEWAY_URL";
inline constexpr char UPNP_UNAVAILABLE_SETTING[] = "KW_UPNP_UNAVAILABLE";
inline constexpr char UPNP_GATEWAY_DEVICE_TYPE[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr char UPNP_CONTROL_NAMESPACE[] = "urn:schemas-upnp-org:control-1-0";
inline constexpr size_t UPNP_MAX_DESCRIPTION_BYTES = 1 << 20;
inline constexpr int32_t UPNP_DESCRIPTION_TIME_LIMIT_MS = 5000;
inline constexpr int32_t UPNP_MAX_DEVICE_DEPTH = 16;

struct UPnPServiceDescription {
  std::string Type;
  std::string ControlURL;  // absolute
};

struct UPnPDeviceDescription {
  std::string DeviceType, FriendlyName, Manufacturer, ManufacturerURL, ModelName, ModelNumber, ModelDescription,
      ModelURL, SerialNumber, UDN, UPC, PresentationURL;
  std::vector<UPnPServiceDescription> Services;
  std::vector<UPnPDeviceDescription> Children;
};

// Whether UPnP is switched off by the setting.
bool Is_UPnP_Unavailable();
// The devices of a root description; control URLs resolved against URLBase or `base_url`.
// False when the text is not a description.
bool Parse_UPnP_Description(const char* text, size_t length, const std::string& base_url,
                            std::vector<UPnPDeviceDescription>& devices);
// A QueryStateVariable answer: S_OK with the value, UPNP_E_NO_VALUE when it has none, the
// fault's UPnP error code (or -1) for a fault.
int32_t Parse_UPnP_Query_Answer(const char* text, size_t length, std::string& value);

class UPnPGatewayClass {
 public:
  UPnPGatewayClass();
  ~UPnPGatewayClass();
  UPnPGatewayClass(const UPnPGatewayClass&) = delete;
  UPnPGatewayClass& operator=(const UPnPGatewayClass&) = delete;

  // S_OK once a gateway with a WAN connection service is found.
  int32_t Connect();
  int32_t Add_Port_Mapping(uint16_t port, const std::string& protocol, const std::string& client,
                           const std::string& description);
  int32_t Delete_Port_Mapping(uint16_t port, const std::string& protocol);
  // The root description's text (at most UPNP_MAX_DESCRIPTION_BYTES) and its URL.
  int32_t Fetch_Description(std::string& text, std::string& url);
  int32_t Query_State_Variable(const std::string& control_url, const std::string& name, std::string& value);

 private:
  struct State;
  std::unique_ptr<State> Data;
};
