#include "engine/sysproxy/sysproxy.h"

namespace velkin::sysproxy {

std::unique_ptr<Manager> NewManager(std::string stateFile, std::vector<std::string> services) {
  auto m = std::make_unique<NetworkSetup>();
  m->StateFile = std::move(stateFile);
  m->Services = std::move(services);
  return m;
}

}  // namespace velkin::sysproxy
