#include "binding/engine_call.hpp"

#include <cstdio>

#include "binding/napi.hpp"

namespace gifsmith::binding {

void engine_threw(const char* call, const char* what) noexcept {
  // No allocation here: memory may be what ran out.
  char message[512];
  std::snprintf(message, sizeof message, "%s threw%s%s", call, what ? ": " : "", what ? what : "");
  ::napi_fatal_error("gifsmith", NAPI_AUTO_LENGTH, message, NAPI_AUTO_LENGTH);
}

}  // namespace gifsmith::binding
