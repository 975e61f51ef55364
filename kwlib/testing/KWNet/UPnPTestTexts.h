// The texts the test Internet gateway sends: its root description (a gateway with
// WANIPConnection:1 and WANCommonInterfaceConfig:1 and one child device) and the SOAP
// bodies of an answer and of a UPnP fault. The gateway tests serve them; the UPnP seed
// generator writes them as seeds.
#pragma once

#include <cstdint>
#include <string>

namespace upnp_test {

inline std::string Gateway_Description() {
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Test Gateway</friendlyName><manufacturer>Tarrow Labs</manufacturer>"
         "<modelName>TG-1</modelName><modelNumber>7</modelNumber><modelDescription>A test gateway</modelDescription>"
         "<serialNumber>SN42</serialNumber><UDN>uuid:gateway-1</UDN><presentationURL>/</presentationURL>"
         "<serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
         "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service>"
         "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
         "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>"
         "</serviceList>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<friendlyName>WAN</friendlyName><UDN>uuid:wan-1</UDN></device></deviceList>"
         "</device></root>";
}

// The answer to action with the response element's inside as given.
inline std::string Soap_Answer(const std::string& action, const std::string& inside) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inside +
         "</u:" + action + "Response></s:Body></s:Envelope>";
}

inline std::string Soap_Fault(int32_t code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) +
         "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>"
         "</s:Body></s:Envelope>";
}

}  // namespace upnp_test
