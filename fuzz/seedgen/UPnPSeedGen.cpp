// Seeds of the gateway targets, the texts the test gateway sends
// (kwlib/testing/KWNet/UPnPTestTexts.h): its root description (UPnPDescription), and
// SOAP bodies (UPnPAnswer): QueryStateVariable answers with a value, an empty value,
// the state names the client asks for, a long value and escaped text; answers of other
// actions (no value); UPnP faults with the codes the gateway sends, 0 and the largest.
#include <cstdint>
#include <limits>
#include <string>

#include "testing/KWNet/UPnPTestTexts.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

Bytes To_Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

void Descriptions(Output& out) {
  out.Add("UPnPDescription", "gateway", To_Bytes(upnp_test::Gateway_Description()));
}

void Answers(Output& out) {
  const std::string target = "UPnPAnswer";
  struct Answer {
    const char* Name;
    const char* Action;
    std::string Inside;
  };
  const Answer answers[] = {
      {"number", "QueryStateVariable", "<return>42</return>"},
      {"connected", "QueryStateVariable", "<return>Connected</return>"},
      {"empty-value", "QueryStateVariable", "<return></return>"},
      {"long-value", "QueryStateVariable", "<return>" + std::string(2000, 'v') + "</return>"},
      {"escaped-value", "QueryStateVariable", "<return>a &amp; b &lt;c&gt;</return>"},
      {"no-value", "QueryStateVariable", ""},
      {"external-address", "GetExternalIPAddress", "<NewExternalIPAddress>127.0.0.1</NewExternalIPAddress>"},
      {"add-mapping", "AddPortMapping", ""},
  };
  for (const Answer& answer : answers)
    out.Add(target, answer.Name, To_Bytes(upnp_test::Soap_Answer(answer.Action, answer.Inside)));
  const int32_t codes[] = {0, 402, 606, 718, 725, std::numeric_limits<int32_t>::max()};
  for (int32_t code : codes) out.Add(target, "fault-" + std::to_string(code), To_Bytes(upnp_test::Soap_Fault(code)));
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Descriptions(out);
  Answers(out);
  return out.Finish("gateway texts");
}
