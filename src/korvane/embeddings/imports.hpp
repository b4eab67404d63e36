// korvane/embeddings/imports.hpp: the Python callables and classes the embeddings modules import on first use.
#pragma once

#include "pyglue/support.hpp"

namespace korvane::embeddings::imports {



}  // namespace korvane::embeddings::imports
