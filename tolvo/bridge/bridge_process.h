#pragma once
// The whole bridge process: start-up, login, the command loop and the end.
namespace tolvo::bridge {

// Runs the bridge with the process's arguments; returns the exit status of a start that ends
// early, and ends the process itself (status 0) after the command loop.
int run_bridge(int argc, char** argv);

}  // namespace tolvo::bridge
