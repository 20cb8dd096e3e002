#pragma once

#include <string>
#include <vector>

namespace varnel {

// The scripts added to every page, in order: the bridge object, the start-at-login interface
// and the message-dialog interface.
std::vector<std::string> global_page_scripts();

// Where the bridge script carries the shell's token for the document it is added to; the shell
// replaces it before each load, so only the top document it served can make calls.
inline constexpr const char* kCallTokenPlaceholder = "@@VARNEL_CALL_TOKEN@@";

}  // namespace varnel
