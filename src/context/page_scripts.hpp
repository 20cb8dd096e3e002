#pragma once

#include <string>
#include <vector>

namespace varnel {

// The scripts added to every page, in order: the bridge object, the start-at-login interface
// and the message-dialog interface.
std::vector<std::string> global_page_scripts();

}  // namespace varnel
