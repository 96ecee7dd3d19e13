#include "device/line.h"

#include <map>
#include <mutex>
#include <utility>

namespace tarvisp {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, LineFactory> factories;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterLineFactory(const std::string& prefix, LineFactory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.factories[prefix] = std::move(factory);
}

void UnregisterLineFactory(const std::string& prefix) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.factories.erase(prefix);
}

LineFactory FindLineFactory(const std::string& name) {
  const std::string prefix = name.substr(0, name.find(':'));
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(prefix);
  if (it == r.factories.end()) return {};
  return it->second;
}

}  // namespace tarvisp
