#pragma once

#include "commands/dispatch.hpp"

namespace parlix::commands {

// The application's commands, in the order they are registered. Each subsystem adds its own
// as it lands; a name that is not here is answered with the shell's command-not-found error.
CommandTable build_command_table();

}  // namespace parlix::commands
