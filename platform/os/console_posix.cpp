// A program typed in a terminal has it as its standard output and error.
#include "platform/console.h"

namespace plat {

void UseParentConsole() {}

}  // namespace plat
