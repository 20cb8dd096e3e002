#pragma once

#include <memory>
#include <mutex>

#include "platform/app.hpp"

namespace varnel {

// The tray's update item, stored once by the setup hook and retitled by the updater.
struct UpdateItem {
  std::mutex mutex;
  std::shared_ptr<platform::MenuItem> item;
};

}  // namespace varnel
