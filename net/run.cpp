#include "net/run.h"

namespace velkin::net {

namespace detail {

base::Err ExceptionError(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return SysError("operation", se.code());
  } catch (const std::exception& ex) {
    return base::New(std::string("unexpected exception: ") + ex.what());
  } catch (...) {
  }
  return base::New("unexpected exception");
}

}  // namespace detail

const base::Err& ErrRunSyncOnLoop() {
  static const base::Err e = base::New("RunSync called on a run-loop thread");
  return e;
}

}  // namespace velkin::net
