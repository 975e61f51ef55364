/*
 * Offers a checked web address to two starters in turn, where the first success ends the search.
 */
#include "web/WebLoader.h"

#include <memory>

#include "KWDebug/DebugOutput.h"
#include "platform/ChildProcess.h"
#include "platform/OpenUrl.h"

bool Launch_Web_Loader(const KW_string& url) {
  if (!Is_Web_Url(url)) return false;
  if (Open_Url(url)) return true;
  KW_string folder;
  if (!Get_Program_Folder(folder)) return false;
  auto loader = std::make_unique<ChildProcess>();
  if (!loader->Start_With_Argument_Vector(folder + WEB_LOADER_PROGRAM,
                                          {WEB_LOADER_PROGRAM, WEB_LOADER_URL_PARAMETER + url})) {
    return false;
  }
  // The child object has to outlive this function, so its ownership moves out.
  Keep_Child_Until_Ended(std::move(loader));
  return true;
}
