// The stand-in game client ("RudadoZ.exe"): says it is active on the launcher's client
// channel, then sends the request its script gives this run (DemoCommon.h).
#include "DemoCommon.h"
#include "platform/StandardDescriptors.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"

namespace {

template <class T>
bool Send_New(DemoProgramClass& program, const char* label) {
  RefCountPtr<BaseMessage> message(new T());
  return program.Send(message.Get(), label);
}

// The launcher acts on a request and stops this process within one tick, so the second
// request goes out as soon as the first has been read.
void Restart_Twice(DemoProgramClass& program) {
  Send_New<HGClientForceRestartMessage>(program, "HG_CLIENT_RESTART");
  if (!program.Wait_Until_Read(DEMO_READ_WAIT_MS)) {
    program.Record_Event("restart_twice", "first request not read");
    return;
  }
  Send_New<HGClientForceRestartMessage>(program, "HG_CLIENT_RESTART");
}

}  // namespace

int main(int argc, char** argv) {
  Ensure_Standard_Descriptors();
  DemoProgramClass program("RudadoZ.exe", "CLIENT", argc, argv);
  if (std::optional<int32_t> index = program.Get_Game_Index()) {
    // Announced again after every reopen.
    program.Open_Channel(Make_HG_IPC_Channel_Name(false, *index), [&program] {
      Send_New<HGClientActiveMessage>(program, "HG_CLIENT_ACTIVE");
    });
  } else {
    program.Record_Event("no-channel", "GAME_INDEX= missing");
  }

  Run_Demo_Script(program, [&program](const DemoAction& action) {
    if (action.Name == "restart") {
      Send_New<HGClientForceRestartMessage>(program, "HG_CLIENT_RESTART");
      return true;
    }
    if (action.Name == "editor") {
      Send_New<HGClientLaunchTerrainEditorMessage>(program, "HG_CLIENT_LAUNCH_TERRAIN_EDITOR");
      return true;
    }
    if (action.Name == "restart_twice") {
      Restart_Twice(program);
      return true;
    }
    return false;
  });
}
