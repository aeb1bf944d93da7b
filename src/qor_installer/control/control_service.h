// The bind console's view of the bind and control service: the service built from the
// console's parameters (installer mode, token required) and the process-wide bind controller.
#pragma once

#include <memory>

#include "qor_installer/control/control.h"

namespace qor_installer {

std::unique_ptr<BindService> make_control_service(const BindParams& params);
// The state of qor_controller(), made on first use.
BindState& controller_bind_state();

}  // namespace qor_installer
