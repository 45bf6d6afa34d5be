// The benchmark host's precompiled-header stand-in, which the generated glue
// includes first.
#include <cstring>
