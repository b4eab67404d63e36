// pyglue/pyglue.hpp: the one header a module includes to speak Python.
#pragma once

#include "pyglue/args.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/function.hpp"
#include "pyglue/numpy_random.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/support.hpp"
