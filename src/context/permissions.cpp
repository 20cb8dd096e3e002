#include "context/permissions.hpp"

namespace varnel {

Permissions build_page_permissions() { return {}; }

bool permission_allows(const Permissions&, const std::string&, const std::string&, PageOrigin) {
  return false;
}

std::string permission_refusal(const std::string& key) { return key + " not allowed"; }

}  // namespace varnel
