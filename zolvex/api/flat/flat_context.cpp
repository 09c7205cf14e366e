// Flat interface: the context functions.

#include "zolvex/api/flat/flat_boundary.h"
#include "zolvex/core/worker.h"

using namespace zolvex;
using namespace zolvex::flat;

ZvStatus_enum zv_create_context(const char* resources_dir, ZvContext_struct** out) {
  return call("Creating zolvex context", "Can't create ZvContext from nullptr pointer", any_null(resources_dir, out),
              [&] {
                std::shared_ptr<Context> context;
                try {
                  context = Context::create_context(resources_dir);
                } catch (const ZvException& e) {
                  log::debug("{}", e.what());
                  throw;
                }
                auto holder = std::make_unique<ZvContext_struct>();
                holder->object = std::move(context);
                enroll(holder.get(), HandleKind::kContext);
                *out = holder.release();
              });
}

ZvStatus_enum zv_set_logger_file(ZvContext_struct* ctx, const char* path) {
  return call("Setting logger file", "Can't set logger with nullptr pointers", any_null(ctx, path),
              [&] { object_of(ctx)->set_logger_file(path); });
}

void zv_release_context(ZvContext_struct* ctx) {
  call("Release zolvex context", "", false, [&] {
    if (ctx == nullptr) {
      return;
    }
    object_of(ctx);  // refuses a released handle or one of another kind
    // The context releases what is still registered in it when its last
    // reference goes, which is here once the callbacks' calls on it left.
    destroy(ctx);
    // What callbacks released is finished by the calls that were inside it
    // then, and stage threads whose estimator went on one of them end by
    // themselves: a caller may exit after this call.
    if (!detail::inside_a_notification()) {
      wait_until_drained();
      join_threads_left_to_end();
    }
    // A host that stops here leaves no count of a repeated failure unwritten.
    for (const auto& line : log::call_failures().drain()) log::write(line.level, "{}", line.text);
  });
}
