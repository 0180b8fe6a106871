// Module entry: fills the exports object of every environment that loads
// the addon (the main thread and each worker) with the six colour
// functions, the two enumeration objects and the five classes, in that
// order, then the classes added since (Animation), and records the class
// constructors for that environment; then `concurrency`, which sizes the
// thread pool of the asynchronous members.
#include "animation/animation.hpp"
#include "binding/async.hpp"
#include "binding/napi.hpp"
#include "binding/registry.hpp"
#include "decoder/decode_options.hpp"
#include "decoder/decoder.hpp"
#include "encoder/encoder.hpp"
#include "encoder/optimize.hpp"
#include "frame/frame.hpp"
#include "neuquant/neuquant.hpp"
#include "util/util.hpp"

namespace gifsmith {

#ifdef GIFSMITH_ALLOC_FAULTS
binding::FunctionExport allocation_fault_export();  // test/faults/allocation_faults.cpp
#endif

namespace {

napi_value register_module(napi_env env, napi_value exports) {
  using namespace binding;
  try {
    for (const FunctionExport& function : util_exports()) define_function(env, exports, function);
    define_enum(env, exports, "ColorOutput", {{"Rgba", 0}, {"IndexedPixels", 1}});
    define_enum(env, exports, "DisposalMethod",
                {{"Any", 0}, {"Keep", 1}, {"Background", 2}, {"Previous", 3}});
    for (auto make : {encoder_class, decoder_class, decode_options_class, frame_class,
                      neuquant_class}) define_class(env, exports, make());
    define_class(env, exports, animation_class());
    define_function(env, exports, optimize_export());
    define_function(env, exports, optimize_async_export());
    define_function(env, exports, {"concurrency", "concurrency", concurrency});
#ifdef GIFSMITH_ALLOC_FAULTS
    define_function(env, exports, allocation_fault_export());
#endif
  } catch (...) {
    throw_error(env, generic_failure("out of memory while registering the module"));
  }
  return exports;
}

}  // namespace

}  // namespace gifsmith

NAPI_MODULE_INIT() { return gifsmith::register_module(env, exports); }
