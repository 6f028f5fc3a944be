#include "commands/command_table.hpp"

namespace parlix::commands {

CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace parlix::commands
