// The stand-in instance server ("InstanceServerG.exe"): says it is active on the
// launcher's server channel, then runs its script (DemoCommon.h).
#include "DemoCommon.h"
#include "platform/StandardDescriptors.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"

int main(int argc, char** argv) {
  Ensure_Standard_Descriptors();
  DemoProgramClass program("InstanceServerG.exe", "SERVER", argc, argv);
  KW_string port;
  if (program.Get_Command_Line().Get_Option_Value("CLIENT_PORT=", port)) {
    program.Record_Event("client-port", port);
  }
  if (std::optional<int32_t> index = program.Get_Game_Index()) {
    // Announced again after every reopen.
    program.Open_Channel(Make_HG_IPC_Channel_Name(true, *index), [&program] {
      RefCountPtr<BaseMessage> active(new HGServerActiveMessage());
      program.Send(active.Get(), "HG_SERVER_ACTIVE");
    });
  } else {
    program.Record_Event("no-channel", "GAME_INDEX= missing");
  }
  Run_Demo_Script(program, [](const DemoAction&) { return false; });
}
