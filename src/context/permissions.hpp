#pragma once
// The page's permissions for the shell's built-in commands.

#include <string>

#include "context/context.hpp"

namespace varnel {

// The compiled-in list: the default command sets of the built-in groups, for the window `main`
// and locally served pages.
Permissions build_page_permissions();

// Whether a page in the window with that label, served as `origin`, may call `key`
// ("plugin:<group>|<command>"): the key is granted to a pattern matching the label, for that
// origin, and no denial covers the window.
bool permission_allows(const Permissions& permissions, const std::string& key,
                       const std::string& window_label, PageOrigin origin);

// The shell's refusal text for a call the list does not allow.
std::string permission_refusal(const std::string& key);

// Glob-style window label pattern: `*` any run of characters, `?` exactly one character,
// everything else literal.
bool window_pattern_matches(const std::string& pattern, const std::string& label);

}  // namespace varnel
