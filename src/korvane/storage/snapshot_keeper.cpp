#include "pyglue/pyglue.hpp"
NB_MODULE(snapshot_keeper, m) {}
