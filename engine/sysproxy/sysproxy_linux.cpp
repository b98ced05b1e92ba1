#include "engine/sysproxy/sysproxy.h"

namespace velkin::sysproxy {

std::unique_ptr<Manager> NewManager(std::string stateFile, std::vector<std::string>) {
  auto m = std::make_unique<GSettings>();
  m->StateFile = std::move(stateFile);
  return m;
}

}  // namespace velkin::sysproxy
