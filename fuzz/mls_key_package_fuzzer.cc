// KeyPackage: whatever decodes re-encodes to the same bytes.
#include "mls/key_package.h"
#include "round_trip.h"

MLS_ROUND_TRIP_FUZZER(mls::KeyPackage)
