// The parlix desktop program.
#include "startup/startup.hpp"

int main() { parlix::startup::run(); }
