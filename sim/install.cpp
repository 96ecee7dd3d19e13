// SPDX-License-Identifier: GPL-3.0-or-later
// Kept apart from the chip registry so that code using chips without the port table links
// without the line registry.
#include "sim/ports.h"

namespace tarvisp::sim {

bool IsSimulatedPort(const std::string& name) {
  return LinePrefixOf(name) == kSimulatedPortPrefix;
}

void InstallSimulatedPorts() {
  RegisterLineFactory(kSimulatedPortPrefix, OpenSimulatedLine);
}

void UninstallSimulatedPorts() {
  UnregisterLineFactory(kSimulatedPortPrefix);
}

}  // namespace tarvisp::sim
