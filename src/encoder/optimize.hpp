// optimize(gif, options): an existing GIF written again as the smallest
// changes between the canvases it shows.
#pragma once

#include "binding/registry.hpp"

namespace gifsmith {

binding::FunctionExport optimize_export();

}  // namespace gifsmith
