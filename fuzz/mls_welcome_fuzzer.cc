// Welcome: whatever decodes re-encodes to the same bytes.
#include "mls/welcome.h"
#include "round_trip.h"

MLS_ROUND_TRIP_FUZZER(mls::Welcome)
