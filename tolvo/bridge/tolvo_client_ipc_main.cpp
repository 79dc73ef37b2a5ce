// The bridge executable: the front end starts it once per client with --config and --login.
#include "tolvo/bridge/bridge_process.h"
#include "tolvo/core/util/standard_streams.h"

TOLVO_STANDARD_STREAMS_BEFORE_LIBRARIES();

int main(int argc, char** argv) { return tolvo::bridge::run_bridge(argc, argv); }
