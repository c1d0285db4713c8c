// Proof that the development-mode gate let a command through. Only the command service's gate
// makes one, so whatever needs development mode (the developer test anchor) is out of reach of
// every other road.
#pragma once

namespace launcher::service {

class DefaultCoreService;

class DevGate {
 private:
  DevGate() = default;
  friend class DefaultCoreService;
};

}  // namespace launcher::service
