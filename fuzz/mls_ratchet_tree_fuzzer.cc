// The ratchet_tree extension (optional<Node> ratchet_tree<V>): whatever decodes re-encodes to the same bytes.
#include "mls/tree_node.h"
#include "round_trip.h"

MLS_ROUND_TRIP_FUZZER(mls::RatchetTreeExtension)
